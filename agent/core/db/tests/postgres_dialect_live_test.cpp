// Translated statements of the store on a real PostgreSQL 15, sent through psql so that only the
// translation is under test.
#include <gtest/gtest.h>

#include "core/db/postgres_dialect.hpp"
#include "support/pg_cluster.hpp"

namespace kelto {
namespace {

constexpr const char* kSchema = "dialect_live";

// SQLite-dialect statements as one psql script on the test schema. A statement with "?" runs as a
// prepared statement with the given EXECUTE arguments and parameter types.
struct Stmt {
  Stmt(std::string s, std::string t = {}, std::string a = {})  // NOLINT: braced lists of statements
      : sql(std::move(s)), types(std::move(t)), args(std::move(a)) {}
  std::string sql;
  std::string types;  // "text, bigint"
  std::string args;   // "'a', 1"
};

class PostgresDialectLive : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pg_ = testing::testPgCluster(&why);
    if (pg_ == nullptr) GTEST_SKIP() << "PostgreSQL test cluster unavailable: " << why;
    // The schema's datetime() comes with its preparation; the defaults below only need it to exist.
    auto made =
        pg_->psql(fmt::format("DROP SCHEMA IF EXISTS {0} CASCADE; CREATE SCHEMA {0}; "
                              "CREATE FUNCTION {0}.datetime(text) RETURNS text LANGUAGE sql AS "
                              "$$ SELECT to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') $$",
                              kSchema));
    ASSERT_TRUE(made) << made.error().text();
    auto base = run({
        {"CREATE TABLE IF NOT EXISTS conversations (id INTEGER PRIMARY KEY AUTOINCREMENT, "
         "session_key TEXT NOT NULL, role TEXT NOT NULL, content TEXT NOT NULL, tool_use_id TEXT, "
         "tool_name TEXT, created_at DATETIME DEFAULT (datetime('now')))"},
        {"CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, "
         "updated_at DATETIME DEFAULT (datetime('now')))"},
        {"CREATE TABLE IF NOT EXISTS permissions (id INTEGER PRIMARY KEY AUTOINCREMENT, "
         "tool_name TEXT NOT NULL UNIQUE, allowed BOOLEAN DEFAULT 1, updated_at DATETIME DEFAULT "
         "(datetime('now')))"},
        {"CREATE TABLE IF NOT EXISTS session_meta (session_key TEXT PRIMARY KEY, "
         "archived INTEGER NOT NULL DEFAULT 0, archived_at TEXT)"},
    });
    ASSERT_TRUE(base) << base.error().text();
  }

  Result<std::string> run(const std::vector<Stmt>& stmts) {
    std::string script =
        fmt::format("SET client_min_messages = warning; SET search_path = {},pg_catalog;\n", kSchema);
    int n = 0;
    for (const Stmt& s : stmts) {
      const auto tokens = sqlTokens(s.sql);
      if (tokens.size() > 2 && isKeyword(tokens[0], "CREATE") && isKeyword(tokens[1], "TRIGGER")) {
        const PostgresTrigger t = TRY(PostgresDialect::translateTrigger(tokens));
        script += t.function + ";\n" + t.trigger + ";\n";
        continue;
      }
      const std::string text = TRY(PostgresDialect::translate(tokens));
      if (s.types.empty()) {
        script += text + ";\n";
        continue;
      }
      const std::string name = "s" + std::to_string(++n);
      script += fmt::format("PREPARE {0}({1}) AS {2};\nEXECUTE {0}({3});\nDEALLOCATE {0};\n", name, s.types,
                            text, s.args);
    }
    return pg_->psql(script);
  }

  const testing::PgCluster* pg_ = nullptr;
};

