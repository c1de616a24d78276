// The pool on real SQLite files: statements, rows, transactions, the writer gate's hold rules,
// cancellation, scan conversions; the pool's mechanics over a fake driver; retries.
#include "core/db/database.hpp"

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "core/db/driver.hpp"
#include "core/db/writer_gate.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/unwritable_files.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

using kelto::testing::eventually;

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// A failed result whose error is, or wraps, target.
template <class R>
bool failsWith(const R& r, const Error& target) {
  // The check on !r comes first because error() may be read only from a failed result. A success
  // therefore counts as not failing with the target, and the template serves both Status and
  // Result.
  return !r && errorIs(r.error(), target);
}

// Gives each test its own directory with a fresh t.db holding two empty tables. Tests that need an
// untouched file or a second pool open another name, or the same name again, through open().
class DBSQLite : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = open("t.db");
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a missing
    // table. This exec also opens the pool's first connection, which later tests count on when
    // they reason about open and idle connections.
    ASSERT_TRUE(db_->exec(ctx_,
                          "CREATE TABLE msgs(id INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT);"
                          "CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);"));
  }

  // Calling this twice with one name gives two separate pools on the same file. It uses EXPECT
  // rather than ASSERT because a fatal assertion cannot be used in a function that returns a
  // value.
  std::shared_ptr<Database> open(const std::string& name) {
    auto db = openSQLiteDatabase(dir_.file(name));
    EXPECT_TRUE(db) << db.error().text();
    return *db;
  }

  // The table name is joined into the text because SQL cannot bind an identifier as a parameter.
  // The count goes through the pool and not through any open transaction, so it sees committed
  // rows alone.
  std::int64_t count(Database& db, const std::string& table = "msgs") {
    // Starting at -1 keeps a failed read from passing as an empty table.
    std::int64_t n = -1;
    Status st = db.queryRow(ctx_, "SELECT count(*) FROM " + table, {}, n);
    EXPECT_TRUE(st) << st.error().text();
    return n;
  }
  std::int64_t count() { return count(*db_); }

  WriterGate& gate() { return *db_->connector().gate(); }

  // Members are destroyed in reverse order, so with dir_ declared first the pool reference in db_
  // is dropped while the directory object still exists.
  testing::TempDir dir_;
  Context ctx_;
  std::shared_ptr<Database> db_;
};

// ---- Statements and rows ----

TEST_F(DBSQLite, FileUntouchedUntilFirstConnection) {
  // SetUp has already opened t.db, so this check needs a name that nothing has touched.
  const std::string path = dir_.file("later.db");
  auto db = openSQLiteDatabase(path).value();
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_TRUE(db->ping(ctx_));
  EXPECT_TRUE(std::filesystem::exists(path));

  std::string mode;
  std::int64_t timeout = 0;
  ASSERT_TRUE(db->queryRow(ctx_, "PRAGMA journal_mode", {}, mode));
  // The busy timeout belongs to a connection and not to the file, so reading it back shows what
  // the pool set on its own connection. The value is in milliseconds, hence 5 seconds.
  ASSERT_TRUE(db->queryRow(ctx_, "PRAGMA busy_timeout", {}, timeout));
  EXPECT_EQ(mode, "wal");
  EXPECT_EQ(timeout, 5000);
}

TEST_F(DBSQLite, NewFilesArePrivateAndOldFilesKeepTheirMode) {
  // The umask belongs to the whole process. Fixing it at 022 makes the expected modes independent
  // of the environment, and the destructor puts the old one back even when an ASSERT leaves the
  // test early.
  struct UmaskGuard {
    mode_t old = ::umask(022);
    ~UmaskGuard() { ::umask(old); }
  } umaskGuard;
  auto modeOf = [](const std::string& path) -> mode_t {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits that stat also reports, leaving the permission, setuid,
    // setgid and sticky bits to compare.
    return st.st_mode & 07777;
  };

  const std::string fresh = dir_.file("fresh.db");
  auto db = open("fresh.db");
  // The write brings the -wal and -shm files into being, and they last as long as a connection is
  // open. That is why the modes are read before the pool is closed.
  ASSERT_TRUE(db->exec(ctx_, "CREATE TABLE t(x); INSERT INTO t VALUES(1)"));
  for (const std::string& path : {fresh, fresh + "-wal", fresh + "-shm"}) {
    EXPECT_EQ(modeOf(path), 0600u) << path;
  }
  ASSERT_TRUE(db->close());

  // A database the user made readable stays as it is, and so do its new -wal and -shm files.
  const std::string shared = dir_.file("shared.db");
  // With the umask at 022 the requested 0644 comes out unchanged. O_EXCL makes the call fail if
  // the file is there already, and SQLite takes an empty file as an empty database.
  int fd = ::open(shared.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto other = open("shared.db");
  ASSERT_TRUE(other->exec(ctx_, "CREATE TABLE t(x); INSERT INTO t VALUES(1)"));
  // SQLite gives the side files the mode of the main file, so both follow the 0644 of shared.db
  // even though the pool makes new databases 0600.
  for (const std::string& path : {shared, shared + "-wal", shared + "-shm"}) {
    EXPECT_EQ(modeOf(path), 0644u) << path;
  }
}

TEST_F(DBSQLite, ExecScriptsArgumentsAndResults) {
  auto r =
      db_->exec(ctx_, "INSERT INTO msgs(body) VALUES('a'); INSERT INTO msgs(body) VALUES('b');\n-- done\n");
  ASSERT_TRUE(r) << r.error().text();
  // The two inserts get ids 1 and 2, and a script reports the id of its last insert. The trailing
  // comment is not a statement and must not cause an error.
  EXPECT_EQ(r->lastInsertID, 2);

  r = db_->exec(ctx_, "INSERT INTO msgs(body) VALUES(?)", dbArgs("c"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->lastInsertID, 3);
  EXPECT_EQ(r->rowsAffected, 1);
  // std::nullopt binds as NULL. Ids 1 and 2 match the condition, so two rows change and id 3 keeps
  // its body.
  r = db_->exec(ctx_, "UPDATE msgs SET body = ? WHERE id <= ?", dbArgs(std::nullopt, 2));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rowsAffected, 2);
  // SQLite's own change counter keeps the number from the last writing statement, here the 2 of
  // the UPDATE. A text without any statement must report 0 and not that leftover.
  EXPECT_EQ(db_->exec(ctx_, "  ;  ")->rowsAffected, 0);

  struct Bad {
    std::string sql;
    DBArgs args;
    std::string text;
    // An extended code holds the primary code in its low byte: 1555 is 6 * 256 + 19 and 1299 is 5
    // * 256 + 19, both constraint failures with primary code 19.
    int code;  // extended SQLite code, 0 for the pool's own refusals
  };
  // This row makes the first case below a duplicate key. The third case likewise relies on msgs
  // already having a body column.
  ASSERT_TRUE(db_->exec(ctx_, "INSERT INTO settings VALUES('k', 'v')"));
  const std::vector<Bad> bad = {
      {"INSERT INTO settings VALUES('k', 'w')", {}, "UNIQUE constraint failed: settings.key", 1555},
      {"INSERT INTO settings VALUES(?, NULL)", dbArgs("n"), "NOT NULL constraint failed: settings.value",
       1299},
      {"ALTER TABLE msgs ADD COLUMN body TEXT", {}, "duplicate column name: body", 1},
      {"SELEC 1", {}, "near \"SELEC\": syntax error", 1},
      {"INSERT INTO msgs(body) VALUES(?); SELECT 1", dbArgs("x"),
       "parameterized multi-statement SQL is not supported", 0},
      {"INSERT INTO msgs(body) VALUES(?)", {}, "sql: expected 1 arguments, got 0", 0},
      {"SELECT 1; SELECT ?", {}, "sql: expected 1 arguments, got 0", 0},
  };
  for (const auto& b : bad) {
    auto res = db_->exec(ctx_, b.sql, b.args);
    ASSERT_FALSE(res) << b.sql;
    EXPECT_EQ(res.error().text(), b.text) << b.sql;
    // errorAs gives null when the error carries no SQLite detail, as with the pool's own refusals.
    // Those compare as 0.
    const auto* d = errorAs<DBErrorDetail>(res.error());
    EXPECT_EQ(d ? d->sqliteCode : 0, b.code) << b.sql;
  }
  // The three rows are a, b and c from above; setting two bodies to NULL did not remove them, and
  // count(*) counts them. One of the refused texts is an insert followed by a second statement, so
  // the refusal has to come before the first part runs.
  EXPECT_EQ(count(), 3);  // nothing of the refused statements ran

  // query refuses a second statement where exec would accept a script. The count afterwards shows
  // that the DELETE did not run.
  auto rows = db_->query(ctx_, "SELECT 1; DELETE FROM msgs");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().text(), "sql: query text holds more than one statement");
  EXPECT_EQ(count(), 3);
}

