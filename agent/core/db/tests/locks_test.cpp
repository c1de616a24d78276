// Database locks and owner guard: file and schema locks across holders and processes, the owner
// file, the owner check and write probe on a real SQLite pool, and the pending marker.
#include "core/db/locks.hpp"

#include <cctype>
#include <filesystem>
#include <latch>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/process.hpp"
#include "core/config.hpp"
#include "core/db/database.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readTestFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeTestFile;

// These refusal texts are compared whole, so a changed word in the implementation has to be
// changed here as well.
constexpr const char* kInUse = "database is in use: stop the agent and its MCP workers before migration";
constexpr const char* kNotInitialized =
    "PostgreSQL is not initialized for this agent; migrate from Settings > Database, or use the "
    "offline database migrate command";
constexpr const char* kOtherAgent = "PostgreSQL schema belongs to another agent; select a dedicated schema";
constexpr const char* kCannotWrite =
    "PostgreSQL is connected but cannot write to this agent's schema; check role permissions and "
    "read-only server settings";

// 32 lowercase hexadecimal digits, the only shape the owner file tests accept. It contains
// letters, so an uppercase copy differs from it, and cutting or adding one digit gives the refused
// lengths 31 and 33.
const std::string kID = "0123456789abcdef0123456789abcdef";

// Gives each test an empty data directory, published through the process-wide configuration, so
// lock files, owner file and marker start out absent. A test that wants another directory calls
// useDataDir() again.
class DBLocksTest : public ::testing::Test {
 protected:
  // The copy has to come first: useDataDir() builds on saved_, and TearDown() puts it back.
  void SetUp() override {
    saved_ = *config();
    useDataDir(dir_.path());
  }
  // Runs after a failed ASSERT too, so neither the timing hook nor the temporary data directory
  // leaks into the next test. The pool is closed while its directory still exists.
  void TearDown() override {
    setSchemaLockTimingForTesting(std::nullopt);
    if (db_) (void)db_->close();
    publishConfig(saved_);
  }

  // Starts from saved_ and not from the current configuration, so repeated calls change nothing
  // but the directory. The path is not created or checked here; some tests pass one that is
  // missing or is a plain file.
  void useDataDir(const std::string& dir) {
    Config c = saved_;
    c.dataDir = dir;
    publishConfig(c);
  }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // An SQLite pool standing in for the PostgreSQL schema; the statements are the same.
  Database& pool() {
    // Opened on first use, so tests that only take locks never create schema.db. ASSERT_ macros
    // need a void function, hence EXPECT_ here.
    if (!db_) {
      auto db = openSQLiteDatabase(file("schema.db"));
      EXPECT_TRUE(db) << db.error().text();
      db_ = *db;
    }
    return *db_;
  }
  // A failed ASSERT here returns from this helper only; the calling test records the failure and
  // carries on.
  void exec(const std::string& sql) {
    auto r = pool().exec(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }
  // Can be called again and again: the table is made only if missing, and the primary key on key
  // makes the insert replace the earlier owner row.
  void setOwnerRow(const std::string& id) {
    exec("CREATE TABLE IF NOT EXISTS kelto_database_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    auto r = pool().exec(ctx_, "INSERT OR REPLACE INTO kelto_database_meta (key, value) VALUES ('owner', ?)",
                         dbArgs(id));
    ASSERT_TRUE(r) << r.error().text();
  }
  // A failed query gives nullopt, which equals no identifier, so a comparison in the test fails
  // without a separate check.
  std::optional<std::string> ownerRow() {
    std::string v;
    if (!pool().queryRow(ctx_, "SELECT value FROM kelto_database_meta WHERE key = 'owner'", {}, v)) {
      return std::nullopt;
    }
    return v;
  }
  // Lists leftovers whose names begin with ".owner-". The owner file itself, ".database-owner",
  // does not match.
  std::vector<std::string> ownerTemps() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().filename().string().starts_with(".owner-")) out.push_back(e.path().filename());
    }
    return out;
  }
  // Success becomes an empty string, so a check that passes unexpectedly shows up as a text
  // mismatch and error() is never called on a success.
  static std::string errorText(const Status& st) { return st ? "" : st.error().text(); }

  // Declared before db_ and therefore destroyed after it, so the directory outlives the pool.
  TempDir dir_;
  Config saved_;
  Context ctx_;
  std::shared_ptr<Database> db_;
};

