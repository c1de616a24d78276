// The queue's costs: one dispatcher tick over many idle or paused conversations against its
// candidate query alone, the CPU of the idle loop, and enqueues (one transaction each) against
// raw sqlite3 inserts of the same rows.
//
//   message_queue_bench [conversations] [folder]
#include "turns/message_queue.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sqlite3.h>
#include <string>
#include <sys/resource.h>
#include <thread>

#include "bench_util.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "turns/turn_schema.hpp"

namespace {

using namespace std::chrono_literals;
using kelto::bench::die;
using kelto::bench::median;
using kelto::bench::medianUs;

constexpr const char* kProgram = "message_queue_bench";

// User and system time of the whole process, summed over its threads, so work done on the loop's
// thread counts although the main thread reads it. Seconds and microseconds come apart: 1 s and
// 500,000 us give 1.5.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Ends the program on a failed statement, so no figure is printed over a half-built table; what
// names the step in the message.
void must(const kelto::Result<kelto::DBExecResult>& r, const char* what) {
  if (!r) die(kProgram, std::string(what) + ": " + r.error().text());
}

// Conversations with three delivered tombstones each; every other queue is paused.
void fill(kelto::Database& db, int conversations) {
  const auto ctx = kelto::Context::background();
  // One transaction holds all the rows. With 10,000 conversations that is 10,000 state rows,
  // 30,000 delivered ones and 5,000 waiting ones under a single commit.
  auto tx = db.begin(ctx);
  if (!tx) die(kProgram, tx.error().text());
  for (int c = 0; c < conversations; ++c) {
    const std::string key = "webui:c" + std::to_string(c);
    // Odd numbers are paused with the reason "user"; even ones get paused 0 and an empty reason.
    // So webui:c7 is paused and webui:c8 is idle.
    must(tx->exec(ctx, "INSERT INTO chat_queue_state (session_key, paused, reason) VALUES (?, ?, ?)",
                  kelto::dbArgs(key, c % 2, c % 2 ? "user" : "")),
         "state");
    for (int r = 0; r < 3; ++r)
      must(tx->exec(
               ctx,
               "INSERT INTO chat_message_queue (id, session_key, body, state) VALUES (?, ?, '', 'delivered')",
               kelto::dbArgs(key + "-" + std::to_string(r), key)),
           "row");
  }
  // The paused half also has waiting rows, which a tick must pass over.
  for (int c = 1; c < conversations; c += 2)
    must(tx->exec(ctx, "INSERT INTO chat_message_queue (id, session_key, body) VALUES (?, ?, 'waiting')",
                  kelto::dbArgs("w" + std::to_string(c), "webui:c" + std::to_string(c))),
         "waiting");
  if (!tx->commit()) die(kProgram, "commit");
}

// Inserts n rows with no explicit transaction, so SQLite commits each one by itself, as the
// enqueues it is compared with do. Each round passes a new path: the table starts empty and the
// ids raw0, raw1 and so on cannot clash with an earlier round under the UNIQUE constraint.
double rawInsertsPerSecond(const std::string& path, int n) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die(kProgram, "open " + path);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(
      db,
      "CREATE TABLE chat_message_queue (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, "
      "session_key TEXT NOT NULL, body TEXT NOT NULL, image TEXT NOT NULL DEFAULT '', mode TEXT NOT NULL "
      "DEFAULT 'next', state TEXT NOT NULL DEFAULT 'pending', held INTEGER NOT NULL DEFAULT 0, "
      "created_at TEXT NOT NULL DEFAULT (datetime('now')), origin TEXT); CREATE INDEX chat_queue_pending "
      "ON chat_message_queue(session_key, state, seq)",
      nullptr, nullptr, nullptr);
  // Prepared once and before the clock starts, so neither parsing the SQL nor creating the table
  // enters the rate.
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO chat_message_queue (id, session_key, body, image, mode, origin) "
                     "VALUES (?, ?, ?, '', 'next', 'webui')",
                     -1, &st, nullptr);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    const std::string id = "raw" + std::to_string(i);
    const std::string key = "webui:e" + std::to_string(i % 40);
    // SQLite takes its own copy of id and key, which die at the end of each pass. The literal body
    // outlives the statement, so it is bound without a copy.
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, "a queued message of ordinary length", -1, SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) die(kProgram, sqlite3_errmsg(db));
    // A stepped statement must be reset before new values can be bound to it in the next pass.
    sqlite3_reset(st);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The statement goes first: sqlite3_close refuses with SQLITE_BUSY while one is still open.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n / secs;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi turns text that is not a number into 0, and fill then adds no rows.
  const int conversations = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::string folder = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
  // The process id keeps runs in the same folder apart, and lets the whole directory be removed at
  // the end.
  const std::string base = folder + "/mq-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(base);

  auto opened = kelto::openSQLiteDatabase(base + "/agent.db");
  if (!opened) die(kProgram, opened.error().text());
  auto db = *opened;
  if (!kelto::ensureMessageQueue(*db)) die(kProgram, "schema");
  must(
      db->exec(
          kelto::Context::background(),
          "CREATE TABLE IF NOT EXISTS conversations (id INTEGER PRIMARY KEY AUTOINCREMENT, session_key TEXT, "
          "role TEXT, content TEXT, image_path TEXT)"),
      "conversations");
  // The tick, the loop and enqueueMessage take no database argument, so the handle is set for the
  // process before any of them runs.
  kelto::setAgentDB(db);
  fill(*db, conversations);

  // The candidate query picks one row per conversation: the oldest steer row if there is one,
  // otherwise the oldest row. Pending seqs 4 (next), 9 (steer) and 12 (steer) give 9; without the
  // steers, 4. Over the rows from fill it finds none, since the idle half has only delivered rows
  // and the other half is paused.
  const double queryUs = medianUs(200, [&] {
    auto rows = db->query(
        kelto::Context::background(),
        "SELECT q.session_key, COALESCE(MIN(CASE WHEN q.mode='steer' THEN q.seq END), MIN(q.seq)) "
        "FROM chat_message_queue q JOIN chat_queue_state s ON s.session_key=q.session_key "
        "WHERE q.state='pending' AND q.held=0 AND s.paused=0 AND s.inflight=0 GROUP BY q.session_key");
    if (!rows) die(kProgram, rows.error().text());
    // The rows are read to the end because the query's work happens while stepping, not just when
    // it is issued.
    while (rows->next()) {
    }
  });
  const double tickUs = medianUs(200, [] { kelto::dispatchMessageQueues(); });
  std::printf("tick over %d conversations: %.3f ms (candidate query alone %.3f ms, ratio %.2f)\n",
              conversations, tickUs / 1000, queryUs / 1000, tickUs / queryUs);

  // The idle loop: nothing else runs in the process meanwhile.
  {
    auto loop = kelto::withCancel(kelto::Context::background());
    const double cpu0 = cpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    // The loop gets its own thread so that this one can cancel it after ten seconds; join then
    // waits for it to return.
    std::thread t([&] { kelto::messageQueueLoop(loop.ctx); });
    std::this_thread::sleep_for(10s);
    loop.cancel();
    t.join();
    // Taken after the join, so the wall time covers the loop's shutdown just as the CPU time does.
    // As an example, 0.01 s of CPU over 10 s prints as 0.1%.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    std::printf("idle loop over %d conversations: %.4f%% of a core\n", conversations,
                100.0 * (cpuSeconds() - cpu0) / wall);
  }

  // Spread over 40 conversations, 2,000 messages make exactly 50 for each, which is as many as one
  // queue takes.
  constexpr int kEnqueues = 2000;
  std::vector<double> ours, raw;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEnqueues; ++i) {
      // The round is part of the id because delivered rows stay in the table: r0-5 and r1-5 must
      // differ.
      auto st = kelto::enqueueMessage("webui:e" + std::to_string(i % 40),
                                      "r" + std::to_string(round) + "-" + std::to_string(i),
                                      "a queued message of ordinary length", {}, "next", "webui");
      if (!st) die(kProgram, st.error().text());
    }
    ours.push_back(kEnqueues /
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Old rows would fill the 50-row limit: they are delivered between rounds.
    must(db->exec(kelto::Context::background(), "UPDATE chat_message_queue SET state='delivered'"),
         "deliver");
    // Raw inserts follow the enqueues in each round, so a slow spell of the machine tends to touch
    // both sides.
    raw.push_back(rawInsertsPerSecond(base + "/raw" + std::to_string(round) + ".db", kEnqueues));
  }
  std::printf("enqueues: %.0f/s, raw sqlite3 inserts %.0f/s, ratio %.0f%%\n", median(ours), median(raw),
              100.0 * median(ours) / median(raw));

  (void)db->close();
  std::filesystem::remove_all(base);
  return 0;
}