TEST_F(DBSQLite, RowsHoldTheirConnectionUntilClosed) {
  // The declarations cover the cases for type names: a type in lower case, a column with no type
  // at all and, in the query, a computed column.
  ASSERT_TRUE(db_->exec(ctx_, "CREATE TABLE typed(a INTEGER, b text, c, d DATETIME)"));
  ASSERT_TRUE(db_->exec(
      ctx_, "INSERT INTO typed VALUES(1, 'x', X'00ff', '2026-01-02 03:04:05'), (2, NULL, 2.5, NULL)"));

  auto rows = db_->query(ctx_, "SELECT a, b, c, d, a + 1 AS e FROM typed ORDER BY a").value();
  // The pool has opened one connection so far and these rows are using it, so none is idle.
  EXPECT_EQ(db_->stats().idle, 0);
  ASSERT_EQ(rows.columnCount(), 5u);
  std::vector<std::string> names, types;
  for (size_t i = 0; i < rows.columnCount(); ++i) {
    names.push_back(rows.columnName(i));
    types.push_back(rows.columnTypeName(i));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // Declared types come back in upper case, so text reads as TEXT. The untyped column c and the
  // expression e have no declared type and give an empty string.
  EXPECT_EQ(types, (std::vector<std::string>{"INTEGER", "TEXT", "", "DATETIME", ""}));

  // A second query meanwhile needs a second connection.
  auto other = db_->query(ctx_, "SELECT 1").value();
  EXPECT_EQ(db_->stats().open, 2);
  ASSERT_TRUE(other.close());

  ASSERT_TRUE(rows.next());
  EXPECT_EQ(rows.value(0), DBValue(std::int64_t{1}));
  // The blob starts with a zero byte, so it would come back empty if it were handled as a C string
  // anywhere on the way.
  EXPECT_EQ(rows.value(2), DBValue(DBBlob{{0x00, 0xff}}));
  ASSERT_TRUE(rows.next());
  EXPECT_EQ(rows.value(1), DBValue(std::monostate{}));
  EXPECT_EQ(rows.value(2), DBValue(2.5));
  EXPECT_FALSE(rows.next());
  // Running out of rows is not an error. Callers tell the end from a failure by looking at err()
  // after next() returns false.
  EXPECT_TRUE(rows.err());
  // The end of the rows gave the connection back; closing again is harmless.
  EXPECT_EQ(db_->stats().idle, 2);
  EXPECT_TRUE(rows.close());
  // The column names stay readable after the rows have closed and their connection has gone back.
  EXPECT_EQ(rows.columnName(3), "d");

  std::int64_t n = 0;
  // A missing row is reported as errNoRows, and the idle count below shows that this failure path
  // returns its connection as well.
  Status none = db_->queryRow(ctx_, "SELECT id FROM msgs WHERE id = ?", dbArgs(99), n);
  ASSERT_FALSE(none);
  EXPECT_TRUE(errorIs(none.error(), errNoRows()));
  EXPECT_EQ(db_->stats().idle, 2);
}

TEST_F(DBSQLite, TheConnectionThatWroteLastIsHandedOutFirst) {
  // A temporary table marks the connection it lives on.
  const auto marked = [&] {
    // Temporary tables are visible to the connection that created them and to no other. The count
    // is therefore 1 when the pool hands out the marked connection and 0 otherwise.
    std::int64_t n = -1;
    EXPECT_TRUE(db_->queryRow(ctx_, "SELECT count(*) FROM temp.sqlite_master WHERE name = 'mark'", {}, n));
    return n == 1;
  };
  // These rows occupy the connection from SetUp, so the CREATE TEMP TABLE must open a second one.
  // That second connection carries the mark and also makes the insert.
  auto held = db_->query(ctx_, "SELECT id FROM msgs").value();
  ASSERT_TRUE(db_->exec(ctx_, "CREATE TEMP TABLE mark(a)"));
  ASSERT_TRUE(db_->exec(ctx_, "INSERT INTO msgs(body) VALUES('a')"));
  ASSERT_TRUE(held.close());  // the connection that read before the insert comes back last
  // If the pool handed out the connection returned last, this would get the one that held the
  // rows, which has no mark.
  EXPECT_TRUE(marked());

  // Once that one has written since, it is the one handed out.
  held = db_->query(ctx_, "SELECT id FROM msgs").value();
  // The query above took the marked connection, so this transaction gets the unmarked one. It
  // commits after the marked one has come back, which makes the unmarked one the last writer.
  auto writing = db_->begin(ctx_).value();
  ASSERT_TRUE(held.close());
  ASSERT_TRUE(writing.exec(ctx_, "INSERT INTO msgs(body) VALUES('b')"));
  ASSERT_TRUE(writing.commit());
  EXPECT_FALSE(marked());
}

TEST_F(DBSQLite, StatementCacheSurvivesChurnWhileStatementsAreInUse) {
  ASSERT_TRUE(db_->exec(ctx_, "INSERT INTO msgs(body) VALUES('a'), ('b'), ('c')"));
  // One transaction keeps everything on one connection: the open rows' statement must outlive a
  // cache full of other texts, and a second use of the same text while the first is open needs
  // a statement of its own.
  auto tx = db_->begin(ctx_).value();
  const std::string sql = "SELECT body FROM msgs ORDER BY id";
  auto first = tx.query(ctx_, sql).value();
  ASSERT_TRUE(first.next());
  for (int i = 0; i < 200; ++i) {
    std::int64_t v = 0;
    // Over 200 rounds there are 150 different texts; rounds 150 to 199 repeat the texts for 0 to
    // 49. Comparing the value each time would show a cached statement being used for the wrong
    // text.
    ASSERT_TRUE(tx.queryRow(ctx_, fmt::format("SELECT {}", i % 150), {}, v));
    ASSERT_EQ(v, i % 150);
  }
  auto second = tx.query(ctx_, sql).value();
  std::string a, b;
  std::vector<std::string> seen;
  while (second.next()) {
    // Both row sets stand on the same row here, because first was advanced once before the loop
    // and again at the end of every round. With one shared statement, stepping second would move
    // first along and the pairs would no longer match.
    ASSERT_TRUE(first.scan(a));
    ASSERT_TRUE(second.scan(b));
    seen.push_back(a + b);
    (void)first.next();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"aa", "bb", "cc"}));
  ASSERT_TRUE(first.close());
  ASSERT_TRUE(tx.commit());
}

TEST_F(DBSQLite, AKeptStatementSeesTheColumnsItsTableGainedSince) {
  // One transaction keeps everything on one connection, so the second query takes the statement
  // the first one kept.
  auto tx = db_->begin(ctx_).value();
  // The row is written before the column exists, so its note can come from the column's default
  // alone.
  ASSERT_TRUE(tx.exec(ctx_, "INSERT INTO settings(key, value) VALUES('k','v')"));
  const std::string sql = "SELECT * FROM settings";
  auto names = [](const DBRows& rows) {
    std::vector<std::string> out;
    for (size_t i = 0; i < rows.columnCount(); ++i) out.push_back(rows.columnName(i));
    return out;
  };
  {
    auto rows = tx.query(ctx_, sql).value();
    EXPECT_EQ(names(rows), (std::vector<std::string>{"key", "value"}));
    // The rows are closed before the table changes, so their statement is free to be taken again
    // by the next query with the same text.
    ASSERT_TRUE(rows.close());
  }
  ASSERT_TRUE(tx.exec(ctx_, "ALTER TABLE settings ADD COLUMN note TEXT DEFAULT 'n'"));
  // SQLite recompiles a prepared statement at its first step after a schema change. Column names
  // read from a kept statement before that step would still be the old two.
  auto rows = tx.query(ctx_, sql).value();
  EXPECT_EQ(names(rows), (std::vector<std::string>{"key", "value", "note"}));
  ASSERT_TRUE(rows.next());
  std::string key, value, note;
  ASSERT_TRUE(rows.scan(key, value, note));
  // The value note is the default 'n', so the row reads k, v, n. The scan into three targets also
  // needs the new column count, not just the new names.
  EXPECT_EQ(key + value + note, "kvn");
  ASSERT_TRUE(rows.close());
  ASSERT_TRUE(tx.commit());
}