// Both locks are taken inside one process, so the conflicts show that a lock belongs to its
// FileLock and not to the process as a whole.
TEST_F(DBLocksTest, FileLockModesConflict) {
  struct Case {
    DBLockMode first, second;
    bool conflict;
  };
  const std::vector<Case> cases = {
      {DBLockMode::Shared, DBLockMode::Shared, false},
      {DBLockMode::Shared, DBLockMode::Exclusive, true},
      {DBLockMode::Exclusive, DBLockMode::Shared, true},
      {DBLockMode::Exclusive, DBLockMode::Exclusive, true},
  };
  for (const Case& c : cases) {
    // Lives until the end of the pass, so each case starts with no lock held.
    auto first = databaseFileLock(c.first);
    ASSERT_TRUE(first) << first.error().text();
    auto second = databaseFileLock(c.second);
    if (c.conflict) {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().text(), kInUse);
      // Releasing the holder frees it at once; nothing waits.
      { FileLock gone = std::move(*first); }
      // The same request that was just refused, so only the release can explain its success.
      EXPECT_TRUE(databaseFileLock(c.second));
    } else {
      EXPECT_TRUE(second);
    }
  }
}

TEST_F(DBLocksTest, FileLockMakesAPrivateDataDirectory) {
  // Neither "new" nor "data" exists, so taking the lock has to create the parent as well.
  useDataDir(dir_.path() + "/new/data");
  auto lock = databaseFileLock(DBLockMode::Shared);
  ASSERT_TRUE(lock) << lock.error().text();
  // value_or(0) turns a failed lookup into a mode that cannot match.
  EXPECT_EQ(fileMode(dir_.path() + "/new/data").value_or(0), 0700u);
  EXPECT_EQ(fileMode(dir_.path() + "/new/data/.database.lock").value_or(0), 0600u);

  writeTestFile(file("plain"), "");
  useDataDir(file("plain"));
  EXPECT_FALSE(databaseFileLock(DBLockMode::Shared));
}

