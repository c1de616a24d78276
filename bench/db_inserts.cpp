// Single-row insert rates into a messages-shaped table: through the pool (Database) against the
// raw sqlite3 API doing the same work with the same settings. Prints both rates and the ratio.
// The last case has 8 writers at once, each committing one row at a time: raw sqlite3 flushes
// every commit in it (FULL, a connection each), the pool shares flushes among the writers.
//
//   db_inserts [seconds-per-round] [folder]
//
// Each case runs three alternating rounds (raw, pool) on fresh files; the median rate counts.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sqlite3.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/context.hpp"
#include "bench_sqlite.hpp"
#include "bench_util.hpp"
#include "core/db/database.hpp"

namespace {


// The insert leaves id and created_at to SQLite. AUTOINCREMENT makes each insert update the
// sqlite_sequence table too, and the default for created_at runs datetime('now') per row, so both
// costs are in the raw and the pool figures alike.
constexpr const char* kSchema =
    "CREATE TABLE messages(id INTEGER PRIMARY KEY AUTOINCREMENT, session_key TEXT NOT NULL, "
    "role TEXT NOT NULL, content TEXT NOT NULL, created_at DATETIME DEFAULT (datetime('now')))";
constexpr const char* kInsert = "INSERT INTO messages(session_key, role, content) VALUES(?, ?, ?)";

const std::string kSession = "web:3f9a1c2e";
const std::string kRole = "assistant";
const std::string kContent(240, 'x');

// std::exit does not unwind the stack, so after a failure the remove_all at the end of main is not
// reached and the database files stay in the folder.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "db_inserts: %s\n", what.c_str());
  std::exit(1);
}

// SQLITE_STATIC makes SQLite keep the pointers instead of copying the text, so the buffers must
// outlive the step; the three namespace-scope constants do. Bindings survive sqlite3_reset, yet
// both raw rounds bind again before every insert, which puts the cost of binding into each row.
void bindRow(sqlite3_stmt* insert) {
  sqlite3_bind_text(insert, 1, kSession.data(), static_cast<int>(kSession.size()), SQLITE_STATIC);
  sqlite3_bind_text(insert, 2, kRole.data(), static_cast<int>(kRole.size()), SQLITE_STATIC);
  sqlite3_bind_text(insert, 3, kContent.data(), static_cast<int>(kContent.size()), SQLITE_STATIC);
}

// Opening, the schema and the prepares happen before the timing helper is called. Its callback
// gets a row count n and writes those n rows between one BEGIN and one COMMIT.
double rawRound(const std::string& path, double seconds, int perTx) {
  sqlite3* db = nullptr;
  // NOMUTEX drops the connection's own lock, so only one thread may use this handle at a time.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    die("open " + path);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  if (sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    die(sqlite3_errmsg(db));
  }
  sqlite3_stmt *begin = nullptr, *commit = nullptr, *insert = nullptr;
  // IMMEDIATE takes the write lock at BEGIN instead of at the first insert. The insert can be
  // prepared only after kSchema has run, because preparing resolves the table name.
  sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr);
  // None of the three statements returns rows, so anything but SQLITE_DONE ends the run. The reset
  // makes the statement ready for its next step.
  auto step = [&](sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(s);
  };
  double rate = kelto::bench::insertsPerSecond(seconds, perTx, [&](int n) {
    step(begin);
    for (int i = 0; i < n; ++i) {
      bindRow(insert);
      step(insert);
    }
    step(commit);
  });
  // Statements go before the connection: sqlite3_close refuses with SQLITE_BUSY while any prepared
  // statement is still open.
  sqlite3_finalize(begin);
  sqlite3_finalize(commit);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return rate;
}

double poolRound(const std::string& path, double seconds, int perTx) {
  auto opened = kelto::openSQLiteDatabase(path);
  if (!opened) die(opened.error().text());
  std::shared_ptr<kelto::Database> db = *opened;
  // A cancellable context, as request handlers pass, so that its watch is part of the cost.
  auto [ctx, cancel] = kelto::withCancel(kelto::Context());
  if (auto r = db->exec(ctx, kSchema); !r) die(r.error().text());
  // The same shape as the callback in rawRound: one begin, n inserts, one commit, with the commit
  // inside the timed part. The argument list is built again for each row, as the raw side binds
  // again for each row.
  double rate = kelto::bench::insertsPerSecond(seconds, perTx, [&](int n) {
    auto tx = db->begin(ctx);
    if (!tx) die(tx.error().text());
    for (int i = 0; i < n; ++i) {
      auto r = tx->exec(ctx, kInsert, kelto::dbArgs(kSession, kRole, kContent));
      if (!r) die(r.error().text());
    }
    if (auto st = tx->commit(); !st) die(st.error().text());
  });
  (void)db->close();  // nothing to report from a bench pool without a close function
  // Cancelled only after the last statement and the close, so nothing in the round runs under a
  // cancelled context.
  cancel();
  return rate;
}

// Sets the number of threads, connections and statements. The row label "8 writers, 1 insert each"
// in main is plain text and has to change with it.
constexpr int kWriters = 8;