TEST_F(DBSQLite, TransactionsEndOnceWhateverHappens) {
  {
    auto tx = db_->begin(ctx_).value();
    ASSERT_TRUE(gate().held());
    // Statements of the transaction run under its hold.
    ASSERT_TRUE(tx.exec(ctx_, "INSERT INTO msgs(body) VALUES('kept')"));
    std::int64_t inside = 0;
    ASSERT_TRUE(tx.queryRow(ctx_, "SELECT count(*) FROM msgs", {}, inside));
    EXPECT_EQ(inside, 1);
    // The count runs on a second connection. In WAL mode a reader works from the last committed
    // state, so it neither waits for the transaction nor sees its insert.
    EXPECT_EQ(count(), 0);  // a reader outside sees nothing yet
    auto open = tx.query(ctx_, "SELECT id FROM msgs").value();
    ASSERT_TRUE(tx.commit());
    EXPECT_FALSE(gate().held());
    // Rows still open at the commit end with it.
    EXPECT_FALSE(open.next());
    // The open rows report that the transaction is over instead of looking like a result that
    // simply ended. A caller that checks err() can tell the two apart.
    EXPECT_TRUE(failsWith(open.err(), errTxDone()));
    EXPECT_TRUE(failsWith(tx.commit(), errTxDone()));
    EXPECT_TRUE(failsWith(tx.rollback(), errTxDone()));
    // Even a harmless SELECT is refused once the transaction has ended. Its connection is back in
    // the pool by then and may be serving someone else.
    EXPECT_TRUE(failsWith(tx.exec(ctx_, "SELECT 1"), errTxDone()));
  }
  {
    auto tx = db_->begin(ctx_, {.readOnly = true}).value();
    EXPECT_TRUE(gate().held());  // read-only transactions take the gate too
    // On SQLite the readOnly option does not stop a write inside the transaction. The insert
    // succeeds and is undone by the rollback.
    ASSERT_TRUE(tx.exec(ctx_, "INSERT INTO msgs(body) VALUES('undone')"));
    ASSERT_TRUE(tx.rollback());
    EXPECT_FALSE(gate().held());
  }
  {
    auto tx = db_->begin(ctx_).value();
    ASSERT_TRUE(tx.exec(ctx_, "INSERT INTO msgs(body) VALUES('dropped')"));
  }  // the destructor rolls back
  EXPECT_FALSE(gate().held());
  // The one row is 'kept'. 'undone' went with the explicit rollback and 'dropped' with the
  // destructor.
  EXPECT_EQ(count(), 1);
  // When no work is running, every open connection must be idle. A difference would mean that one
  // of the endings above had kept its connection.
  EXPECT_EQ(db_->stats().open, db_->stats().idle);
}

// A pool whose gate counts flushes instead of making them, and can hold one back.
class DBGroupFlush : public DBSQLite {
 protected:
  // counted_ is a second pool on the file that db_ opened, with a gate of its own. Tests write
  // through counted_ and check through count(), which reads over db_ and so sees what is truly
  // committed.
  void SetUp() override {
    DBSQLite::SetUp();
    const std::string path = resolveDatabasePath(dir_.file("t.db"));
    gate_ = std::make_shared<WriterGate>(path, [this]() -> Status {
      std::unique_lock lk(mu_);
      // The start is counted and announced before the wait on held_, so a test can see that a
      // flush is under way while it is being held back. The wait releases mu_, which lets hold()
      // and started() in meanwhile.
      ++started_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !held_; });
      // Nothing here clears failNext_, so once it is set every later flush fails too.
      return failNext_ ? fail("flush failed") : Status{};
    });
    // The limits are maxOpen 0 and maxIdle 16. A maxOpen of 0 does not mean that no connection may
    // be opened, since the tests use several at once.
    counted_ = Database::open(std::make_unique<DBConnector>(sqliteDriverConnector(path), gate_, nullptr,
                                                            DBPoolLimits{0, 16}));
  }
  void hold(bool on) {
    std::lock_guard lk(mu_);
    held_ = on;
    // Waking the waiters matters when held_ turns false; a flush held back in the gate's function
    // would otherwise sleep on.
    cv_.notify_all();
  }
  int started() {
    std::lock_guard lk(mu_);
    return started_;
  }

  std::shared_ptr<WriterGate> gate_;
  std::shared_ptr<Database> counted_;
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  bool held_ = false;
  bool failNext_ = false;
};

TEST_F(DBGroupFlush, OnlyFlushedWritesWaitForAFlush) {
  // Commits are written without a flush of their own (NORMAL); durability is the group flush's.
  std::int64_t level = -1;
  ASSERT_TRUE(counted_->queryRow(ctx_, "PRAGMA synchronous", {}, level));
  EXPECT_EQ(level, 1);

  using Work = std::function<Status(Database&)>;
  // The helpers return functions that capture their arguments by value, since the functions run
  // later from the table, after the helper calls have returned. Each run uses a fresh Context that
  // nothing cancels.
  auto exec = [](std::string sql, DBDurability d = DBDurability::kFlushed) -> Work {
    return [sql, d](Database& db) -> Status {
      TRY(db.exec(Context(), sql, {}, d));
      return {};
    };
  };
  auto tx = [](DBDurability d, bool commit) -> Work {
    return [d, commit](Database& db) -> Status {
      DBTx t = TRY(db.begin(Context(), {.durability = d}));
      TRY(t.exec(Context(), "INSERT INTO msgs(body) VALUES('tx')"));
      // A rolled back transaction leaves nothing to make durable, so its case expects no flush
      // although it asked for kFlushed.
      return commit ? t.commit() : t.rollback();
    };
  };
  auto query = [](std::string sql) -> Work {
    return [sql](Database& db) -> Status {
      DBRows rows = TRY(db.query(Context(), sql));
      // The rows are read to the end because a writing query keeps the gate, and its connection,
      // until its rows are finished.
      while (rows.next()) {
      }
      return rows.err();
    };
  };
  const struct {
    const char* what;
    Work work;
    // This is how many flushes the work must cause. A script counts as one piece of work: two
    // committed inserts share one flush, and a script whose second statement fails still needs one
    // for the insert that was already committed.
    std::uint64_t flushes;
  } cases[] = {
      {"flushed insert", exec("INSERT INTO msgs(body) VALUES('a')"), 1},
      {"deferred insert", exec("INSERT INTO msgs(body) VALUES('b')", DBDurability::kDeferred), 0},
      {"script of two inserts", exec("INSERT INTO msgs(body) VALUES('c'); INSERT INTO msgs(body) VALUES('d')"), 1},
      {"failing script after a commit", exec("INSERT INTO msgs(body) VALUES('e'); INSERT INTO nowhere VALUES(1)"), 1},
      {"exec that writes nothing", exec("UPDATE msgs SET body = 'x' WHERE id < 0"), 0},
      {"flushed transaction", tx(DBDurability::kFlushed, true), 1},
      {"deferred transaction", tx(DBDurability::kDeferred, true), 0},
      {"rolled back transaction", tx(DBDurability::kFlushed, false), 0},
      {"writing query", query("INSERT INTO msgs(body) VALUES('f') RETURNING id"), 1},
      {"reading query", query("SELECT body FROM msgs"), 0},
  };
  for (const auto& c : cases) {
    const std::uint64_t before = gate_->flushes();
    Status st = c.work(*counted_);
    // The status is only printed and not asserted, since the script that writes to a missing table
    // is meant to fail. What counts is the difference in flushes, which keeps the cases
    // independent of each other.
    EXPECT_EQ(gate_->flushes() - before, c.flushes) << c.what << (st ? "" : ": " + st.error().text());
  }

  // Work asking for nothing follows the pool's durability.
  counted_->setDefaultDurability(DBDurability::kDeferred);
  const std::uint64_t before = gate_->flushes();
  ASSERT_TRUE(counted_->exec(ctx_, "INSERT INTO msgs(body) VALUES('g')"));
  EXPECT_EQ(gate_->flushes(), before);
  counted_->setDefaultDurability(DBDurability::kFlushed);
  ASSERT_TRUE(counted_->exec(ctx_, "INSERT INTO msgs(body) VALUES('h')"));
  EXPECT_EQ(gate_->flushes(), before + 1);
}

