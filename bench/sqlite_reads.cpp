// What one single-row read costs, as a turn makes some fourteen of them: the raw sqlite3 API on a
// reader and a writer connection against the pool (Database) on the same kind of file, each read
// alone and right after another connection's commit, and reads sharing one read transaction.
// The times are the reading thread's CPU for the reads only (the commits are not counted).
//
//   sqlite_reads [reads-per-case] [folder]
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <sqlite3.h>
#include <string>

#include "base/context.hpp"
#include "bench_sqlite.hpp"
#include "bench_util.hpp"
#include "core/db/database.hpp"

namespace {

// Times the same lookup through two access paths, each on a fresh database file with the same
// tables and 20 session rows. One timing loop serves both: it runs a preparation step uncounted,
// such as a commit from the writer, then adds up the thread's CPU time over a group of reads. The
// raw half ends and closes its connections before the pool half begins, so the two never compete.
// A failed read or write ends the program.
constexpr const char* kProgram = "sqlite_reads";
constexpr int kKeys = 20;
// Both the group size handed to the timing loop and the period at which the grouped reader opens
// and closes its transaction. The two must stay equal.
constexpr int kPerTx = 10;

constexpr const char* kSchema[] = {
    "CREATE TABLE session_meta(session_key TEXT PRIMARY KEY, workspace_dir TEXT, project_id TEXT, "
    "short_voice_mode TEXT NOT NULL DEFAULT 'off', last_in TEXT, last_out TEXT)",
    "CREATE TABLE conversations(id INTEGER PRIMARY KEY AUTOINCREMENT, session_key TEXT NOT NULL, "
    "role TEXT NOT NULL, content TEXT NOT NULL)"};
// Used by both halves, so they differ in how the statement is run and not in its text.
constexpr const char* kRead = "SELECT short_voice_mode FROM session_meta WHERE session_key=?";
constexpr const char* kWrite =
    "INSERT INTO conversations(session_key, role, content) VALUES(?, 'assistant', ?)";

// Wraps any non-negative index onto the filled rows: 23 gives "webui:bench-3". Reads can count
// upwards without ever missing a row.
std::string key(int i) { return "webui:bench-" + std::to_string(i % kKeys); }

// CPU time of the calling thread alone, so time spent blocked on a lock or on the disk does not
// count. 2 s and 500,000,000 ns give 2.5.
double threadSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Microseconds of CPU per read: before(i) runs uncounted ahead of each group of reads.
double perRead(int reads, int group, const std::function<void(int)>& before,
               const std::function<void(int)>& read) {
  double spent = 0;
  // With 5,000 reads in groups of 10 the preparation runs 500 times, at i = 0, 10, 20 and so on. A
  // group always runs in full, so reads should be a multiple of the group size for the average to
  // be exact.
  for (int i = 0; i < reads; i += group) {
    before(i);
    const double t0 = threadSeconds();
    for (int j = 0; j < group; ++j) read(i + j);
    spent += threadSeconds() - t0;
  }
  return spent * 1e6 / reads;
}

// Opened without SQLite's own connection mutex, so a connection must not be used by two threads at
// once. The negative cache size below is in KiB: 512 KiB for each connection.
sqlite3* openRaw(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    kelto::bench::die(kProgram, "open " + path);
  }
  sqlite3_busy_timeout(db, 5000);
  // The agent flushes the WAL itself; the connections' own settings are the agent's.
  kelto::bench::sqliteExec(kProgram, db,
                           "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA cache_size=-512");
  return db;
}

void fill(sqlite3* db) {
  for (const char* part : kSchema) kelto::bench::sqliteExec(kProgram, db, part);
  for (int i = 0; i < kKeys; ++i) {
    kelto::bench::sqliteExec(
        kProgram, db,
        ("INSERT INTO session_meta(session_key, workspace_dir) VALUES('" + key(i) + "', '')").c_str());
  }
}

// Two connections to one file, because a commit has to come from another connection for the reader
// to find the database changed. The transaction statements belong to the reader.
struct Raw {
  sqlite3* reader;
  sqlite3* writer;
  sqlite3_stmt* read = nullptr;
  sqlite3_stmt* write = nullptr;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;

