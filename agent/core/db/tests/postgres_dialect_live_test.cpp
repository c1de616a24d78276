// The dialect on a real PostgreSQL 15: the store's SQLite-dialect statements through a pool on the
// libpq driver, as the agent sends them.
#include <gtest/gtest.h>

#include "core/db/database.hpp"
#include "core/db/postgres_dialect.hpp"
#include "core/db/postgres_driver.hpp"
#include "core/db/postgres_open.hpp"
#include "support/pg_cluster.hpp"

namespace kelto {
namespace {

// All tests share this one name, so SetUp drops the schema first to give each an empty one. Two
// runs at once on the same cluster would destroy each other's tables.
constexpr const char* kSchema = "dialect_live";

// Opens a Database whose connector carries the dialect, so the tests write SQLite statements and
// look at what PostgreSQL made of them.
class PostgresDialectLive : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pg_ = testing::testPgCluster(&why);
    // The skip returns from SetUp with db_ still null, which is why TearDown tests it before
    // closing.
    if (pg_ == nullptr) GTEST_SKIP() << "PostgreSQL test cluster unavailable: " << why;
    (void)pg_->psql(fmt::format("DROP SCHEMA IF EXISTS {} CASCADE", kSchema));
    auto base = postgresDriverConnector(pg_->url(), kSchema);
    ASSERT_TRUE(base) << base.error().text();
    // The raw pointer is taken before ownership moves into the connector. It is needed later for
    // the audit calls, which are made on the dialect itself, and must not be used once the
    // database is gone.
    auto dialect = std::make_unique<PostgresDialect>(kSchema);
    dialect_ = dialect.get();
    db_ = Database::open(
        std::make_unique<DBConnector>(std::move(*base), nullptr, std::move(dialect), DBPoolLimits{16, 4}));
    // The compatibility functions (datetime() for the defaults below) come with the preparation.
    auto prepared = preparePostgresSchema(Context(), *db_, kSchema);
    ASSERT_TRUE(prepared) << prepared.error().text();
    // AUTOINCREMENT, the DATETIME type and a BOOLEAN default of 1 are all refused by PostgreSQL as
    // written, so creating these tables already depends on the translation. The four statements go
    // in one call without arguments.
    exec(
        "CREATE TABLE IF NOT EXISTS conversations (id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "session_key TEXT NOT NULL, role TEXT NOT NULL, content TEXT NOT NULL, tool_use_id TEXT, "
        "tool_name TEXT, created_at DATETIME DEFAULT (datetime('now')));"
        "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, "
        "updated_at DATETIME DEFAULT (datetime('now')));"
        "CREATE TABLE IF NOT EXISTS permissions (id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "tool_name TEXT NOT NULL UNIQUE, allowed BOOLEAN DEFAULT 1, "
        "updated_at DATETIME DEFAULT (datetime('now')));"
        "CREATE TABLE IF NOT EXISTS session_meta (session_key TEXT PRIMARY KEY, "
        "archived INTEGER NOT NULL DEFAULT 0, archived_at TEXT)");
  }

  // Only the connections are closed; the schema stays until the next SetUp drops it.
  void TearDown() override {
    if (db_) (void)db_->close();
  }

  // For statements that must succeed. On failure it returns -1 for both numbers, so checks on the
  // id or the row count fail too and no missing result is dereferenced.
  DBExecResult exec(std::string_view sql, const DBArgs& args = {}) {
    auto r = db_->exec(ctx_, sql, args);
    EXPECT_TRUE(r) << sql << ": " << r.error().text();
    return r ? *r : DBExecResult{-1, -1};
  }

  // Reads one text value. SQL NULL becomes "NULL", which keeps it apart from an empty string;
  // numbers are turned into text in the SQL itself, for example with || ''.
  std::string text(std::string_view sql, const DBArgs& args = {}) {
    std::optional<std::string> out;
    Status st = db_->queryRow(ctx_, sql, args, out);
    EXPECT_TRUE(st) << sql << ": " << st.error().text();
    return out.value_or("NULL");
  }