TEST_F(DBGroupFlush, AFlushedCommitReturnsAfterItsFlushWithTheGateFreeMeanwhile) {
  hold(true);
  std::optional<Result<DBExecResult>> first;
  std::thread writer([&] { first = counted_->exec(Context(), "INSERT INTO msgs(body) VALUES('first')"); });
  // A started flush means that the commit has already been made, so the count below needs no
  // waiting of its own.
  ASSERT_TRUE(eventually([&] { return started() == 1; }));
  // The read goes through db_, the other pool. The writer's row is visible there while the writer
  // itself is still waiting for durability.
  EXPECT_EQ(count(), 1) << "committed and seen before its flush ends";
  EXPECT_FALSE(first.has_value());
  // Other writers commit while the flush runs; the flushed one waits for the next flush.
  ASSERT_TRUE(counted_->exec(ctx_, "INSERT INTO msgs(body) VALUES('deferred')", {}, DBDurability::kDeferred));
  std::optional<Status> second;
  std::thread other([&] {
    DBTx tx = counted_->begin(Context()).value();
    ASSERT_TRUE(tx.exec(Context(), "INSERT INTO msgs(body) VALUES('second')"));
    second = tx.commit();
  });
  // The two waiters are the writer whose flush is being held back and the transaction that
  // committed after that flush had started. Both have left the gate, as the next check shows.
  ASSERT_TRUE(eventually([&] { return gate_->flushWaiting() == 2; }));
  EXPECT_FALSE(gate_->held());
  // The rows are 'first', 'deferred' and 'second', all committed while not one flush has finished.
  EXPECT_EQ(count(), 3);

  hold(false);
  writer.join();
  other.join();
  ASSERT_TRUE(*first) << first->error().text();
  ASSERT_TRUE(*second) << second->error().text();
  // The commit of 'second' came after the first flush had begun, so that flush cannot vouch for it
  // and a second one is needed. The deferred insert adds none of its own.
  EXPECT_EQ(started(), 2);

  // A failed flush is the writer's failure, though its row is committed.
  {
    // The gate's flush function reads failNext_ under mu_ and may run on another thread, so the
    // flag is set under the same lock.
    std::lock_guard lk(mu_);
    failNext_ = true;
  }
  auto failed = counted_->exec(ctx_, "INSERT INTO msgs(body) VALUES('unflushed')");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "flush failed");
  // The row stays although exec reported a failure. A caller that sees a flush error must not
  // assume that nothing was written, and repeating the insert would add the row twice.
  EXPECT_EQ(count(), 4);
}

TEST_F(DBSQLite, FlushedCommitsFlushTheLogOfTheFile) {
  const std::uint64_t before = gate().flushes();
  ASSERT_TRUE(db_->exec(ctx_, "INSERT INTO msgs(body) VALUES('on disk')"));
  EXPECT_EQ(gate().flushes(), before + 1);
  // Without a log (its last connection checkpointed and removed it) there is nothing to fail on.
  WriterGate unopened(dir_.file("never.db"));
  // The gate here belongs to a path that no connection has opened, so there is no log file.
  // Waiting for a commit noted on it must succeed.
  EXPECT_TRUE(unopened.awaitFlush(unopened.noteCommit()));
}

TEST_F(DBSQLite, EndedContextRollsTheTransactionBack) {
  auto [txCtx, cancel] = withCancel(ctx_);
  auto tx = db_->begin(txCtx).value();
  // The statement gets ctx_, which is not cancelled. That shows that the context given to begin
  // governs the transaction, whatever its statements were passed.
  ASSERT_TRUE(tx.exec(ctx_, "INSERT INTO msgs(body) VALUES('lost')"));
  cancel();
  // Rolled back without any further call, so other writers get the gate.
  ASSERT_TRUE(eventually([&] { return !gate().held(); }));
  // The error names the cancellation and not just a finished transaction, so the caller learns why
  // its work was lost.
  EXPECT_TRUE(failsWith(tx.exec(ctx_, "INSERT INTO msgs(body) VALUES('x')"), errCanceled()));
  EXPECT_TRUE(failsWith(tx.commit(), errCanceled()));
  EXPECT_EQ(count(), 0);
  // A new write succeeds, so the automatic rollback has returned both the gate and the file's
  // write lock.
  ASSERT_TRUE(db_->exec(ctx_, "INSERT INTO msgs(body) VALUES('after')"));
}

TEST_F(DBSQLite, LongStatementsEndWithTheirContext) {
  // Counting to a billion takes SQLite far longer than the 100 ms after which the contexts end, so
  // the statement is in full swing when it is interrupted.
  const std::string countUp =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000) "
      "SELECT count(*) FROM c";
  struct Case {
    const char* name;
    bool viaExec;
    bool byDeadline;
  };
  for (const Case& c : {Case{"query by deadline", false, true}, Case{"exec by cancel", true, false}}) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.byDeadline ? withTimeout(ctx_, 100ms) : withCancel(ctx_);
    std::thread canceller;
    if (!c.byDeadline)
      canceller = std::thread([&, cancel = cancel] {
        std::this_thread::sleep_for(100ms);  // let the statement get going; the wait is not a sync
        cancel();
      });
    const auto start = std::chrono::steady_clock::now();
    Status st;
    if (c.viaExec) {
      auto r = db_->exec(ctx, countUp);
      if (!r) st = fail(r.error());
    } else {
      std::int64_t n = 0;
      st = db_->queryRow(ctx, countUp, {}, n);
    }
    // The join has to come before the assertions. A failing ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the process.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(errorIs(st.error(), c.byDeadline ? errDeadlineExceeded() : errCanceled()))
        << st.error().text();
    // The bound is generous for slow machines and still far below the time the full count would
    // need. It shows that the statement was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(gate().held());
    // The interrupted connection serves the next statement normally.
    EXPECT_EQ(count(), 0);
  }
}

// ---- The writer gate ----

TEST_F(DBSQLite, PoolsOfOneFileShareTheGate) {
  // The working directory belongs to the whole process, so it is restored before anything else can
  // depend on it. Both relative paths must have been resolved against sub while it was current.
  const auto oldCwd = std::filesystem::current_path();
  std::filesystem::create_directories(dir_.file("sub"));
  std::filesystem::current_path(dir_.file("sub"));
  auto relative = openSQLiteDatabase("../t.db").value();
  // Seen from sub, this path goes up to the test directory, into sub and up again, and so ends at
  // the same t.db.
  auto dotted = openSQLiteDatabase("./../sub/../t.db").value();
  std::filesystem::current_path(oldCwd);
  std::filesystem::create_symlink(dir_.file("t.db"), dir_.file("link.db"));
  auto linked = open("link.db");

  // The addresses are compared, so it must be one gate object and not merely equal ones. Separate
  // gates would let writers of the same file run into SQLite's lock.
  EXPECT_EQ(relative->connector().gate(), &gate());
  EXPECT_EQ(dotted->connector().gate(), &gate());
  EXPECT_EQ(linked->connector().gate(), &gate());

  auto tx = db_->begin(ctx_).value();
  // The inserts need another thread because a write from the thread that holds the transaction is
  // refused at once instead of waiting.
  std::thread other([&] {
    for (auto* db : {relative.get(), dotted.get(), linked.get()}) {
      auto [ctx, cancel] = withTimeout(ctx_, 30ms);
      auto r = db->exec(ctx, "INSERT INTO msgs(body) VALUES('blocked')");
      ASSERT_FALSE(r);
      EXPECT_TRUE(errorIs(r.error(), errDeadlineExceeded()));
    }
  });
  other.join();
  ASSERT_TRUE(tx.commit());
  // The transaction wrote nothing and the three inserts gave up at the gate, so the table is
  // empty.
  EXPECT_EQ(count(*linked), 0);
}

TEST_F(DBSQLite, WriteWaitsForAnotherThreadsTransaction) {
  std::atomic<bool> began{false}, release{false}, committing{false};
  std::thread holder([&] {
    auto tx = db_->begin(ctx_).value();
    ASSERT_TRUE(tx.exec(ctx_, "INSERT INTO msgs(body) VALUES('tx')"));
    // The flag is set after the insert, so the main thread goes on when the transaction holds both
    // the gate and an uncommitted row.
    began = true;
    while (!release) std::this_thread::sleep_for(1ms);
    // This is set before the commit, so a writer that the commit lets in must read true. A writer
    // that slipped through earlier would read false.
    committing = true;
    ASSERT_TRUE(tx.commit());
  });
  ASSERT_TRUE(eventually([&] { return began.load(); }));

  // A short context gives up with its error, and its statement never runs.
  auto [shortCtx, cancel] = withTimeout(ctx_, 50ms);
  auto r = db_->exec(shortCtx, "INSERT INTO msgs(body) VALUES('timed out')");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errorIs(r.error(), errDeadlineExceeded()));

  // A patient writer gets in right after the commit.
  std::atomic<bool> afterCommit{false};
  std::thread writer([&] {
    auto w = db_->exec(ctx_, "INSERT INTO msgs(body) VALUES('waited')");
    ASSERT_TRUE(w) << w.error().text();
    afterCommit = committing.load();
  });
  // Waiting until the writer is queued ensures that the release below really passes the gate on.
  // Otherwise the holder might finish before the writer had even started.
  ASSERT_TRUE(eventually([&] { return gate().waiting() == 1; }));
  // Read-only queries pass meanwhile.
  EXPECT_EQ(count(), 0);
  release = true;
  holder.join();
  writer.join();
  EXPECT_TRUE(afterCommit);
  std::int64_t timedOut = -1;
  ASSERT_TRUE(db_->queryRow(ctx_, "SELECT count(*) FROM msgs WHERE body = 'timed out'", {}, timedOut));
  EXPECT_EQ(timedOut, 0);
  // The rows are 'tx' and 'waited'. The query before this shows that the insert with the short
  // context did not run late, after its caller had given up.
  EXPECT_EQ(count(), 2);
}

