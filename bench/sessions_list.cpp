// The conversation list over 1,000 conversations with 100,000 stored rows, 200 queued messages
// and a meta row each, against the list's query run as a raw prepared statement on a connection
// of its own.
//
//   sessions_list_bench [folder]
//
// Median and 95th percentile of single requests, after a warm-up.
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
#include "bench_util.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "support/recording_writer.hpp"
#include "webui/session_list.hpp"

namespace kelto {
namespace {

[[noreturn]] void die(const std::string& what) { bench::die("sessions_list_bench", what); }

constexpr int kConversations = 1000;
constexpr int kRowsEach = 100;
constexpr int kQueued = 200;
constexpr int kRuns = 100;

using Figures = bench::RequestFigures;

Figures timeRuns(const std::function<void()>& op) { return bench::timeRequests(kRuns, op, 5); }

void rawExec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  // SQLite may leave err null, hence the empty text in its place. The message isn't freed, as die
  // ends the process.
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK)
    die(std::string(sql) + ": " + (err ? err : ""));
}

// Fills the file with statements that make their own rows, so nothing is bound or looped over
// here. The order counts: the meta rows are taken from the keys already in conversations. One
// transaction around it all spares a commit per statement.
void populate(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("open " + path);
  rawExec(db, "BEGIN");
  // i counts from 0 to 99,999, and i % 1000 picks the conversation, so each gets 100 rows that lie
  // 1,000 apart: webui:c7 has rows 7, 1007, 2007 and so on.
  rawExec(db,
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<99999) "
          "INSERT INTO conversations (session_key, role, content, created_at) "
          "SELECT 'webui:c' || (i % 1000), CASE WHEN i%2=0 THEN 'user' ELSE 'assistant' END, 'row ' || i, "
          "datetime('2026-01-01', '+' || i || ' seconds') FROM n");
  // i * 5 reaches from 0 to 995, so 200 different conversations have one message each. Every
  // fourth is marked delivered, which makes 50 of those and 150 pending.
  rawExec(db,
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<199) "
          "INSERT INTO chat_message_queue (id, session_key, body, state, created_at) "
          "SELECT 'q' || i, 'webui:c' || (i * 5), 'queued ' || i, CASE WHEN i%4=0 THEN 'delivered' ELSE "
          "'pending' END, datetime('2026-02-01', '+' || i || ' seconds') FROM n");
  // OR REPLACE lets this pass even where a key already has a meta row. The pattern pins each key
  // that ends in 7, which is 100 of the 1,000.
  rawExec(db,
          "INSERT OR REPLACE INTO session_meta (session_key, archived, title, pinned, model) "
          "SELECT DISTINCT session_key, 0, 'Conversation ' || session_key, "
          "CASE WHEN session_key LIKE '%7' THEN 1 ELSE 0 END, 'fake-1' FROM conversations");
  rawExec(db, "COMMIT");
  sqlite3_close(db);
}

// The list's query and the reading of its fifteen columns.
Figures rawList(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    die("open " + path);
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(db, sessionListSQL("''", "''").c_str(), -1, &q, nullptr) != SQLITE_OK)
    die(sqlite3_errmsg(db));
  size_t seen = 0;
  Figures f = timeRuns([&] {
    while (sqlite3_step(q) == SQLITE_ROW) {
      // sqlite3_column_bytes turns a number into text to measure it and gives 0 for NULL, so each
      // column is really fetched without copying it out.
      for (int col = 0; col < 15; ++col) seen += static_cast<size_t>(sqlite3_column_bytes(q, col));
    }
    // Rewinds the statement for the next run; it is prepared once, so parsing the SQL isn't part
    // of the figure.
    sqlite3_reset(q);
  });
  // A query without rows would be very fast and make the ratio meaningless, so it ends the program
  // instead.
  if (seen == 0) die("the raw query found nothing");
  sqlite3_finalize(q);
  sqlite3_close(db);
  return f;
}

int run(int argc, char** argv) {
  const std::string path =
      bench::openAgentDB("sessions_list_bench", argc > 1 ? argv[1] : "/tmp", "sessions-list-bench");
  populate(path);

  size_t bytes = 0;
  const Figures list = timeRuns([&] {
    // Writer and request are new in each run, so the status and the byte count belong to one
    // reply. The count printed is that of the last run.
    testing::RecordingWriter w;
    http::Request r = testing::makeRequest("GET", "/ui/api/sessions");
    uiHandleSessions(w, r);
    if (w.status() != 200) die("sessions: " + w.body());
    bytes = w.body().size();
  });
  // Runs after the handler's figures, on the same rows, and has closed its connection by the time
  // closeAgentDB is called.
  const Figures raw = rawList(path);
  std::printf("conversation list, %d conversations, %d rows, %d queued, reply %zu bytes\n", kConversations,
              kConversations * kRowsEach, kQueued, bytes);
  std::printf("  uiHandleSessions     median %.2f ms  p95 %.2f ms\n", list.medianMs, list.p95Ms);
  std::printf("  raw sqlite3 query    median %.2f ms  p95 %.2f ms\n", raw.medianMs, raw.p95Ms);
  std::printf("  list / raw           median %.2fx  p95 %.2fx\n", list.medianMs / raw.medianMs,
              list.p95Ms / raw.p95Ms);
  bench::closeAgentDB(path);
  return 0;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::run(argc, argv); }