TEST_F(PostgresDialectLive, IdentityTakesExplicitAndGeneratedIDs) {
  auto r = run({
      {"ALTER TABLE conversations ADD COLUMN manager_id INTEGER"},
      {"ALTER TABLE conversations ADD COLUMN manager_id INTEGER"},  // every start runs it again
      {"INSERT INTO conversations (id, session_key, role, content) VALUES (?, ?, 'user', 'hi')",
       "bigint, text", "100, 's'"},
      {"INSERT INTO conversations (session_key, role, content, manager_id) VALUES (?, 'user', ?, ?)",
       "text, text, bigint", "'s', 'it''s \"quoted\" é', 7"},
      {"SELECT string_agg(id || ':' || content, ',' ORDER BY id) FROM conversations"},
      {"SELECT COALESCE(MAX(manager_id), 0), MAX(MAX(id), 3) FROM conversations WHERE session_key=? "
       "AND manager_id IS NOT NULL",
       "text", "'s'"},
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "1:it's \"quoted\" é,100:hi\n7|3");
}

TEST_F(PostgresDialectLive, UpsertsAndLimits) {
  auto r = run({
      {"INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, datetime('now'))",
       "text, text", "'model', 'a'"},
      {"INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, datetime('now'))",
       "text, text", "'model', 'b'"},
      {"INSERT OR REPLACE INTO session_meta (session_key) VALUES (?)", "text", "'s1'"},
      {"INSERT OR REPLACE INTO session_meta (session_key) VALUES (?)", "text", "'s1'"},
      {"INSERT OR IGNORE INTO permissions (tool_name, allowed) VALUES (?, 1)", "text", "'shell'"},
      {"INSERT OR IGNORE INTO permissions (tool_name, allowed) VALUES (?, 0)", "text", "'shell'"},
      {"INSERT OR REPLACE INTO permissions (tool_name, allowed) VALUES (?, ?) RETURNING id", "text, bigint",
       "'file_read', 0"},
      {"SELECT value FROM settings WHERE key=?", "text", "'model'"},
      {"SELECT count(*) FROM session_meta"},
      {"SELECT string_agg(tool_name || '=' || allowed, ',' ORDER BY id) FROM permissions"},
      // A negative LIMIT means no limit, as on SQLite.
      {"SELECT count(*) FROM (SELECT tool_name FROM permissions ORDER BY id LIMIT ? OFFSET ?) x",
       "bigint, bigint", "-1, 0"},
      {"SELECT tool_name FROM permissions ORDER BY id LIMIT ? OFFSET ?", "bigint, bigint", "1, 1"},
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "3\nb\n1\nshell=1,file_read=0\n2\nfile_read");
}

TEST_F(PostgresDialectLive, TriggersWithConditionsAndRaise) {
  const std::string createdAt =
      "CREATE TRIGGER IF NOT EXISTS session_created_at_insert AFTER INSERT ON session_meta "
      "WHEN NEW.archived_at IS NULL BEGIN "
      "UPDATE session_meta SET archived_at='none' WHERE session_key=NEW.session_key; END";
  const std::string keep =
      "CREATE TRIGGER IF NOT EXISTS keep_pinned BEFORE DELETE ON settings WHEN OLD.key = 'pinned' BEGIN "
      "SELECT RAISE(ABORT, 'pinned settings stay'); END";
  auto r = run({
      {createdAt},
      {createdAt},  // replaces itself at every start
      {keep},
      {"INSERT INTO session_meta (session_key) VALUES ('a')"},
      {"INSERT INTO session_meta (session_key, archived_at) VALUES ('b', 'x')"},
      {"INSERT INTO settings (key, value) VALUES ('pinned', '1'), ('loose', '2')"},
      // A BEFORE DELETE trigger hands the row back, so other deletes still happen.
      {"DELETE FROM settings WHERE key = 'loose'"},
      {"SELECT string_agg(session_key || '=' || archived_at, ',' ORDER BY session_key) FROM session_meta"},
      {"SELECT string_agg(key, ',') FROM settings"},
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "a=none,b=x\npinned");

  auto refused = run({{"DELETE FROM settings WHERE key = 'pinned'"}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("pinned settings stay"), std::string::npos) << refused.error().text();
}

// An AFTER UPDATE trigger that updates its own table: SQLite does not fire it again, PostgreSQL
// does, and the condition must end the recursion there.
TEST_F(PostgresDialectLive, ManualPauseTriggerHoldsThePause) {
  auto r = run({
      {"CREATE TABLE IF NOT EXISTS chat_queue_state (session_key TEXT PRIMARY KEY, paused INTEGER NOT NULL "
       "DEFAULT 0, manual_paused INTEGER NOT NULL DEFAULT 0, reason TEXT NOT NULL DEFAULT '', "
       "inflight INTEGER NOT NULL DEFAULT 0, verbose INTEGER NOT NULL DEFAULT 0)"},
      {"CREATE TRIGGER IF NOT EXISTS chat_queue_manual_pause AFTER UPDATE ON chat_queue_state\n"
       " WHEN NEW.manual_paused=1 AND (NEW.paused<>1 OR NEW.reason<>'user')\n"
       " BEGIN UPDATE chat_queue_state SET paused=1, reason='user' WHERE session_key=NEW.session_key; END"},
      {"INSERT INTO chat_queue_state (session_key, paused, manual_paused, reason, verbose) VALUES "
       "('held', 1, 1, 'user', 1), ('free', 1, 0, 'restart', 0)"},
      {"UPDATE chat_queue_state SET paused=0, reason='' WHERE session_key IN ('held', 'free')"},
      {"SELECT string_agg(session_key || '=' || paused || '/' || reason || '/' || verbose, ',' ORDER BY "
       "session_key) FROM chat_queue_state"},
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "free=0//0,held=1/user/1");
}

TEST_F(PostgresDialectLive, RandomIDs) {
  auto r = run({
      {"CREATE TABLE IF NOT EXISTS jobs (id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))), n "
       "INTEGER)"},
      {"INSERT INTO jobs (n) VALUES (1), (2)"},
      {"SELECT count(DISTINCT id) || ' ' || min(length(id)) || ' ' || bool_and(id ~ '^[0-9a-f]+$') FROM "
       "jobs"},
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "2 32 true");
}

}  // namespace
}  // namespace kelto