TEST_F(DBSQLite, WritingQueryHoldsTheGateUntilItsRowsClose) {
  // SQLite makes all changes of such a statement before it returns the first RETURNING row. Both
  // rows are therefore inserted although the test reads one and then closes.
  auto rows = db_->query(ctx_, "INSERT INTO msgs(body) VALUES('a'), ('b') RETURNING id").value();
  EXPECT_TRUE(gate().held());
  ASSERT_TRUE(rows.next());
  EXPECT_TRUE(gate().held());
  std::thread other([&] {
    // The write is tried from a second thread because on this one it would fail at once as a
    // self-deadlock, and the test is after the wait.
    auto [ctx, cancel] = withTimeout(ctx_, 30ms);
    auto r = db_->exec(ctx, "INSERT INTO msgs(body) VALUES('c')");
    ASSERT_FALSE(r);
    EXPECT_TRUE(errorIs(r.error(), errDeadlineExceeded()));
    // A read passes the held gate.
    auto rd = db_->query(ctx_, "SELECT id FROM msgs");
    EXPECT_TRUE(rd) << rd.error().text();
  });
  other.join();
  ASSERT_TRUE(rows.close());
  EXPECT_FALSE(gate().held());
  EXPECT_EQ(count(), 2);
}

TEST_F(DBSQLite, WhatTakesTheGate) {
  // This transaction keeps the gate for the whole test. A statement that needs the gate therefore
  // runs into its 30 ms deadline, and one that does not need it succeeds.
  auto tx = db_->begin(ctx_).value();
  struct Case {
    const char* sql;
    bool viaExec;
    bool waits;
  };
  const std::vector<Case> cases = {
      {"SELECT 1", true, true},  // exec takes the gate whatever the text
      {"SELECT 1", false, false},
      {"EXPLAIN SELECT 1", false, false},
      {"PRAGMA user_version", false, false},
      {"-- nothing", false, false},
      {"WITH x AS (SELECT 1) SELECT * FROM x", false, false},
      {"PRAGMA user_version = 1", false, true},
      {"WITH x AS (SELECT 1) INSERT INTO msgs(body) SELECT 'w' FROM x", false, true},
  };
  std::thread other([&] {
    for (const auto& c : cases) {
      auto [ctx, cancel] = withTimeout(ctx_, 30ms);
      Status st;
      if (c.viaExec) {
        auto r = db_->exec(ctx, c.sql);
        if (!r) st = fail(r.error());
      } else {
        auto r = db_->query(ctx, c.sql);
        if (!r) st = fail(r.error());
      }
      if (c.waits) {
        EXPECT_TRUE(!st && errorIs(st.error(), errDeadlineExceeded())) << c.sql;
      } else {
        EXPECT_TRUE(st) << c.sql << ": " << st.error().text();
      }
    }
  });
  other.join();
  ASSERT_TRUE(tx.rollback());
}

TEST_F(DBSQLite, WriteFromTheHoldingThreadFailsAtOnce) {
  auto tx = db_->begin(ctx_).value();
  // With 10 seconds to go, a call that waited at the gate would use them up. Failing within one
  // second shows that the conflict was recognised and not timed out.
  auto [ctx, cancel] = withTimeout(ctx_, 10s);
  const auto start = std::chrono::steady_clock::now();
  auto r = db_->exec(ctx, "INSERT INTO msgs(body) VALUES('deadlock')");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "database write through the pool while this thread holds an open transaction on the same "
            "file; write through the transaction");
  // A writing query is refused in the same way as an exec, since it would wait for a gate that its
  // own thread cannot release while it waits.
  auto q = db_->query(ctx, "INSERT INTO msgs(body) VALUES('deadlock') RETURNING id");
  ASSERT_FALSE(q);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(count(), 0);  // reads through the pool are fine
  ASSERT_TRUE(tx.exec(ctx, "INSERT INTO msgs(body) VALUES('right way')"));
  ASSERT_TRUE(tx.commit());

  // Open rows of a writing query hold the gate just as a transaction does, so a write from their
  // thread is refused too, with a message that names the rows as the cause.
  auto rows = db_->query(ctx_, "INSERT INTO msgs(body) VALUES('r') RETURNING id").value();
  auto w = db_->exec(ctx, "INSERT INTO msgs(body) VALUES('x')");
  ASSERT_FALSE(w);
  EXPECT_TRUE(contains(w.error().text(), "open rows of a writing query")) << w.error().text();
  ASSERT_TRUE(rows.close());
  // The rows are 'right way', written through the transaction, and 'r' from the writing query. The
  // refused inserts left nothing behind.
  EXPECT_EQ(count(), 2);
}

TEST_F(DBSQLite, FailedCommitStillReleasesTheGate) {
  ASSERT_TRUE(db_->exec(ctx_,
                        "PRAGMA foreign_keys = ON;"
                        "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
                        "CREATE TABLE child(id INTEGER PRIMARY KEY, "
                        "  parent INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"));
  // The foreign_keys setting belongs to a connection. Had the pool opened a second one, the
  // transaction might run without the check and the commit would succeed.
  ASSERT_EQ(db_->stats().open, 1);  // the transaction below gets this connection, foreign keys on
  auto tx = db_->begin(ctx_).value();
  // No parent 42 exists, but the constraint is deferred, so the insert passes and the failure
  // comes at the commit.
  ASSERT_TRUE(tx.exec(ctx_, "INSERT INTO child VALUES(1, 42)"));
  Status st = tx.commit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "FOREIGN KEY constraint failed");
  // After a commit that fails like this, SQLite leaves the transaction open. The pool has to roll
  // it back itself before it gives up the gate and the connection.
  EXPECT_FALSE(gate().held());
  EXPECT_TRUE(failsWith(tx.commit(), errTxDone()));
  EXPECT_EQ(db_->stats().idle, 1);  // the connection came back out of the transaction, reusable

  // The file's write lock went too: a write through another pool needs no busy wait.
  auto other = open("t.db");
  // Two seconds is less than the 5 second busy timeout. A write lock left behind by the failed
  // commit would show up here as a failure and not just as a slow write.
  auto [ctx, cancel] = withTimeout(ctx_, 2s);
  ASSERT_TRUE(other->exec(ctx, "INSERT INTO msgs(body) VALUES('next')"));
  EXPECT_EQ(count(*other, "child"), 0);
}

// Files unwritable for a moment. A connection opened meanwhile comes up read-only and refuses
// writes; once the files are writable again the same pool writes, without being reopened. The
// -shm file stays writable: a write into the shared-memory map of an immutable file ends the
// process with SIGBUS, and a mode change does not reach a map that is open already.
TEST_F(DBSQLite, WritesRecoverOnceTheFilesAreWritableAgain) {
  ASSERT_TRUE(db_->exec(ctx_, "INSERT INTO msgs(body) VALUES('before')"));
  const std::string path = dir_.file("t.db");
  std::string why;
  auto frozen = testing::UnwritableFiles::make({dir_.path(), path, path + "-wal"}, &why);
  // Where the files cannot be made unwritable the test is skipped and the reason given, since the
  // rest would prove nothing.
  if (!frozen) GTEST_SKIP() << why;

  {
    // Readers hold the pool's connection and two new ones; reading goes on.
    std::vector<DBRows> readers;
    // Keeping the three open row sets in the vector is what keeps their connections busy. The
    // first set takes the connection that exists, and the other two have new ones opened against
    // the frozen files.
    for (int i = 0; i < 3; ++i) {
      auto rows = db_->query(ctx_, "SELECT body FROM msgs");
      ASSERT_TRUE(rows) << rows.error().text();
      ASSERT_TRUE(rows->next());
      readers.push_back(std::move(*rows));
    }
    // So the write gets a new connection too, and fails with SQLite's own error.
    auto r = db_->exec(ctx_, "INSERT INTO msgs(body) VALUES('during')");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "attempt to write a readonly database");
  }
  // The readers ended with the block, so their connections are back in the pool, including those
  // opened while the files were unwritable.
  EXPECT_EQ(count(), 1);

  frozen->restore();
  // The write is retried for up to a second at 10 ms intervals. An attempt that fails inserts
  // nothing, so the count of 2 below means 'before' and exactly one 'after'.
  EXPECT_TRUE(eventually(
      [&] { return db_->exec(ctx_, "INSERT INTO msgs(body) VALUES('after')").has_value(); }, 1s, 10ms));
  EXPECT_EQ(count(), 2);
  // No connection that came up read-only is kept for later writes.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(db_->exec(ctx_, "INSERT INTO msgs(body) VALUES('later')")) << i;
}