  const testing::PgCluster* pg_ = nullptr;
  PostgresDialect* dialect_ = nullptr;
  std::shared_ptr<Database> db_;
  Context ctx_;
};

TEST_F(PostgresDialectLive, IdentityReportsExplicitAndGeneratedIDs) {
  exec("ALTER TABLE conversations ADD COLUMN manager_id INTEGER");
  // PostgreSQL refuses a plain ADD COLUMN for a column that exists, so the dialect must turn the
  // repeat into a no-op.
  exec("ALTER TABLE conversations ADD COLUMN manager_id INTEGER");  // every start runs it again

  // PostgreSQL's reply to a plain INSERT has a row count but no id, so the id reported here has to
  // be fetched from the inserted row.
  DBExecResult given =
      exec("INSERT INTO conversations (id, session_key, role, content) VALUES (?, ?, 'user', 'hi')",
           dbArgs(100, "s"));
  EXPECT_EQ(given.lastInsertID, 100);
  EXPECT_EQ(given.rowsAffected, 1);
  // The explicit id did not move the identity on: the next generated one is 1.
  DBExecResult generated =
      exec("INSERT INTO conversations (session_key, role, content, manager_id) VALUES (?, 'user', ?, ?)",
           dbArgs("s", "it's \"quoted\" é", 7));
  EXPECT_EQ(generated.lastInsertID, 1);

  // Quotes and a non-ASCII letter must come back unchanged from a bound argument.
  EXPECT_EQ(text("SELECT content FROM conversations WHERE id = ?", dbArgs(generated.lastInsertID)),
            "it's \"quoted\" é");
  std::int64_t high = 0, greatest = 0;
  // The inner MAX is the aggregate and the outer one SQLite's two-argument maximum, for which
  // PostgreSQL has another name. The row with id 100 has no manager_id and is filtered out,
  // leaving id 1, so the result is the larger of 1 and 3. With row 100 included it would be 100.
  ASSERT_TRUE(db_->queryRow(ctx_,
                            "SELECT COALESCE(MAX(manager_id), 0), MAX(MAX(id), 3) FROM conversations "
                            "WHERE session_key=? AND manager_id IS NOT NULL",
                            dbArgs("s"), high, greatest));
  EXPECT_EQ(high, 7);
  EXPECT_EQ(greatest, 3);
}