TEST_F(DBLocksTest, LocksHeldByAnotherProcess) {
  // flock(1) nested twice: the child holds both lock files until its group is killed.
  ProcessOptions holding;
  // The outer flock runs the inner one only after it has the first lock, so once the schema lock
  // is taken the database lock is held too. That is why the loop below probes the second file
  // alone. The sleep limits the hold to 30 s if the kill is never reached.
  holding.argv = {"flock", "-x", file(".database.lock"), "flock", "-x", file(".database-schema.lock"),
                  "sleep", "30"};
  auto holder = Process::spawn(holding);
  ASSERT_TRUE(holder) << holder.error().text();

  // spawn() returning does not mean that the locks are taken yet, so the test polls for up to 10
  // s.
  auto until = std::chrono::steady_clock::now() + 10s;
  bool held = false;
  while (!held && std::chrono::steady_clock::now() < until) {
    auto probe = FileLock::open(file(".database-schema.lock"));
    ASSERT_TRUE(probe);
    // A shared try is refused only while someone holds the lock exclusively. If the probe gets it
    // instead, it gives it up when the pass ends, and flock, run without -n, waits for that.
    auto got = probe->tryLockShared();
    ASSERT_TRUE(got);
    held = !*got;
    if (!held) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(held) << "flock never took the locks";

  auto shared = databaseFileLock(DBLockMode::Shared);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().text(), kInUse);
  // Unlike the file lock, which is refused at once, the schema lock keeps trying until its
  // time-out and then reports the deadline.
  auto schema = databaseSchemaLock({.timeout = 100ms, .poll = 25ms});
  ASSERT_FALSE(schema);
  EXPECT_EQ(schema.error().text(),
            "cannot acquire database schema maintenance lock: context deadline exceeded");

  // The whole group has to go: killing the outer flock alone would leave the inner processes
  // holding both locks.
  holder->killGroup(SIGKILL);
  ASSERT_TRUE(holder->wait(ctx_));
  // The inner flock and sleep share the lock descriptions; they may die a moment after the
  // outer process was reaped.
  bool freed = false;
  // databaseFileLock() does not wait, so the retry is done here. Each lock obtained is a
  // temporary, dropped at the end of the statement.
  for (auto end = std::chrono::steady_clock::now() + 10s; !freed && std::chrono::steady_clock::now() < end;) {
    freed = databaseFileLock(DBLockMode::Exclusive).has_value();
    if (!freed) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(freed);
  // This call polls by itself, so one attempt with a long time-out is enough.
  EXPECT_TRUE(databaseSchemaLock({.timeout = 10s, .poll = 5ms}));
}

TEST_F(DBLocksTest, SchemaLockWaitsForTheHolder) {
  auto holder = FileLock::open(file(".database-schema.lock"));
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->lockExclusive());

  // Written by the waiter thread and read only after join(), which orders the two accesses.
  std::optional<Result<FileLock>> got;
  std::thread waiter([&] { got = databaseSchemaLock({.timeout = 10s, .poll = 5ms}); });
  // The waiter may make its first try before or after this unlock. Either order ends with the lock
  // in its hands, so no sleep is needed.
  ASSERT_TRUE(holder->unlock());
  waiter.join();
  ASSERT_TRUE(*got) << (*got).error().text();
  EXPECT_EQ(fileMode(file(".database-schema.lock")).value_or(0), 0600u);

  // Held by the waiter now, so a second taker times out.
  auto second = databaseSchemaLock({.timeout = 60ms, .poll = 25ms});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "cannot acquire database schema maintenance lock: context deadline exceeded");
}

// The wait of databaseSchemaLock() without arguments, which the start-up takes: 30 s unless the
// test hook or, for a started binary, the environment shortens it.
TEST_F(DBLocksTest, SchemaLockTimingFollowsTheHookAndTheEnvironment) {
  struct Case {
    std::optional<std::string> env;
    std::chrono::milliseconds want;
  };
  // Only plain whole numbers from 1 to 30000 count, as milliseconds. "30001" gives 30 s and not
  // 30.001 s; zero, a sign, a unit, a leading space, an empty value and a number too large for 64
  // bits all fall back to 30 s.
  const std::vector<Case> cases = {
      {std::nullopt, 30s},
      {"150", 150ms},
      {"1", 1ms},
      {"30000", 30s},
      {"30001", 30s},
      {"0", 30s},
      {"-5", 30s},
      {"12ms", 30s},
      {" 150", 30s},
      {"", 30s},
      {"99999999999999999999", 30s},
  };
  const std::string name(kSchemaLockTimeoutEnv);
  ScopedEnv env;
  for (const Case& c : cases) {
    c.env ? env.set(name, *c.env) : env.unset(name);
    // Asked again for each case, so a value remembered from the first call would fail the later
    // ones.
    SchemaLockTiming t = schemaLockTiming();
    EXPECT_EQ(t.timeout, c.want) << c.env.value_or("(unset)");
    // The environment changes the time-out only; the poll interval stays the same.
    EXPECT_EQ(t.poll, 25ms);
  }

  // The hook wins over the environment; with the lock held elsewhere the wait ends at its time-out.
  env.set(name, "5000");
  // Set only after the table has run, because the hook would hide every environment value. Here 40
  // ms has to win over 5000 ms.
  setSchemaLockTimingForTesting(SchemaLockTiming{.timeout = 40ms, .poll = 5ms});
  auto holder = FileLock::open(file(".database-schema.lock"));
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->lockExclusive());
  auto got = databaseSchemaLock();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "cannot acquire database schema maintenance lock: context deadline exceeded");
  ASSERT_TRUE(holder->unlock());
  EXPECT_TRUE(databaseSchemaLock());
}