// Installs a clock as the writer gate's for the scope.
class WriterGateClockScope {
 public:
  // The gate keeps a pointer to the clock, so the clock must outlive this object. Copying is ruled
  // out because a copy's destructor would take the clock away too early.
  explicit WriterGateClockScope(const Clock& clock) { setWriterGateClockForTesting(&clock); }
  // Passing null ends the use of the test's clock, so later tests do not read one that no longer
  // exists.
  ~WriterGateClockScope() { setWriterGateClockForTesting(nullptr); }
  WriterGateClockScope(const WriterGateClockScope&) = delete;
  WriterGateClockScope& operator=(const WriterGateClockScope&) = delete;
};

// A transaction holds the writer while a statement waits for it; the gate's clock moves on by
// `hold` meanwhile. Only a wait and a hold above a second are logged.
TEST_F(DBSQLite, SlowWaitsAndHoldsAreLogged) {
  struct Case {
    std::chrono::milliseconds hold;
    std::vector<std::string> want;  // the [db-write] lines, each by a part of its text
  };
  const std::vector<Case> cases = {
      {1100ms,
       {"[db-write] waited 1.1s for SQLite writer", "[db-write] SQLite transaction held writer for 1.1s"}},
      {1000ms, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hold.count());
    testing::LogCapture log;
    FakeClock clock;
    // The scope is declared after the clock and is therefore destroyed before it, so the gate does
    // not keep a pointer to a dead clock.
    WriterGateClockScope scope(clock);
    std::atomic<bool> began{false};
    std::thread holder([&] {
      auto tx = db_->begin(ctx_).value();
      began = true;
      // The clock may move only once the insert is queued. Then the wait and the hold both span
      // the whole advance; moved earlier, it would lengthen the hold alone.
      ASSERT_TRUE(eventually([&] { return gate().waiting() == 1; }));
      clock.advance(c.hold);
      ASSERT_TRUE(tx.commit());
    });
    ASSERT_TRUE(eventually([&] { return began.load(); }));
    ASSERT_TRUE(db_->exec(ctx_, "INSERT INTO msgs(body) VALUES('late')"));
    holder.join();

    // The two threads log in either order.
    const std::vector<std::string> lines = log.containing("[db-write] ");
    // The number of lines is compared as well, so an extra message fails the test. At exactly 1000
    // ms neither line may appear, because the limit has to be exceeded.
    EXPECT_EQ(lines.size(), c.want.size()) << join(lines, "\n");
    for (const std::string& w : c.want) EXPECT_EQ(log.containing(w).size(), 1u) << join(lines, "\n");
  }
}

// ---- Many writers at once ----

TEST_F(DBSQLite, StressWritersNeverSeeBusyAndLoseNothing) {
  constexpr int kThreads = 16;
  const auto until = std::chrono::steady_clock::now() + 3s;
  // These counters grow only after the pool has reported success. At the end they are held against
  // what the file really contains.
  std::atomic<std::int64_t> ackedMessages{0};
  std::atomic<int> cancellations{0}, transactions{0};
  std::mutex mu;
  std::vector<std::string> unexpected;
  std::set<std::string> ackedKeys;

  // An ended context is an expected outcome here and is just counted. Any other error, SQLite's
  // busy error among them, is kept for the final check, under the lock because all threads report
  // through this function.
  auto onError = [&](const Error& e) {
    if (errorIs(e, errCanceled()) || errorIs(e, errDeadlineExceeded())) {
      ++cancellations;
      return;
    }
    std::lock_guard lk(mu);
    unexpected.push_back(e.text());
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeding with the thread's number gives each thread the same sequence of random numbers in
      // every run, though how the threads interleave still varies.
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        // Each thread cycles through seven keys of its own. For thread 3 and round 9 the key is
        // k3-2. Coming back to a key makes the INSERT OR REPLACE overwrite earlier rows.
        const std::string key = fmt::format("k{}-{}", t, i % 7);
        switch (rng() % 4) {
          case 0: {  // a message on its own
            auto r = db_->exec(ctx_, "INSERT INTO msgs(body) VALUES(?)", dbArgs(fmt::format("m{}-{}", t, i)));
            if (r)
              ++ackedMessages;
            else
              onError(r.error());
            break;
          }
          case 1: {  // a setting, with a context that often ends while it waits
            // The timeout lies between 0 and 2999 microseconds, so some contexts have ended before
            // the call and others end at the gate or during the write.
            auto [ctx, cancel] = withTimeout(ctx_, std::chrono::microseconds(rng() % 3000));
            auto r =
                db_->exec(ctx, "INSERT OR REPLACE INTO settings(key, value) VALUES(?, ?)", dbArgs(key, i));
            if (r) {
              std::lock_guard lk(mu);
              ackedKeys.insert(key);
            } else {
              onError(r.error());
            }
            break;
          }
          case 2: {  // a transaction of a few messages and a setting
            auto tx = db_->begin(ctx_);
            if (!tx) {
              onError(tx.error());
              break;
            }
            Status st;
            const int n = 1 + static_cast<int>(rng() % 3);
            // The loop stops at the first failed insert. In that case the commit is skipped too,
            // and the transaction is rolled back when tx goes out of scope.
            for (int k = 0; k < n && st; ++k) {
              auto r = tx->exec(ctx_, "INSERT INTO msgs(body) VALUES(?)", dbArgs("tx"));
              if (!r) st = fail(r.error());
            }
            if (st) {
              auto r =
                  tx->exec(ctx_, "INSERT OR REPLACE INTO settings(key, value) VALUES(?, 'tx')", dbArgs(key));
              if (!r) st = fail(r.error());
            }
            if (st) st = tx->commit();
            if (st) {
              // The one to three messages are counted together, after the commit. Counting them
              // one by one would include inserts that a failed commit takes back.
              ackedMessages += n;
              ++transactions;
              std::lock_guard lk(mu);
              ackedKeys.insert(key);
            } else {
              onError(st.error());
            }
            break;
          }
          default: {  // a transaction whose context may end before it commits
            auto [ctx, cancel] = withTimeout(ctx_, std::chrono::microseconds(rng() % 4000));
            auto tx = db_->begin(ctx);
            if (!tx) {
              onError(tx.error());
              break;
            }
            Status st;
            auto r = tx->exec(ctx, "INSERT INTO msgs(body) VALUES('maybe')");
            if (!r) st = fail(r.error());
            // The context can end at any point up to here. Whatever the commit reports must agree
            // with the file: a row that is committed but reported as failed would upset the final
            // count.
            if (st) st = tx->commit();
            if (st)
              ++ackedMessages;
            else
              onError(st.error());
            break;
          }
        }
        // Now and then a plain read runs among the writers. It too must get through without a busy
        // error.
        if (i % 50 == 0) {
          std::int64_t n = 0;
          if (Status st = db_->queryRow(ctx_, "SELECT count(*) FROM msgs", {}, n); !st) onError(st.error());
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " errors, first: " << unexpected.front();
  // Equality catches errors in both directions. Fewer rows than acknowledged means a lost write,
  // and more means a write that took effect although its caller was told it had failed.
  EXPECT_EQ(count(), ackedMessages.load());
  for (const auto& key : ackedKeys) {
    std::int64_t n = 0;
    ASSERT_TRUE(db_->queryRow(ctx_, "SELECT count(*) FROM settings WHERE key = ?", dbArgs(key), n));
    EXPECT_EQ(n, 1) << key;
  }
  // These two checks guard the test itself. Without any cancellation or completed transaction the
  // run would have passed without trying the hard cases.
  EXPECT_GT(cancellations.load(), 0);
  EXPECT_GT(transactions.load(), 0);
  EXPECT_FALSE(gate().held());
  std::cerr << "stress: " << ackedMessages << " messages, " << transactions << " transactions, "
            << cancellations << " cancellations\n";
}

// The log's checkpoints run off the writers' commits; the pool's close lets go of the file.
TEST_F(DBSQLite, LogIsCheckpointedAsideAndTheFileLetGoAtClose) {
  const std::string path = dir_.file("t.db");
  // This measures the main file alone. Pages still in the -wal file do not count, so growth here
  // is evidence of a checkpoint.
  const auto mainSize = [&] { return std::filesystem::file_size(path); };
  // 1500 bodies of 900 bytes make 1.35 million bytes, so the main file must pass the 1,000,000
  // checked below once they have been moved there.
  const std::string body(900, 'x');
  // Past the checkpoint threshold, well below where a writer would checkpoint itself.
  for (int i = 0; i < 1500; ++i)
    ASSERT_TRUE(db_->exec(ctx_, "INSERT INTO msgs(body) VALUES (?)", dbArgs(body), DBDurability::kDeferred));
  // Pages reach the main file only through a checkpoint.
  EXPECT_TRUE(eventually([&] { return mainSize() > 1'000'000; })) << mainSize();
  EXPECT_EQ(count(), 1500);

  ASSERT_TRUE(db_->close());
  // The last connection to close removes the log: none, the checkpointer's included, is left.
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  // Every entry here is a link to a file this process has open. Matching by prefix catches the
  // -wal and -shm files along with t.db itself.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    // The error code form does not throw when a descriptor has gone since it was listed. It
    // returns an empty path, which does not start with the database's path and so passes.
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::read_symlink(fd.path(), ec).string().starts_with(path));
  }
}