  explicit Raw(const std::string& path) : reader(openRaw(path)), writer(openRaw(path)) {
    // The tables must exist before the statements below are prepared, since SQLite resolves table
    // and column names at that point.
    fill(writer);
    sqlite3_prepare_v3(reader, kRead, -1, SQLITE_PREPARE_PERSISTENT, &read, nullptr);
    sqlite3_prepare_v3(writer, kWrite, -1, SQLITE_PREPARE_PERSISTENT, &write, nullptr);
    sqlite3_prepare_v3(reader, "BEGIN", -1, SQLITE_PREPARE_PERSISTENT, &begin, nullptr);
    sqlite3_prepare_v3(reader, "COMMIT", -1, SQLITE_PREPARE_PERSISTENT, &commit, nullptr);
  }
  ~Raw() {
    // Statements go before their connections: sqlite3_close refuses to close while one is still
    // open. Finalizing a null statement does nothing.
    for (sqlite3_stmt* s : {read, write, begin, commit}) sqlite3_finalize(s);
    sqlite3_close(reader);
    sqlite3_close(writer);
  }
  void doRead(int i) {
    const std::string k = key(i);
    // SQLite makes its own copy here, because the binding stays on the statement after the local
    // key is gone.
    sqlite3_bind_text(read, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(read) != SQLITE_ROW) kelto::bench::die(kProgram, sqlite3_errmsg(reader));
    (void)kelto::bench::columnText(read, 0);
    // Outside an explicit transaction this also ends the read's snapshot. Left open, it would keep
    // later reads from seeing the writer's commits, and the next bind would be refused.
    sqlite3_reset(read);
  }
  void doWrite(int i) {
    const std::string k = key(i);
    sqlite3_bind_text(write, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
    // The literal lives as long as the program, so no copy is needed, unlike the key.
    sqlite3_bind_text(write, 2, "an answer of a few words", -1, SQLITE_STATIC);
    if (sqlite3_step(write) != SQLITE_DONE) kelto::bench::die(kProgram, sqlite3_errmsg(writer));
    sqlite3_reset(write);
  }
  // Only for the reader's BEGIN and COMMIT, which return no rows; errors are therefore looked up
  // on the reader.
  void step(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) kelto::bench::die(kProgram, sqlite3_errmsg(reader));
    sqlite3_reset(s);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int reads = argc > 1 ? std::atoi(argv[1]) : 5000;
  const kelto::bench::BenchFolder folder =
      kelto::bench::benchFolder("sqlite-reads", argc > 2 ? argv[2] : nullptr);
  const std::string& dir = folder.path;
  std::printf("SQLite %s, files in %s, %d reads a case, CPU per read\n", sqlite3_libversion(), dir.c_str(),
              reads);
  const auto none = [](int) {};
  {
    const std::string path = dir + "/raw.db";
    // The schema has no IF NOT EXISTS, so tables left by an earlier run in the same folder would
    // make the setup fail.
    kelto::bench::removeSQLiteFiles(path);
    Raw raw(path);
    auto read = [&](int i) { raw.doRead(i); };
    std::printf("raw sqlite3, alone                       %7.2f us\n", perRead(reads, 1, none, read));
    auto commit = [&](int i) { raw.doWrite(i); };
    std::printf("raw sqlite3, after another's commit      %7.2f us\n", perRead(reads, 1, commit, read));
    // For i = 20 to 29, BEGIN runs at 20 and COMMIT at 29, both inside the timing and so spread
    // over ten reads. The writer's commit comes before the group, when no read transaction is
    // open.
    auto inTx = [&](int i) {
      if (i % kPerTx == 0) raw.step(raw.begin);
      raw.doRead(i);
      if (i % kPerTx == kPerTx - 1) raw.step(raw.commit);
    };
    std::printf("raw sqlite3, %d in one read transaction  %7.2f us\n", kPerTx,
                perRead(reads, kPerTx, commit, inTx));
    // The agent's commits are flushed before the next statement, which the cache then feels.
    kelto::bench::sqliteExec(kProgram, raw.writer, "PRAGMA synchronous=FULL");
    // The same closures as before, with only the writer's setting changed. The flush itself stays
    // uncounted, so a difference from the earlier line is its effect on the reads that follow.
    std::printf("raw sqlite3, after a flushed commit      %7.2f us\n", perRead(reads, 1, commit, read));
    std::printf("raw sqlite3, %d in one, after a flush    %7.2f us\n", kPerTx,
                perRead(reads, kPerTx, commit, inTx));
  }
  {
    const std::string path = dir + "/pool.db";
    kelto::bench::removeSQLiteFiles(path);
    auto opened = kelto::openSQLiteDatabase(path);
    if (!opened) kelto::bench::die(kProgram, opened.error().text());
    std::shared_ptr<kelto::Database> db = *opened;
    auto [ctx, cancel] = kelto::withCancel(kelto::Context());
    for (const char* part : kSchema) {
      if (auto r = db->exec(ctx, part); !r) kelto::bench::die(kProgram, r.error().text());
    }
    for (int i = 0; i < kKeys; ++i) {
      if (auto r = db->exec(ctx, "INSERT INTO session_meta(session_key, workspace_dir) VALUES(?, '')",
                            kelto::dbArgs(key(i)));
          !r)
        kelto::bench::die(kProgram, r.error().text());
    }
    // Fetches the column's default, 'off', as the inserted rows never set it. The string is built
    // anew for each read, so that cost is part of the figure.
    auto read = [&](int i) {
      std::string mode;
      if (auto st = db->queryRow(ctx, kRead, kelto::dbArgs(key(i)), mode); !st)
        kelto::bench::die(kProgram, st.error().text());
    };
    std::printf("pool, alone                              %7.2f us\n", perRead(reads, 1, none, read));
    auto commit = [&](int i) {
      if (auto r = db->exec(ctx, kWrite, kelto::dbArgs(key(i), std::string("an answer of a few words"))); !r)
        kelto::bench::die(kProgram, r.error().text());
    };
    std::printf("pool, after a commit                     %7.2f us\n", perRead(reads, 1, commit, read));
    (void)db->close();
    cancel();
  }
  // Only a folder marked as owned is deleted, and by then both halves have closed their files.
  // Otherwise the two databases stay where they are.
  if (folder.owned) std::filesystem::remove_all(dir);
  return 0;
}
