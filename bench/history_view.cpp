// The history view of one 200-row conversation (100 answers with three tool steps each) in a
// database of 100,000 rows over 500 conversations, against the same two reads as raw prepared
// statements on a connection of its own, and what decoding the stored JSON costs.
//
//   history_view_bench [folder]
//
// Median and 95th percentile of single requests, after a warm-up.
#include "webui/history_view.hpp"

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
#include "base/json.hpp"
#include "base/log.hpp"
#include "bench_agent_db.hpp"
#include "bench_sqlite.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "support/recording_writer.hpp"
#include "turns/turn_activity.hpp"

namespace kelto {
namespace {

// Builds a chat database through plain SQLite calls, then times the history handler on it, the
// same reads done by hand, and the decoding and encoding steps on their own, and prints the
// figures together. populate has to finish first, as both readers depend on its rows and roles.
// The handler's last reply is kept and parsed later for the encoding figure, so the view is timed
// before that.
[[noreturn]] void die(const std::string& what) { bench::die("history_view_bench", what); }

constexpr int kConversations = 500;
// 500 conversations of 200 rows give the 100,000 rows. The LIMIT 200 in rawReads and the loops of
// 100 in run are written out to fit this value, so they have to change with it.
constexpr int kRowsEach = 200;
constexpr int kRuns = 300;
// Bound with SQLITE_STATIC, which makes no copy; that works because this string outlives the
// statements.
const std::string kKey = "webui:c0";

using Figures = bench::RequestFigures;

Figures timeRuns(const std::function<void()>& op) { return bench::timeRequests(kRuns, op); }

void rawExec(sqlite3* db, const char* sql) { bench::sqliteExec("history_view_bench", db, sql); }

// Alternating user and assistant rows; three steps on each user row, an activity on each answer.
void populate(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("open " + path);
  // Without one enclosing transaction, each of the 250,000 inserts (100,000 rows and 150,000
  // steps) would commit on its own.
  rawExec(db, "BEGIN");
  sqlite3_stmt *row = nullptr, *step = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO conversations (session_key, role, content, activity_json, created_at) "
                     "VALUES (?, ?, ?, ?, '2026-03-01 10:00:00')",
                     -1, &row, nullptr);
  sqlite3_prepare_v2(
      db, "INSERT INTO conversation_tool_steps (message_id, tool_name, status, payload) VALUES (?, ?, ?, '')",
      -1, &step, nullptr);
  const std::string activity =
      R"({"id":"1","blocks":[{"kind":"tools","calls":[{"id":"a","tool":"shell","status":"succeeded"},)"
      R"({"id":"b","tool":"file_read","status":"succeeded"},{"id":"c","tool":"grep","status":"failed"}]},)"
      R"({"kind":"text","text":"Here is what I found."}],"state":"finished","placement":"answer"})";
  // Interleaved, so one conversation's rows are spread over the table as they are in use.
  for (int i = 0; i < kRowsEach; ++i) {
    for (int c = 0; c < kConversations; ++c) {
      const std::string key = "webui:c" + std::to_string(c);
      const bool user = i % 2 == 0;
      const std::string content =
          user ? "Please look at the build log and tell me what failed in step " + std::to_string(i)
               : R"([{"type":"text","text":"The build failed because a header was missing."},)"
                 R"({"type":"text","text":"I added it and the build passes now."}])";
      const sqlite3_int64 id = bench::insertChatRow("history_view_bench", db, row, key, user, content, activity);
      // Steps hang on the user row and not on the answer, so a reader has to collect them from the
      // rows between one answer and the answer before it.
      if (!user) continue;
      for (const char* tool : {"shell", "file_read", "grep"}) {
        sqlite3_bind_int64(step, 1, id);
        sqlite3_bind_text(step, 2, tool, -1, SQLITE_STATIC);
        sqlite3_bind_text(step, 3, "succeeded", -1, SQLITE_STATIC);
        if (sqlite3_step(step) != SQLITE_DONE) die(sqlite3_errmsg(db));
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        sqlite3_reset(step);
      }
    }
  }
  sqlite3_finalize(row);
  sqlite3_finalize(step);
  rawExec(db, "COMMIT");
  sqlite3_close(db);
}

std::string text(sqlite3_stmt* s, int col) { return bench::columnText(s, col); }

// The view's reads: the newest 200 rows with their eight columns, then the steps of their answers.
Figures rawReads(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    die("open " + path);
  sqlite3_stmt *rows = nullptr, *steps = nullptr;
  // Both statements are prepared once outside the timing, so a run pays for binding, stepping and
  // copying but not for parsing SQL.
  sqlite3_prepare_v2(db,
                     "SELECT id, role, content, created_at, image_path, message_kind, activity_json, "
                     "question_dismissed FROM conversations WHERE session_key=? ORDER BY id DESC LIMIT 200",
                     -1, &rows, nullptr);
  // Finds the steps on rows below the newest answer and above the last answer that precedes the
  // oldest one in the window. COALESCE turns a missing earlier answer into 0, so the first answer
  // of a conversation still gets its steps.
  sqlite3_prepare_v2(db,
                     "SELECT s.message_id, s.tool_name, s.status FROM conversation_tool_steps s WHERE "
                     "s.message_id IN (SELECT c.id FROM conversations c WHERE c.session_key=? AND c.id<? AND "
                     "c.id>(SELECT COALESCE(MAX(p.id), 0) FROM conversations p WHERE p.session_key=? AND "
                     "p.role='assistant' AND p.id<?)) ORDER BY s.id",
                     -1, &steps, nullptr);
  size_t seen = 0;
  Figures f = timeRuns([&] {
    // Owns copies of the texts, since SQLite's column pointers end with the next step or reset.
    struct Row {
      sqlite3_int64 id;
      std::string role, content, created, image, kind, activity;
      sqlite3_int64 dismissed;
    };
    std::vector<Row> out;
    sqlite3_bind_text(rows, 1, kKey.c_str(), -1, SQLITE_STATIC);
    while (sqlite3_step(rows) == SQLITE_ROW) {
      out.push_back({sqlite3_column_int64(rows, 0), text(rows, 1), text(rows, 2), text(rows, 3),
                     text(rows, 4), text(rows, 5), text(rows, 6), sqlite3_column_int64(rows, 7)});
    }
    sqlite3_reset(rows);
    // One read of the steps of every answer in the window, as the view makes it.
    sqlite3_int64 oldest = 0, newest = 0;
    for (const Row& r : out) {
      if (r.role != "assistant") continue;
      // Rows come newest first, so the first answer sets newest and the last one leaves its id in
      // oldest. With ids counted from 1, webui:c0 holds 1, 501, 1001 and so on to 99,501: newest
      // is 99,501, oldest is 501, no answer lies below 501, and the steps are taken from ids 1 to
      // 99,500, which covers all 100 user rows and their 300 steps.
      if (newest == 0) newest = r.id;
      oldest = r.id;
    }
    sqlite3_bind_text(steps, 1, kKey.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(steps, 2, newest);
    sqlite3_bind_text(steps, 3, kKey.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(steps, 4, oldest);
    while (sqlite3_step(steps) == SQLITE_ROW) seen += text(steps, 1).size() + text(steps, 2).size();
    sqlite3_reset(steps);
  });
  // Adding up the lengths puts the copied texts to use, and a total of 0 shows that the query
  // missed the rows it is meant to measure.
  if (seen == 0) die("the raw reads found no steps");
  sqlite3_finalize(rows);
  sqlite3_finalize(steps);
  sqlite3_close(db);
  return f;
}

int run(int argc, char** argv) {
  const std::string path =
      bench::openAgentDB("history_view_bench", argc > 1 ? argv[1] : "/tmp", "history-view-bench");
  populate(path);

  size_t bytes = 0;
  std::string reply;
  const Figures view = timeRuns([&] {
    testing::RecordingWriter w;
    http::Request r = testing::makeRequest("GET", "/ui/api/history");
    r.rawQuery = "session=" + kKey;
    uiHandleHistory(w, r);
    if (w.status() != 200) die("history: " + w.body());
    bytes = w.body().size();
    reply = w.body();
  });
  const Figures raw = rawReads(path);
  // Where the view's time goes beyond the reads: decoding the stored JSON.
  const std::string answerText =
      R"([{"type":"text","text":"The build failed because a header was missing."},)"
      R"({"type":"text","text":"I added it and the build passes now."}])";
  // The window holds 100 answers, so 100 calls stand for one view's share of this work. The text
  // repeats the one that populate stores and has to stay equal to it for the figure to apply.
  const Figures flatten = timeRuns([&] {
    for (int i = 0; i < 100; ++i) (void)uiFlatten(answerText);
  });
  std::printf("history view, %d rows in %d conversations, reply %zu bytes\n", kConversations * kRowsEach,
              kConversations, bytes);
  std::printf("  uiHandleHistory      median %.2f ms  p95 %.2f ms\n", view.medianMs, view.p95Ms);
  std::printf("  raw sqlite3 reads    median %.2f ms  p95 %.2f ms\n", raw.medianMs, raw.p95Ms);
  const std::string activityText =
      R"({"id":"1","blocks":[{"kind":"tools","calls":[{"id":"a","tool":"shell","status":"succeeded"},)"
      R"({"id":"b","tool":"file_read","status":"succeeded"},{"id":"c","tool":"grep","status":"failed"}]},)"
      R"({"kind":"text","text":"Here is what I found."}],"state":"finished","placement":"answer"})";
  const Figures activity = timeRuns([&] {
    for (int i = 0; i < 100; ++i) (void)decodeTurnActivity(activityText, true);
  });
  // Parsed once outside the timing, so the next figure covers the encoding alone.
  auto tree = parseOrderedJSON(reply);
  if (!tree) die("reply: " + tree.error().text());
  const Figures encode = timeRuns([&] { (void)marshalGoCompact(*tree); });
  std::printf("  encoding the reply  median %.2f ms\n", encode.medianMs);
  std::printf("  100 x decodeTurnActivity median %.2f ms\n", activity.medianMs);
  std::printf("  100 x uiFlatten of an answer median %.2f ms\n", flatten.medianMs);
  // Above 1 the view is slower than the bare reads: 3 ms against 2 ms prints 1.50x.
  std::printf("  view / raw           median %.2fx  p95 %.2fx\n", view.medianMs / raw.medianMs,
              view.p95Ms / raw.p95Ms);
  bench::closeAgentDB(path);
  return 0;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::run(argc, argv); }