TEST_F(PostgresDialectLive, UpsertsAndLimits) {
  const char* setSQL =
      "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, datetime('now'))";
  exec(setSQL, dbArgs("model", "a"));
  // The same key again must replace the value instead of failing on the primary key.
  exec(setSQL, dbArgs("model", "b"));
  EXPECT_EQ(text("SELECT value FROM settings WHERE key=?", dbArgs("model")), "b");

  // Only the key listed: the second is a no-op, not a syntax error.
  exec("INSERT OR REPLACE INTO session_meta (session_key) VALUES (?)", dbArgs("s1"));
  exec("INSERT OR REPLACE INTO session_meta (session_key) VALUES (?)", dbArgs("s1"));
  EXPECT_EQ(text("SELECT count(*) || '' FROM session_meta"), "1");

  DBExecResult first =
      exec("INSERT OR IGNORE INTO permissions (tool_name, allowed) VALUES (?, 1)", dbArgs("shell"));
  EXPECT_EQ(first.rowsAffected, 1);
  EXPECT_GT(first.lastInsertID, 0);
  DBExecResult again =
      exec("INSERT OR IGNORE INTO permissions (tool_name, allowed) VALUES (?, 0)", dbArgs("shell"));
  // An ignored insert reports no row and id 0, not the id of the earlier insert, so a caller can
  // tell that nothing was added.
  EXPECT_EQ(again.rowsAffected, 0);
  EXPECT_EQ(again.lastInsertID, 0);
  // The conflict is on tool_name, which is unique but not the primary key, so the upsert has to be
  // aimed at that column. SQLite would delete the old row and give the new one a fresh id; here
  // the row keeps its id.
  DBExecResult replaced =
      exec("INSERT OR REPLACE INTO permissions (tool_name, allowed) VALUES (?, ?)", dbArgs("shell", false));
  EXPECT_EQ(replaced.lastInsertID, first.lastInsertID);  // the updated row's id
  exec("INSERT OR REPLACE INTO permissions (tool_name, allowed) VALUES (?, ?)", dbArgs("file_read", true));

  std::vector<std::string> names;
  // Runs the query with both limits as bound arguments, so their values are unknown when the
  // statement is translated.
  auto limited = [&](int limit, int offset) {
    names.clear();
    auto rows = db_->query(ctx_, "SELECT tool_name FROM permissions ORDER BY id LIMIT ? OFFSET ?",
                           dbArgs(limit, offset));
    EXPECT_TRUE(rows) << rows.error().text();
    while (rows && rows->next()) names.push_back(std::get<std::string>(rows->value(0)));
    return names;
  };
  // PostgreSQL itself rejects a negative LIMIT, whereas in SQLite it means all rows.
  EXPECT_EQ(limited(-1, 0), (std::vector<std::string>{"shell", "file_read"}));  // negative: no limit
  // Replacing shell kept its id, so it still sorts first, and skipping one row leads to file_read.
  EXPECT_EQ(limited(1, 1), (std::vector<std::string>{"file_read"}));
  std::int64_t allowed = -1;
  ASSERT_TRUE(
      db_->queryRow(ctx_, "SELECT allowed FROM permissions WHERE tool_name=?", dbArgs("shell"), allowed));
  // The value false from the replacement reads back as the integer 0. The ignored insert also
  // carried 0 but changed nothing.
  EXPECT_EQ(allowed, 0);
}