// Commits per second of kWriters threads, each running one(writer) until the time is up.
double writersRate(double seconds, const std::function<void(int)>& one) {
  std::atomic<long> done{0};
  std::vector<std::thread> threads;
  // One deadline for all threads, fixed before the first one starts. A writer checks it before an
  // insert, so a commit under way at the deadline still finishes and is counted, while the total
  // is divided by the nominal time: 30000 commits in a 2 s round give 15000 per second even if the
  // last one ended at 2.01 s.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (int w = 0; w < kWriters; ++w) {
    // w is copied because the loop changes it while the threads run. The rest is captured by
    // reference, which holds because all threads are joined before the function returns.
    threads.emplace_back([&, w] {
      while (std::chrono::steady_clock::now() < end) {
        one(w);
        done.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  return static_cast<double>(done.load()) / seconds;
}

// Each writer index owns one connection and one statement, so no handle is shared between threads
// while the clock runs.
double rawWritersRound(const std::string& path, double seconds) {
  std::vector<sqlite3*> dbs(kWriters);
  std::vector<sqlite3_stmt*> inserts(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    if (sqlite3_open_v2(path.c_str(), &dbs[w], SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      die("open " + path);
    }
    // WAL admits one writer at a time. The others wait here for up to 5 s instead of getting
    // SQLITE_BUSY at once, which would end the run through die.
    sqlite3_busy_timeout(dbs[w], 5000);
    // The synchronous setting belongs to a connection, not to the file, so every connection sets
    // it. Only the first creates the table, and the prepares wait for a second loop, when the
    // table exists and all connections are set up.
    if (sqlite3_exec(dbs[w], "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) != SQLITE_OK ||
        (w == 0 && sqlite3_exec(dbs[w], kSchema, nullptr, nullptr, nullptr) != SQLITE_OK)) {
      die(sqlite3_errmsg(dbs[w]));
    }
  }
  for (int w = 0; w < kWriters; ++w) sqlite3_prepare_v2(dbs[w], kInsert, -1, &inserts[w], nullptr);
  // There is no BEGIN, so each insert is a transaction of its own and the step returns only after
  // its commit.
  double rate = writersRate(seconds, [&](int w) {
    sqlite3_stmt* s = inserts[w];
    bindRow(s);
    if (sqlite3_step(s) != SQLITE_DONE) die(sqlite3_errmsg(dbs[w]));
    sqlite3_reset(s);
  });
  for (int w = 0; w < kWriters; ++w) {
    sqlite3_finalize(inserts[w]);
    sqlite3_close(dbs[w]);
  }
  return rate;
}

double poolWritersRound(const std::string& path, double seconds) {
  auto opened = kelto::openSQLiteDatabase(path);
  if (!opened) die(opened.error().text());
  std::shared_ptr<kelto::Database> db = *opened;
  auto [ctx, cancel] = kelto::withCancel(kelto::Context());
  if (auto r = db->exec(ctx, kSchema); !r) die(r.error().text());
  // All writers call the same Database with no transaction of their own, in contrast to the
  // connection per writer in rawWritersRound.
  double rate = writersRate(seconds, [&](int) {
    if (auto r = db->exec(ctx, kInsert, kelto::dbArgs(kSession, kRole, kContent)); !r) die(r.error().text());
  });
  (void)db->close();
  cancel();
  return rate;
}

// Sorts its own copy, so the caller's order is kept. It needs at least one value; with three
// rounds it returns index 1, the middle one.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const kelto::bench::BenchFolder folder =
      kelto::bench::benchFolder("db-inserts", argc > 2 ? argv[2] : nullptr);
  const std::string& dir = folder.path;
  std::printf("SQLite %s, files in %s, %.1f s per round, median of 3 rounds\n", sqlite3_libversion(),
              dir.c_str(), seconds);
  std::printf("%-28s %14s %14s %8s\n", "case", "raw ins/s", "pool ins/s", "pool/raw");
  for (int perTx : {1, 100}) {
    std::vector<double> raw, pool;
    for (int round = 0; round < 3; ++round) {
      const std::string rawPath = dir + "/raw.db", poolPath = dir + "/pool.db";
      // Each round needs an empty database: kSchema has no IF NOT EXISTS, so a table left by the
      // round before would make it fail.
      kelto::bench::removeSQLiteFiles(rawPath);
      kelto::bench::removeSQLiteFiles(poolPath);
      raw.push_back(rawRound(rawPath, seconds, perTx));
      pool.push_back(poolRound(poolPath, seconds, perTx));
    }
    // The ratio is taken between the two medians, not within each round: raw 20000 and pool 18000
    // print as 90.0%.
    const double r = median(raw), p = median(pool);
    std::printf("%-28s %14.0f %14.0f %7.1f%%\n",
                perTx == 1 ? "1 insert per transaction" : "100 inserts per transaction", r, p, 100.0 * p / r);
  }
  {
    std::vector<double> raw, pool;
    for (int round = 0; round < 3; ++round) {
      const std::string rawPath = dir + "/raw.db", poolPath = dir + "/pool.db";
      kelto::bench::removeSQLiteFiles(rawPath);
      kelto::bench::removeSQLiteFiles(poolPath);
      raw.push_back(rawWritersRound(rawPath, seconds));
      pool.push_back(poolWritersRound(poolPath, seconds));
    }
    const double r = median(raw), p = median(pool);
    std::printf("%-28s %14.0f %14.0f %7.1f%%\n", "8 writers, 1 insert each", r, p, 100.0 * p / r);
  }
  // A folder that is not marked as owned stays, with the files of the last round in it.
  if (folder.owned) std::filesystem::remove_all(dir);
  return 0;
}