TEST_F(DBLocksTest, OwnerIsMadeOnceAndKept) {
  auto id = databaseOwner();
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
  // The file ends in a newline that the returned identifier does not carry.
  EXPECT_EQ(readTestFile(file(".database-owner")), *id + "\n");
  EXPECT_EQ(fileMode(file(".database-owner")).value_or(0), 0600u);
  EXPECT_TRUE(ownerTemps().empty());
  EXPECT_EQ(databaseOwner().value_or(""), *id);
}

// The latch releases all eight threads together while no owner file exists, so their attempts to
// create it overlap. Whichever identifier ends up in the file must be the one every thread
// returns.
TEST_F(DBLocksTest, ConcurrentOwnerCreationAgrees) {
  constexpr int kThreads = 8;
  std::vector<std::string> ids(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // The vector has its full size before the threads start, and each thread writes only its own
      // element, so no lock is needed.
      ids[i] = databaseOwner().value_or("error");
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
  // Eight failed calls would also agree, on "error"; comparing with the file rules that out.
  EXPECT_EQ(readTestFile(file(".database-owner")), ids[0] + "\n");
  EXPECT_TRUE(ownerTemps().empty());
}

TEST_F(DBLocksTest, OwnerFileContents) {
  // The schema row matches kID throughout, so the outcome of each case depends on the file alone.
  setOwnerRow(kID);
  struct Case {
    std::string content;
    bool valid;
  };
  // Whitespace around the identifier is ignored, including a tab and a carriage return. What
  // remains must be exactly 32 digits: 31, 33 and none are refused.
  const std::vector<Case> cases = {
      {kID + "\n", true},   {kID, true},   {"  \t" + kID + " \r\n\n", true}, {kID.substr(1) + "\n", false},
      {kID + "0\n", false}, {"\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content));
    writeTestFile(file(".database-owner"), c.content);
    auto id = databaseOwner();
    Status check = checkPostgresOwnerAt(ctx_, pool(), dir_.path());
    if (c.valid) {
      EXPECT_EQ(id.value_or(""), kID);
      EXPECT_TRUE(check) << check.error().text();
    } else {
      // The same bad file gives two texts: databaseOwner() names the file, while the schema check
      // reports an agent that is not initialized.
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().text(), "invalid database owner file");
      EXPECT_EQ(errorText(check), kNotInitialized);
    }
    // Left as it was, valid or not.
    EXPECT_EQ(readTestFile(file(".database-owner")), c.content);
  }

  // A read failure other than "missing" is passed on, not answered with a new identifier.
  ASSERT_TRUE(removeFile(file(".database-owner")));
  // A directory under the owner file's name exists but cannot be read as a file, whatever the
  // user's permissions.
  ASSERT_EQ(::mkdir(file(".database-owner").c_str(), 0700), 0);
  auto unreadable = databaseOwner();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(errnoOf(unreadable.error()), EISDIR) << unreadable.error().text();
}

TEST_F(DBLocksTest, OwnerCheckAgainstTheSchema) {
  // No owner file: refused, and the check makes none.
  EXPECT_EQ(errorText(checkPostgresOwnerAt(ctx_, pool(), dir_.path())), kNotInitialized);
  EXPECT_FALSE(fileExists(file(".database-owner")));

  // The owner file stays valid from here on, so each following result comes from the state of the
  // schema.
  writeTestFile(file(".database-owner"), kID + "\n");
  // Tables made by hand, but no meta table.
  exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)");
  // The missing table is reported as "not initialized", not as the raw SQL error.
  EXPECT_EQ(errorText(checkPostgresOwnerAt(ctx_, pool(), dir_.path())), kNotInitialized);
  // The meta table without the owner row.
  exec("CREATE TABLE kelto_database_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  exec("INSERT INTO kelto_database_meta (key, value) VALUES ('compat_version', '1')");
  EXPECT_EQ(errorText(checkPostgresOwnerAt(ctx_, pool(), dir_.path())), kNotInitialized);

  setOwnerRow("ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(errorText(checkPostgresOwnerAt(ctx_, pool(), dir_.path())), kOtherAgent);
  // The same digits in uppercase count as another agent: the comparison is case-sensitive.
  std::string upper = kID;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  setOwnerRow(upper);
  EXPECT_EQ(errorText(checkPostgresOwnerAt(ctx_, pool(), dir_.path())), kOtherAgent);
  setOwnerRow(kID);
  EXPECT_TRUE(checkPostgresOwnerAt(ctx_, pool(), dir_.path()));

  // A second data directory with its own identifier, pointed at the same schema.
  TempDir other;
  writeTestFile(other.file(".database-owner"), "fedcba9876543210fedcba9876543210\n");
  EXPECT_EQ(errorText(checkPostgresOwnerAt(ctx_, pool(), other.path())), kOtherAgent);
}

TEST_F(DBLocksTest, MarkOwnerRecordsTheIdentifier) {
  // No owner file yet and no meta table: both are made.
  ASSERT_TRUE(markPostgresOwner(ctx_, pool()));
  auto id = databaseOwner();
  ASSERT_TRUE(id);
  EXPECT_EQ(ownerRow(), *id);
  EXPECT_TRUE(checkPostgresOwnerAt(ctx_, pool(), dir_.path()));

  // Another agent's row is replaced.
  setOwnerRow("ffffffffffffffffffffffffffffffff");
  ASSERT_TRUE(markPostgresOwner(ctx_, pool()));
  EXPECT_EQ(ownerRow(), *id);

  // A malformed owner file is an error here too; it is not replaced by a fresh identifier.
  writeTestFile(file(".database-owner"), "short\n");
  auto bad = markPostgresOwner(ctx_, pool());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid database owner file");
}

TEST_F(DBLocksTest, WriteProbeLeavesNoRow) {
  writeTestFile(file(".database-owner"), kID + "\n");
  setOwnerRow(kID);
  // Without a settings table the insert fails.
  EXPECT_EQ(errorText(checkPostgresReady(ctx_, pool())), kCannotWrite);

  exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)");
  Status ready = checkPostgresReady(ctx_, pool());
  EXPECT_TRUE(ready) << ready.error().text();
  // Starts at -1, so a 0 can only have come from the query.
  std::int64_t rows = -1;
  ASSERT_TRUE(pool().queryRow(ctx_, "SELECT COUNT(*) FROM settings", {}, rows));
  EXPECT_EQ(rows, 0);

  // The owner check comes first.
  setOwnerRow("ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(errorText(checkPostgresReady(ctx_, pool())), kOtherAgent);
}

TEST_F(DBLocksTest, PendingMarker) {
  EXPECT_FALSE(databaseMigrationPending());
  // Presence alone counts: an empty JSON object and, further down, a directory of that name both
  // mean pending.
  writeTestFile(file(".database-migration-request.json"), "{}");
  EXPECT_TRUE(databaseMigrationPending());
  ASSERT_TRUE(removeFile(file(".database-migration-request.json")));
  ASSERT_EQ(::mkdir(file(".database-migration-request.json").c_str(), 0700), 0);
  EXPECT_TRUE(databaseMigrationPending());

  // A data directory that is a plain file: the lookup fails, but not with "does not exist".
  writeTestFile(file("plain"), "");
  useDataDir(file("plain"));
  EXPECT_TRUE(databaseMigrationPending());
  // Here the lookup does fail with "does not exist", the one failure that means no migration is
  // pending.
  useDataDir(file("missing"));
  EXPECT_FALSE(databaseMigrationPending());
}

}  // namespace
}  // namespace kelto