// ---- Scan conversions ----

TEST_F(DBSQLite, ScanConvertsAsDatabaseSQLDoes) {
  // Each case reads one SQL expression into one target kind; want is the value as text, or the
  // error text after "!".
  struct Case {
    const char* expr;
    char target;  // i int64, n int, b bool, d double, s string, x blob, o optional<int64>
    std::string want;
  };
  // The cases pair up around each limit. A real converts to an integer when it has no fraction, so
  // 2.0 passes and 2.5 does not. 9223372036854775808 is one above the largest int64, while
  // -2147483648 is the smallest int and still fits. X'3132' holds the characters 1 and 2 and reads
  // as 12.
  const std::vector<Case> cases = {
      {"42", 'i', "42"},
      {"'-17'", 'i', "-17"},
      {"'+5'", 'i', "5"},
      {"2.0", 'i', "2"},
      {"2.5", 'i', "!converting real \"2.5\" to int64: invalid syntax"},
      {"' 7'", 'i', "!converting text \" 7\" to int64: invalid syntax"},
      {"'9223372036854775808'", 'i', "!converting text \"9223372036854775808\" to int64: value out of range"},
      {"NULL", 'i', "!converting NULL to int64 is unsupported"},
      {"X'3132'", 'i', "12"},
      {"5000000000", 'n', "!converting integer \"5000000000\" to int: value out of range"},
      {"-2147483648", 'n', "-2147483648"},
      {"1", 'b', "true"},
      {"0", 'b', "false"},
      {"'true'", 'b', "true"},
      {"'F'", 'b', "false"},
      {"'1'", 'b', "true"},
      {"2", 'b', "!sql/driver: couldn't convert 2 into type bool"},
      {"'yes'", 'b', "!sql/driver: couldn't convert \"yes\" into type bool"},
      {"NULL", 'b', "!converting NULL to bool is unsupported"},
      {"3", 'd', "3"},
      {"'1e3'", 'd', "1000"},
      {"'abc'", 'd', "!converting text \"abc\" to double: invalid syntax"},
      {"'hi'", 's', "hi"},
      {"12", 's', "12"},
      {"1.5", 's', "1.5"},
      {"1e21", 's', "1e+21"},
      {"X'6869'", 's', "hi"},
      {"NULL", 's', "!converting NULL to string is unsupported"},
      {"'hi'", 'x', "hi"},
      {"7", 'x', "7"},
      {"NULL", 'x', ""},
      {"NULL", 'o', "none"},
      {"'8'", 'o', "8"},
  };
  for (const auto& c : cases) {
    auto rows = db_->query(ctx_, std::string("SELECT ") + c.expr).value();
    ASSERT_TRUE(rows.next()) << c.expr;
    std::string got;
    Status st;
    switch (c.target) {
      case 'i': {
        std::int64_t v = 0;
        st = rows.scan(v);
        got = std::to_string(v);
        break;
      }
      case 'n': {
        int v = 0;
        st = rows.scan(v);
        got = std::to_string(v);
        break;
      }
      case 'b': {
        bool v = false;
        st = rows.scan(v);
        got = v ? "true" : "false";
        break;
      }
      case 'd': {
        double v = 0;
        st = rows.scan(v);
        got = formatFloat(v);
        break;
      }
      case 's': {
        // The text goes straight into got. If the scan fails, the error text replaces whatever is
        // there.
        st = rows.scan(got);
        break;
      }
      case 'x': {
        DBBlob v;
        st = rows.scan(v);
        got.assign(v.bytes.begin(), v.bytes.end());
        break;
      }
      case 'o': {
        // The value starts as 1, so "none" can appear only if scanning NULL has really cleared it.
        std::optional<std::int64_t> v = 1;
        st = rows.scan(v);
        got = v ? std::to_string(*v) : "none";
        break;
      }
    }
    // On failure the text of the error replaces the value formatted above, which is then just the
    // variable's starting value.
    if (!st) got = "!" + st.error().text();
    EXPECT_EQ(got, c.want) << c.expr << " into " << c.target;
    ASSERT_TRUE(rows.close());
  }

  auto rows = db_->query(ctx_, "SELECT 1, 2").value();
  std::int64_t a = 0, b = 0, c = 0;
  // The query has run, but the rows stand before their first row until next() is called, so there
  // is nothing to read yet.
  Status early = rows.scan(a, b);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "sql: Scan called without calling Next");
  ASSERT_TRUE(rows.next());
  Status few = rows.scan(a);
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().text(), "sql: expected 2 destination arguments in Scan, not 1");
  // Too many targets are refused like too few. Neither failed scan moves the row on, so the
  // correct call below still reads 1 and 2.
  EXPECT_FALSE(rows.scan(a, b, c));
  ASSERT_TRUE(rows.scan(a, b));
  EXPECT_EQ(a + b, 3);
  ASSERT_TRUE(rows.close());
}

// ---- Pool mechanics over a fake driver ----

struct FakeState {
  // The connector and all its connections share one state and may be used from several threads, so
  // the fields below are read and written under this lock while threads are running.
  std::mutex mu;
  // Counts connections really handed out; a refused attempt returns before the increment.
  // Comparing it with closed shows whether the pool let go of everything it opened.
  int connects = 0;
  int closed = 0;
  bool failConnect = false;
  bool breakOnExec = false;
  std::vector<std::string> seen;  // statements as the driver received them
};

class FakeRows final : public DBDriverRows {
 public:
  const std::vector<std::string>& columns() const override { return cols_; }
  std::string columnTypeName(size_t) const override { return ""; }
  // The result is empty from the start, so the first next() already reports the end. The pool
  // tests need rows only as something that occupies a connection.
  Result<bool> next(std::vector<DBValue>&) override { return false; }
  Status close() override { return {}; }

 private:
  std::vector<std::string> cols_;
};

class FakeConn final : public DBDriverConn {
 public:
  explicit FakeConn(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}
  // The pool drops a connection by destroying it, so counting here shows closings without any
  // further call.
  ~FakeConn() override {
    std::lock_guard lk(s_->mu);
    ++s_->closed;
  }
  Result<DBExecResult> exec(const Context&, std::string_view sql, std::span<const DBValue>) override {
    std::lock_guard lk(s_->mu);
    // The statement is recorded before the failure below, so one that breaks its connection still
    // appears in the list.
    s_->seen.emplace_back(sql);
    if (s_->breakOnExec) {
      // Failing alone would not cost the connection its place in the pool. This flag turns valid()
      // false, which marks it as unfit for reuse.
      broken_ = true;
      return fail("connection lost");
    }
    return DBExecResult{};
  }
  Result<std::unique_ptr<DBDriverRows>> query(const Context&, std::string_view sql,
                                              std::span<const DBValue>) override {
    std::lock_guard lk(s_->mu);
    s_->seen.emplace_back(sql);
    return std::unique_ptr<DBDriverRows>(std::make_unique<FakeRows>());
  }
  Status begin(const Context&, const DBTxOptions&) override { return {}; }
  Status commit() override { return {}; }
  Status rollback() override { return {}; }
  Status ping(const Context&) override { return {}; }
  bool valid() const override { return !broken_; }
  void interrupt() override {}

 private:
  std::shared_ptr<FakeState> s_;
  bool broken_ = false;
};

class FakeConnector final : public DBDriverConnector {
 public:
  explicit FakeConnector(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}
  std::string_view driverName() const override { return "postgres"; }
  Result<std::unique_ptr<DBDriverConn>> connect(const Context&) override {
    std::lock_guard lk(s_->mu);
    if (s_->failConnect) return fail("connection refused");
    ++s_->connects;
    return std::unique_ptr<DBDriverConn>(std::make_unique<FakeConn>(s_));
  }

 private:
  std::shared_ptr<FakeState> s_;
};

// Marks what it translated, so the test sees every statement go through it.
class FakeDialect final : public DBDialect {
 public:
  explicit FakeDialect(std::shared_ptr<int> audited) : audited_(std::move(audited)) {}
  // Queries are translated here while exec, below, does its own translation. Both add the same
  // mark, so a statement that reached the driver without the dialect would stand out in seen.
  Result<std::string> translateQuery(std::string_view sql) override { return "pg:" + std::string(sql); }
  Result<DBExecResult> exec(const Context& ctx, DBDriverConn& conn, std::string_view sql,
                            std::span<const DBValue> args) override {
    return conn.exec(ctx, "pg:" + std::string(sql), args);
  }
  void recordSchemaError(const Error*) override { ++*audited_; }

