// Attention states of 128 conversations in a database of 100,000 rows over 1,000 conversations
// (every eighth ends in a tool-only answer, so its walk runs), through sessionAttentionStates and
// the route, against the same reads as raw prepared statements on a connection of its own.
//
//   session_attention_bench [folder]
//
// Median and 95th percentile of single requests, after a warm-up.
#include "webui/session_attention.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sqlite3.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/schema_steps.hpp"
#include "base/log.hpp"
#include "bench_agent_db.hpp"
#include "bench_sqlite.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "support/recording_writer.hpp"

namespace kelto {
namespace {

// Being noreturn, it can stand as the whole error branch: nothing after a failed open or a bad
// status runs, inside the timed lambdas too.
[[noreturn]] void die(const std::string& what) { bench::die("session_attention_bench", what); }

constexpr int kConversations = 1000;
constexpr int kRowsEach = 100;
constexpr int kKeys = 128;
constexpr int kRuns = 300;

using Figures = bench::RequestFigures;

Figures timeRuns(const std::function<void()>& op) { return bench::timeRequests(kRuns, op); }

void rawExec(sqlite3* db, const char* sql) { bench::sqliteExec("session_attention_bench", db, sql); }

// populate stores under this key and run asks with it, so both have to go through here: key(7)
// gives webui:c7 on either side.
std::string key(int c) { return "webui:c" + std::to_string(c); }

// Alternating user and assistant rows, interleaved over the conversations as they are in use.
void populate(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("open " + path);
  rawExec(db, "BEGIN");
  sqlite3_stmt* row = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO conversations (session_key, role, content, created_at) "
                     "VALUES (?, ?, ?, '2026-03-01 10:00:00')",
                     -1, &row, nullptr);
  const std::string answer = R"([{"type":"text","text":"The build failed because a header was missing."},)"
                             R"({"type":"text","text":"I added it and the build passes now."}])";
  const std::string toolOnly = R"([{"type":"tool_use","id":"t","name":"shell","input":{}}])";
  // The turn is the outer loop and the conversation the inner one, so with consecutive ids the
  // rows of one conversation lie 1,000 ids apart. Swapping the loops would put them side by side,
  // and the reads would no longer be spread over the table.
  for (int i = 0; i < kRowsEach; ++i) {
    for (int c = 0; c < kConversations; ++c) {
      const std::string k = key(c);
      const bool user = i % 2 == 0;
      // Even turns are the user's, so the last one, i = 99, is an assistant row. There
      // conversations 0, 8, 16 and so on get the tool-only answer, while their turn 97 keeps the
      // text that a walk back finds. All choices are const strings, so the reference binds without
      // a copy.
      const std::string& content = user ? k : (i == kRowsEach - 1 && c % 8 == 0 ? toolOnly : answer);
      // SQLITE_TRANSIENT makes SQLite copy the text, as k ends with this pass of the loop; the
      // role below is a literal and needs no copy.
      sqlite3_bind_text(row, 1, k.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(row, 2, user ? "user" : "assistant", -1, SQLITE_STATIC);
      sqlite3_bind_text(row, 3, content.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(row) != SQLITE_DONE) die(sqlite3_errmsg(db));
      sqlite3_reset(row);
    }
  }
  sqlite3_finalize(row);
  // The read mark goes 2,000 ids below the newest row, which is two turns back, from turn 99 to
  // turn 97, when ids are consecutive. GROUP BY also closes the FROM clause, so ON CONFLICT isn't
  // parsed as the ON of a join.
  rawExec(db,
          "INSERT INTO session_meta (session_key, last_read_message_id) "
          "SELECT session_key, MAX(id) - 2000 FROM conversations GROUP BY session_key "
          "ON CONFLICT(session_key) DO UPDATE SET last_read_message_id=excluded.last_read_message_id");
  rawExec(db, "COMMIT");
  sqlite3_close(db);
}

std::string text(sqlite3_stmt* s, int col) { return bench::columnText(s, col); }

std::string inList() {
  std::string out;
  for (int i = 0; i < kKeys; ++i) out += i ? ",?" : "?";
  return out;
}

// The same statements, reading every column; the walk for the tool-only answers.
Figures rawReads(const std::string& path, const std::vector<std::string>& keys) {
  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX drops the connection's own lock, so no two threads may use it at once.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    die("open " + path);
  const std::string in = inList();
  const std::string cand =
      "role='assistant' AND COALESCE(message_kind,'') NOT IN "
      "('context_summary','cycle_start','cycle_receipt')";
  std::string values;
  for (int i = 0; i < kKeys; ++i) values += i ? ",(?)" : "(?)";
  // Both statements take the keys as parameters 1 to 128, so one bind loop serves both. In the
  // first, the inner join drops a key with no answer, while the left join keeps one with no meta
  // row and reads its mark as 0. The loop below relies on the column order: 0 is the key, 1 the
  // id, 2 the content and 4 the image path.
  const std::vector<std::string> sqls = {
      "WITH keys(k) AS (VALUES " + values +
          "), heads AS (SELECT k, (SELECT id FROM conversations WHERE session_key=keys.k AND " + cand +
          " ORDER BY id DESC LIMIT 1) AS answer, (SELECT id FROM conversations WHERE session_key=keys.k AND "
          "role='user' ORDER BY id DESC LIMIT 1) AS asked FROM keys) "
          "SELECT h.k, c.id, c.content, COALESCE(c.question_dismissed,0), COALESCE(c.image_path,''), "
          "COALESCE(h.asked,0), COALESCE(m.last_read_message_id,0) FROM heads h "
          "JOIN conversations c ON c.id=h.answer LEFT JOIN session_meta m ON m.session_key=h.k",
      "SELECT DISTINCT session_key FROM tool_round_requests WHERE status='pending' AND session_key IN (" +
          in + ")",
  };
  std::vector<sqlite3_stmt*> stmts;
  for (const auto& q : sqls) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, q.c_str(), -1, &s, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    stmts.push_back(s);
  }
  sqlite3_stmt* walk = nullptr;
  sqlite3_prepare_v2(db,
                     ("SELECT id, content, COALESCE(question_dismissed,0), COALESCE(image_path,'') FROM "
                      "conversations WHERE session_key=? AND id<? AND " +
                      cand + " ORDER BY id DESC")
                         .c_str(),
                     -1, &walk, nullptr);
  // Adds up the sizes of what was read over all runs, so that a database without matching rows
  // shows up as 0 after the timing.
  size_t seen = 0;
  Figures f = timeRuns([&] {
    std::vector<std::pair<std::string, sqlite3_int64>> toWalk;
    for (size_t q = 0; q < stmts.size(); ++q) {
      sqlite3_stmt* s = stmts[q];
      for (int i = 0; i < kKeys; ++i) sqlite3_bind_text(s, i + 1, keys[i].c_str(), -1, SQLITE_STATIC);
      while (sqlite3_step(s) == SQLITE_ROW) {
        std::string k = text(s, 0);
        if (q == 0) {
          std::string content = text(s, 2);
          // The test looks at the opening characters alone, which fits the text populate wrote. Of
          // the keys 0, 7, 14 up to 889 every eighth is divisible by 8, so 16 of the 128 go on to
          // the walk.
          if (content.starts_with("[{\"type\":\"tool_use\""))
            toWalk.emplace_back(k, sqlite3_column_int64(s, 1));
          seen += content.size() + text(s, 4).size();
        }
        seen += k.size();
      }
      sqlite3_reset(s);
    }
    for (const auto& [k, id] : toWalk) {
      sqlite3_bind_text(walk, 1, k.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(walk, 2, id);
      // One step is enough: rows come newest first from below the given id, and the answer before
      // a tool-only one is text here. The reset ends the unfinished read before the next key is
      // bound.
      if (sqlite3_step(walk) == SQLITE_ROW) seen += text(walk, 1).size();
      sqlite3_reset(walk);
    }
  });
  if (seen == 0) die("the raw reads found nothing");
  for (auto* s : stmts) sqlite3_finalize(s);
  sqlite3_finalize(walk);
  sqlite3_close(db);
  return f;
}

int run(int argc, char** argv) {
  const std::string path =
      bench::openAgentDB("session_attention_bench", argc > 1 ? argv[1] : "/tmp", "session-attention-bench");
  populate(path);

  // Spread over the table, as a sidebar's list is.
  std::vector<std::string> keys;
  std::string query;
  for (int i = 0; i < kKeys; ++i) {
    // 7 and 1,000 share no factor, so no key repeats. The list and the query string get the same
    // keys in the same order, which keeps the direct call and the route comparable.
    keys.push_back(key(i * 7 % kConversations));
    query += (i ? "&session=" : "session=") + keys.back();
  }
  int unread = 0;
  const Figures states = timeRuns([&] {
    auto s = sessionAttentionStates(Context::background(), keys);
    if (!s) die(s.error().text());
    // Starting from 0 in each run makes the printed count that of one request, not the sum of them
    // all.
    unread = 0;
    for (const auto& [k, a] : *s) unread += a.unread;
  });
  size_t bytes = 0;
  const Figures route = timeRuns([&] {
    testing::RecordingWriter w;
    http::Request r = testing::makeRequest("GET", "/ui/api/session-attention");
    r.rawQuery = query;
    uiHandleSessionAttention(w, r);
    if (w.status() != 200) die("attention: " + w.body());
    bytes = w.body().size();
  });
  const Figures raw = rawReads(path, keys);
  // Where the time goes beyond the reads: the flattening behind each answer's visibility.
  const std::string answerText =
      R"([{"type":"text","text":"The build failed because a header was missing."},)"
      R"({"type":"text","text":"I added it and the build passes now."}])";
  // Makes as many calls per run as a request has keys, on the same text populate stored, so the
  // median can be set beside that of sessionAttentionStates.
  const Figures flatten = timeRuns([&] {
    for (int i = 0; i < kKeys; ++i) (void)visibleAttentionMessage(answerText, "");
  });
  std::printf("attention of %d conversations, %d rows in %d conversations, %d unread, reply %zu bytes\n",
              kKeys, kConversations * kRowsEach, kConversations, unread, bytes);
  std::printf("  sessionAttentionStates  median %.2f ms  p95 %.2f ms\n", states.medianMs, states.p95Ms);
  std::printf("  route                   median %.2f ms  p95 %.2f ms\n", route.medianMs, route.p95Ms);
  std::printf("  raw sqlite3 reads       median %.2f ms  p95 %.2f ms\n", raw.medianMs, raw.p95Ms);
  std::printf("  %d x visibleAttentionMessage median %.2f ms\n", kKeys, flatten.medianMs);
  std::printf("  states / raw            median %.2fx  p95 %.2fx\n", states.medianMs / raw.medianMs,
              states.p95Ms / raw.p95Ms);
  std::printf("  route / raw             median %.2fx  p95 %.2fx\n", route.medianMs / raw.medianMs,
              route.p95Ms / raw.p95Ms);
  bench::closeAgentDB(path);
  return 0;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::run(argc, argv); }