TEST_F(PostgresDialectLive, TriggersWithConditionsAndRaise) {
  // PostgreSQL has no trigger body of this form; the code must go into a function that the trigger
  // calls. The UPDATE inside does not fire the trigger again, since it listens to inserts.
  const char* createdAt =
      "CREATE TRIGGER IF NOT EXISTS session_created_at_insert AFTER INSERT ON session_meta "
      "WHEN NEW.archived_at IS NULL BEGIN "
      "UPDATE session_meta SET archived_at='none' WHERE session_key=NEW.session_key; END";
  exec(createdAt);
  exec(createdAt);  // replaces itself at every start
  exec(
      "CREATE TRIGGER IF NOT EXISTS keep_pinned BEFORE DELETE ON settings WHEN OLD.key = 'pinned' BEGIN "
      "SELECT RAISE(ABORT, 'pinned settings stay'); END");

  // Row a arrives without archived_at and gets 'none' from the trigger; row b has a value, so the
  // condition is false and 'x' stays.
  exec(
      "INSERT INTO session_meta (session_key) VALUES ('a'); "
      "INSERT INTO session_meta (session_key, archived_at) VALUES ('b', 'x')");
  EXPECT_EQ(
      text(
          "SELECT string_agg(session_key || '=' || archived_at, ',' ORDER BY session_key) FROM session_meta"),
      "a=none,b=x");

  exec("INSERT INTO settings (key, value) VALUES ('pinned', '1'), ('loose', '2')");
  // A BEFORE DELETE trigger hands the row back, so other deletes still happen.
  EXPECT_EQ(exec("DELETE FROM settings WHERE key = 'loose'").rowsAffected, 1);
  // Calls the database directly because the exec helper would record the expected refusal as a
  // test failure.
  auto refused = db_->exec(ctx_, "DELETE FROM settings WHERE key = ?", dbArgs("pinned"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("pinned settings stay"), std::string::npos) << refused.error().text();

  // Dropped by name alone, the table found in the catalogue; a second drop has nothing to find.
  exec("DROP TRIGGER IF EXISTS keep_pinned");
  exec("DROP TRIGGER IF EXISTS keep_pinned");
  // One deleted row proves two things: the refused delete had left the pinned row in place, and
  // the trigger is really gone.
  EXPECT_EQ(exec("DELETE FROM settings WHERE key = 'pinned'").rowsAffected, 1);
}

// An AFTER UPDATE trigger that updates its own table: SQLite does not fire it again, PostgreSQL
// does, and the condition must end the recursion there.
TEST_F(PostgresDialectLive, ManualPauseTriggerHoldsThePause) {
  exec(
      "CREATE TABLE IF NOT EXISTS chat_queue_state (session_key TEXT PRIMARY KEY, paused INTEGER NOT NULL "
      "DEFAULT 0, manual_paused INTEGER NOT NULL DEFAULT 0, reason TEXT NOT NULL DEFAULT '', "
      "inflight INTEGER NOT NULL DEFAULT 0, verbose INTEGER NOT NULL DEFAULT 0)");
  // For the held row the UPDATE below gives paused=0 and reason='', so the condition holds and the
  // trigger writes 1 and 'user'. That write fires it again, but now both comparisons are false and
  // it stops. Without them the recursion would go on until PostgreSQL's stack limit ends it with
  // an error.
  exec(
      "CREATE TRIGGER IF NOT EXISTS chat_queue_manual_pause AFTER UPDATE ON chat_queue_state\n"
      " WHEN NEW.manual_paused=1 AND (NEW.paused<>1 OR NEW.reason<>'user')\n"
      " BEGIN UPDATE chat_queue_state SET paused=1, reason='user' WHERE session_key=NEW.session_key; END;");
  exec(
      "INSERT INTO chat_queue_state (session_key, paused, manual_paused, reason, verbose) VALUES "
      "('held', 1, 1, 'user', 1), ('free', 1, 0, 'restart', 0)");
  exec("UPDATE chat_queue_state SET paused=0, reason='' WHERE session_key IN (?, ?)", dbArgs("held", "free"));
  // The free row keeps what the UPDATE wrote, an empty reason included, hence the two slashes in a
  // row. The verbose column shows that neither update touches other columns.
  EXPECT_EQ(text("SELECT string_agg(session_key || '=' || paused || '/' || reason || '/' || verbose, ',' "
                 "ORDER BY session_key) FROM chat_queue_state"),
            "free=0//0,held=1/user/1");
}

TEST_F(PostgresDialectLive, RandomIDsAndTheAudit) {
  exec(
      "CREATE TABLE IF NOT EXISTS jobs (id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))), n "
      "INTEGER)");
  exec("INSERT INTO jobs (n) VALUES (1), (2)");
  // Sixteen random bytes in hex are 32 characters. An id with a dash, as in the usual UUID form,
  // would be filtered out and lower the count, so "2 32" means two different ids of plain hex.
  EXPECT_EQ(text("SELECT count(DISTINCT id) || ' ' || min(length(id)) FROM jobs WHERE id NOT LIKE '%-%'"),
            "2 32");

  dialect_->startAudit();
  exec("CREATE INDEX IF NOT EXISTS jobs_n ON jobs(n)");
  // Both failures are expected, so they bypass the exec helper. The failed index comes first and
  // must still be in the audit's result after the later SELECT has failed too.
  EXPECT_FALSE(db_->exec(ctx_, "CREATE INDEX IF NOT EXISTS jobs_m ON jobs(missing_column)"));
  EXPECT_FALSE(db_->exec(ctx_, "SELECT nothing FROM nowhere"));
  auto kept = dialect_->finishAudit();
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->text().find("missing_column"), std::string::npos) << kept->text();
}

}  // namespace
}  // namespace kelto