 private:
  // The counter is shared because the dialect is moved into the pool, and the test has to read the
  // number from outside.
  std::shared_ptr<int> audited_;
};

class DBPool : public ::testing::Test {
 protected:
  // The connector gets no writer gate, so transactions and writes here are held back by the
  // connection limit alone.
  std::shared_ptr<Database> open(DBPoolLimits limits) {
    return Database::open(std::make_unique<DBConnector>(std::make_unique<FakeConnector>(state_), nullptr,
                                                        std::make_unique<FakeDialect>(audited_), limits));
  }
  std::shared_ptr<FakeState> state_ = std::make_shared<FakeState>();
  std::shared_ptr<int> audited_ = std::make_shared<int>(0);
  Context ctx_;
};

TEST_F(DBPool, LimitsWaitingAndBrokenConnections) {
  auto db = open({.maxOpen = 2, .maxIdle = 1});
  EXPECT_TRUE(db->isPostgres());
  // The open rows take one of the two connections and the transaction takes the other, which
  // brings the pool to its limit.
  auto a = db->query(ctx_, "SELECT 1").value();
  auto b = db->begin(ctx_).value();  // no gate without SQLite
  EXPECT_EQ(db->stats().open, 2);

  // At the limit, a caller waits until its context ends...
  auto [ctx, cancel] = withTimeout(ctx_, 30ms);
  auto r = db->exec(ctx, "UPDATE t SET a = 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errorIs(r.error(), errDeadlineExceeded()));
  // ...or until a connection comes back.
  std::thread waiter([&] { EXPECT_TRUE(db->exec(ctx_, "UPDATE t SET a = 2")); });
  // Closing the rows frees the one connection the waiter can get, since the transaction still has
  // its own.
  ASSERT_TRUE(a.close());
  waiter.join();
  ASSERT_TRUE(b.commit());
  // The waiter's connection is already idle when the commit returns the second one. With maxIdle
  // at 1 there is no room for it.
  EXPECT_EQ(db->stats().open, 1);  // one idle kept, the other closed
  EXPECT_EQ(db->stats().idle, 1);
  // Two connects in all means that the waiter was given the connection of the closed rows and not
  // a new one.
  EXPECT_EQ(state_->connects, 2);

  {
    std::lock_guard lk(state_->mu);
    state_->breakOnExec = true;
  }
  EXPECT_FALSE(db->exec(ctx_, "UPDATE t SET a = 3"));
  EXPECT_EQ(db->stats().open, 0);  // the broken connection was dropped, not kept idle
  {
    std::lock_guard lk(state_->mu);
    state_->breakOnExec = false;
    state_->failConnect = true;
  }
  auto refused = db->exec(ctx_, "UPDATE t SET a = 4");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "connection refused");
  // A failed attempt to connect must give back the place it had reserved. Otherwise two refusals
  // would fill the limit of two for good.
  EXPECT_EQ(db->stats().open, 0);

  std::lock_guard lk(state_->mu);
  // The updates to 1 and 4 are absent because neither got a connection: the first timed out
  // waiting and the last was refused. The transaction leaves no trace since the fake does not
  // record begin or commit.
  EXPECT_EQ(state_->seen,
            (std::vector<std::string>{"pg:SELECT 1", "pg:UPDATE t SET a = 2", "pg:UPDATE t SET a = 3"}));
  EXPECT_EQ(*audited_, 1);
}

TEST_F(DBPool, CloseRunsTheCloseFunctionOnceAndRefusesWork) {
  auto db = open({});
  int runs = 0;
  // The function fails on purpose, so the test can see that its error comes out of close().
  db->connector().setCloseFunction([&]() -> Status {
    ++runs;
    return fail("unlock failed");
  });
  ASSERT_TRUE(db->ping(ctx_));
  auto rows = db->query(ctx_, "SELECT 1").value();

  Status st = db->close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "unlock failed");
  // The second close succeeds although the first reported an error. The function is not run again
  // and its old failure is not repeated.
  EXPECT_TRUE(db->close());
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(failsWith(db->exec(ctx_, "SELECT 1"), errDBClosed()));
  EXPECT_TRUE(failsWith(db->begin(ctx_), errDBClosed()));
  // Connections in use close when they come back.
  ASSERT_TRUE(rows.close());
  // These rows were open during the close, so their connection was still in use then. It is closed
  // on its return and not put back among the idle ones.
  EXPECT_EQ(db->stats().open, 0);
  EXPECT_EQ(state_->closed, state_->connects);
}

// ---- Contention and retries ----

TEST(DBErrors, SQLiteContention) {
  auto sqlite = [](int code) { return Error("db").withDetail(DBErrorDetail{code, {}}); };
  struct Case {
    Error err;
    bool want;
  };
  // The primary code is the low byte: 517 is 2 * 256 + 5, 261 is 256 + 5 and 262 is 256 + 6, so
  // they count as busy or locked. 1555 leaves 19 and does not. The code must be present as a
  // detail, since an error that merely says the database is locked is not accepted.
  const std::vector<Case> cases = {
      {sqlite(5), true},
      {sqlite(517), true},  // SQLITE_BUSY_SNAPSHOT
      {sqlite(6), true},
      {sqlite(262), true},                                                      // SQLITE_LOCKED_SHAREDCACHE
      {Error::wrap("save message", Error::wrap("insert", sqlite(261))), true},  // SQLITE_BUSY_RECOVERY
      {sqlite(1555), false},
      {sqlite(1), false},
      {Error("db").withDetail(DBErrorDetail{0, "40001"}), false},
      {Error("database is locked"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSQLiteContention(c.err), c.want) << c.err.text();
}

TEST(DBErrors, RetryDatabaseTransaction) {
  auto server = [](const char* state) {
    // The detail sits inside a wrapped error, as it would after passing through a few callers, so
    // the retry has to look through the wrapping.
    return Error::wrap("commit", Error("pq").withDetail(DBErrorDetail{0, state}));
  };
  struct Case {
    std::optional<Error> err;  // what every run fails with; none: success
    int runs;
  };
  // In PostgreSQL 40001 is a serialization failure and 40P01 a deadlock, both of which can succeed
  // on another try. 23505 is a unique violation, which would fail the same way again.
  const std::vector<Case> cases = {
      {server("40001"), 8},
      {server("40P01"), 8},
      {server("23505"), 1},
      {Error("busy").withDetail(DBErrorDetail{5, {}}), 1},  // SQLite is never retried here
      {std::nullopt, 1},
  };
  for (const auto& c : cases) {
    // The fake clock records the sleeps, so eight runs take no real time and the pauses can be
    // checked.
    FakeClock clock;
    int runs = 0;
    Status st = retryDatabaseTransaction(
        Context(),
        [&]() -> Status {
          ++runs;
          return c.err ? Status(fail(*c.err)) : Status();
        },
        clock);
    EXPECT_EQ(runs, c.runs) << (c.err ? c.err->text() : "success");
    EXPECT_EQ(static_cast<bool>(st), !c.err);
    if (c.runs == 8) {
      const auto sleeps = clock.sleeps();
      // Eight runs have seven pauses between them; there is none after the last failure.
      ASSERT_EQ(sleeps.size(), 7u);
      // The pause doubles from 5 ms to 160 ms, and the next is capped at 200 instead of reaching
      // 320. Up to 20 ms of random delay is added, so the fourth lies from 40 to just under 60.
      const int base[] = {5, 10, 20, 40, 80, 160, 200};
      for (size_t i = 0; i < sleeps.size(); ++i) {
        EXPECT_GE(sleeps[i], std::chrono::milliseconds(base[i])) << i;
        EXPECT_LT(sleeps[i], std::chrono::milliseconds(base[i] + 20)) << i;
      }
    }
  }

  // An ended context runs nothing; one ending during the runs stops before the next.
  FakeClock clock;
  auto [ctx, cancel] = withCancel(Context());
  cancel();
  int runs = 0;
  Status st = retryDatabaseTransaction(
      ctx,
      [&]() -> Status {
        ++runs;
        return {};
      },
      clock);
  EXPECT_EQ(runs, 0);
  // The context is checked before the first run, so the caller gets the cancellation and not a
  // success for work that was not done.
  EXPECT_TRUE(failsWith(st, errCanceled()));

  auto [ctx2, cancel2] = withCancel(Context());
  st = retryDatabaseTransaction(
      ctx2,
      [&, cancel2 = cancel2]() -> Status {
        // The counter is still 0 from the part above, so the context ends during the second run.
        if (++runs == 2) cancel2();
        return fail(server("40001"));
      },
      clock);
  EXPECT_EQ(runs, 2);
  // The second run failed with an error worth retrying, but the caller gets the cancellation,
  // which is the reason no third run followed.
  EXPECT_TRUE(failsWith(st, errCanceled()));
}

}  // namespace
}  // namespace kelto
