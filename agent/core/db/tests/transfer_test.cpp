// Moves between agent.db and a PostgreSQL schema on the program's throwaway cluster, the row
// digests that prove them, and the snapshots they read from.
#include "core/db/transfer.hpp"

#include <filesystem>
#include <regex>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/db/locks.hpp"
#include "core/db/postgres_open.hpp"
#include "core/db/settings.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "core/tests/pg_settings.hpp"
#include "support/pg_cluster.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;

// The digest of a table with no rows: nothing is added to the sum, and its four limbs print as 16
// hex digits each.
const std::string kZeros(64, '0');

// A child table whose rows point at conversations: copied first by name order, so its foreign
// key must wait for the end of the copy, and a trigger that must not fire while rows are copied.
Status createNotes(Database& db) {
  // The column types give a copy each kind of value to carry: an integer, a text, a real and a
  // blob, with NULL allowed in three of them.
  TRY(db.exec(Context::background(),
              "CREATE TABLE IF NOT EXISTS archive_notes ("
              "id INTEGER PRIMARY KEY AUTOINCREMENT, "
              "message_id INTEGER NOT NULL REFERENCES conversations(id), "
              "note TEXT, score REAL, raw BLOB)"));
  // It updates a row that must already exist: until settings has the key 'trigger', an insert into
  // archive_notes leaves no trace.
  TRY(db.exec(Context::background(),
              "CREATE TRIGGER IF NOT EXISTS archive_notes_seen AFTER INSERT ON archive_notes "
              "BEGIN UPDATE settings SET value = 'fired' WHERE key = 'trigger'; END"));
  return {};
}

// The two tables take different paths. kb_chunks is on the excluded list and shows up in no
// result; kb_pages moves to PostgreSQL but is dropped from the list on the way back.
Status createKnowledgePages(Database& db) {
  TRY(db.exec(Context::background(), "CREATE TABLE IF NOT EXISTS kb_pages (id TEXT PRIMARY KEY, body TEXT)"));
  TRY(db.exec(Context::background(), "CREATE TABLE IF NOT EXISTS kb_chunks (id TEXT PRIMARY KEY)"));
  return {};
}

// A schema step is a plain function and receives no test state, so the cancel function reaches it
// through this pointer. It points at a local of the test's block and must be null again before
// that block ends.
CancelFunc* gCancelDuringSchema = nullptr;
// Returns success even after cancelling, so the error a test sees has to come from a later call
// that finds the context ended.
Status cancelDuringSchema(Database&) {
  if (gCancelDuringSchema) (*gCancelDuringSchema)();
  return {};
}

// The same steps build the source and both kinds of target, which gives the two ends matching
// columns. archive_notes has to come after conversations: PostgreSQL refuses a foreign key to a
// table that does not exist yet.
constexpr SchemaStep kTransferSteps[] = {
    {"conversations", createBaseTables, OnFailure::kStops},
    {"conversations.manager_id", addManagerIDColumn, OnFailure::kStops},
    {"conversations.image_path", addImagePathColumn, OnFailure::kStops},
    {"permissions", insertDefaultPermissions, OnFailure::kStops},
    {"session_meta", ensureSessionMetaTable, OnFailure::kStops},
    {"archive_notes", createNotes, OnFailure::kStops},
    {"kb_pages", createKnowledgePages, OnFailure::kStops},
};

// The cancel comes after a table has been made, so the half-built target holds something that must
// be cleaned up.
constexpr SchemaStep kCancellingSteps[] = {
    {"conversations", createBaseTables, OnFailure::kStops},
    {"cancel", cancelDuringSchema, OnFailure::kStops},
};

// Tests that use PostgreSQL call needCluster() first: pg_ is null until then, and settings() and
// psql() dereference it.
class TransferTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    static int next = 0;
    // The process id and the counter keep names apart on a cluster that several test programs may
    // share, as in moved_4242_1 and moved_4242_2. A name used twice would fail, since a move
    // refuses a schema that exists.
    schema_ = "moved_" + std::to_string(::getpid()) + "_" + std::to_string(++next);
  }

  void TearDown() override {
    // Runs for a failed test too; a schema that was never made is no error, thanks to IF EXISTS.
    if (pg_) (void)pg_->psql("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    AgentDBTest::TearDown();
  }

  // On false the reason is in clusterWhy_, and the test is expected to skip.
  bool needCluster() {
    pg_ = testing::testPgCluster(&clusterWhy_);
    return pg_ != nullptr;
  }
  std::string clusterWhy_;  // why there is no cluster, the skip's reason

  DatabaseSettings settings() const { return testing::clusterDatabaseSettings(*pg_, schema_); }

  // agent.db with the test schema and rows of every kind, and a sequence mark above the ids left.
  void makeAgentDB() {
    openDB();
    auto st = initializeDatabaseSchema(*agentDB(), kTransferSteps);
    ASSERT_TRUE(st) << st.error().text();
    exec("INSERT INTO conversations (session_key, role, content) VALUES (?, 'user', ?)",
         dbArgs("web:a", "it's \"quoted\" — שלום ✓"));
    // manager_id comes from a later step than the table itself, so this row shows that added
    // columns are carried too.
    exec(
        "INSERT INTO conversations (session_key, role, content, manager_id) VALUES ('web:a', 'assistant', "
        "'ok', 7)");
    exec("INSERT INTO conversations (session_key, role, content) VALUES ('web:b', 'user', 'gone')");
    // The ids so far are 1, 2 and 3. An explicit 40 lifts the AUTOINCREMENT mark to 40, and the
    // delete below leaves rows 1 and 2, so the next id must be 41 and not 3.
    exec(
        "INSERT INTO conversations (id, session_key, role, content) VALUES (40, 'web:b', 'user', 'gone "
        "too')");
    exec("DELETE FROM conversations WHERE id >= 3");
    // The bytes 0 and 255 would not survive being treated as text, and 2.5 has an exact binary
    // form, so both back ends can return the same value.
    exec("INSERT INTO archive_notes (message_id, note, score, raw) VALUES (1, NULL, 2.5, ?)",
         dbArgs(DBBlob{{0, 1, 2, 255}}));
    // The target's own steps insert the default permissions again. A 0 found after a move
    // therefore proves that the defaults were cleared and the source's row was copied.
    exec("UPDATE permissions SET allowed = 0 WHERE tool_name = 'shell'");
    // After the note, so the trigger's mark shows only what a copy does.
    exec("INSERT INTO settings (key, value) VALUES ('trigger', 'quiet')");
    closeAgentDB();
  }

  // Clears the handle along with closing it, so that later code does not pick up a closed
  // database. With no database open it does nothing.
  void closeAgentDB() {
    if (auto db = agentDB()) (void)db->close();
    setAgentDB(nullptr);
  }

  // A failing statement marks the test as failed and yields an empty string, so the test goes on.
  // Where a failure is expected, call pg_->psql directly.
  std::string psql(const std::string& sql) {
    auto out = pg_->psql(sql);
    EXPECT_TRUE(out) << sql << ": " << out.error().text();
    return out ? *out : "";
  }

  // A file that cannot be read gives the same empty string as an empty file.
  std::string envFile() {
    auto text = readFile(dir_.file("database.env"));
    return text ? *text : "";
  }

  const testing::PgCluster* pg_ = nullptr;
  std::string schema_;
  Context ctx_;
};

TEST_F(TransferTest, DigestIgnoresRowOrderAndSeesEveryValue) {
  openDB();
  exec("CREATE TABLE t (a INTEGER, b TEXT, c REAL, d BLOB, e DATETIME)");
  // Each call opens a transaction of its own, so it sees what the statements before it have
  // changed.
  auto digest = [&] {
    auto tx = agentDB()->begin(ctx_);
    EXPECT_TRUE(tx);
    auto d = databaseRowsDigest(ctx_, *tx, "t", {"a", "b", "c", "d", "e"});
    EXPECT_TRUE(d) << d.error().text();
    return d ? *d : DatabaseTableDigest{};
  };
  const DatabaseTableDigest empty = digest();
  EXPECT_EQ(empty.rows, 0);
  EXPECT_EQ(empty.digest, kZeros);

  exec("INSERT INTO t VALUES (1, 'x', 1.5, x'00ff', '2026-01-01 00:00:00'), (2, NULL, NULL, NULL, NULL)");
  const DatabaseTableDigest first = digest();
  exec("DELETE FROM t");
  // The same two rows inserted the other way round: the digest adds up row hashes, and a sum does
  // not depend on their order.
  exec("INSERT INTO t VALUES (2, NULL, NULL, NULL, NULL), (1, 'x', 1.5, x'00ff', '2026-01-01 00:00:00')");
  EXPECT_EQ(digest(), first);
  EXPECT_EQ(first.rows, 2);
  EXPECT_EQ(first.digest.size(), 64u);

  // Each statement undoes the change before it and makes one of its own, so every state differs
  // from the first in one column: b, c, d, e, then b again as NULL. No change can hide behind
  // another.
  for (const char* change :
       {"UPDATE t SET b = 'y' WHERE a = 1", "UPDATE t SET b = 'x', c = 1.25 WHERE a = 1",
        "UPDATE t SET c = 1.5, d = x'00fe' WHERE a = 1", "UPDATE t SET d = x'00ff', e = '' WHERE a = 1",
        "UPDATE t SET e = '2026-01-01 00:00:00', b = NULL WHERE a = 1"}) {
    exec(change);
    EXPECT_NE(digest().digest, first.digest) << change;
  }
}

// The row form is JSON that reads back to the same values, whatever the text holds and wherever.
TEST(DatabaseRowEncoding, TextsReadBackExactly) {
  // The text with a zero byte needs its length spelled out (3 + 1 + 4 = 8); without it the literal
  // would end at "nul".
  std::vector<std::string> texts = {"",          "plain text longer than eight bytes", "שלום ✓ 日本語",
                                    "tab\there", std::string("nul\0byte", 8),          "\x7f\x1f\x01"};
  // Each text is 18 bytes long: the scan for bytes to escape takes two words of eight and then a
  // tail of two. Moving the special byte through all 18 places tests every position in both words
  // and in the tail.
  for (size_t at = 0; at < 18; ++at) {
    for (char c : {'"', '\\', '\n', '\x1b'})
      texts.push_back(std::string(at, 'a') + c + std::string(17 - at, 'b'));
  }
  for (const std::string& t : texts) {
    // Reading back with a real JSON parser checks the hand-written escaping against something
    // other than itself.
    const std::string enc = databaseRowEncoding(std::vector<DBValue>{t});
    auto parsed = parseJSON(enc);
    ASSERT_TRUE(parsed) << enc;
    EXPECT_EQ((*parsed)[0]["Type"], "string");
    EXPECT_EQ((*parsed)[0]["Value"].get<std::string>(), t) << enc;
  }
  // Pins the exact bytes, because digests are hashes of this form: a changed label or number
  // format would change them all. The single byte 0xff is "/w==" in base64.
  EXPECT_EQ(
      databaseRowEncoding(std::vector<DBValue>{std::int64_t{-5}, 2.5, DBBlob{{0xff}}, std::monostate{}}),
      R"([{"Type":"int64","Value":-5},{"Type":"float64","Value":2.5},{"Type":"bytes","Value":"/w=="},)"
      R"({"Type":"null","Value":null}])");
}

TEST_F(TransferTest, SQLiteSnapshotIsPrivateReadOnlyAndListsUserTables) {
  openDB();
  // b_t is made before a_t, so the sorted result comes from the query. AUTOINCREMENT makes SQLite
  // add its own sqlite_sequence table, which the list must leave out.
  exec(
      "CREATE TABLE b_t (v TEXT); CREATE TABLE a_t (v TEXT); CREATE TABLE kb_chunks (v TEXT);"
      "CREATE TABLE context_memory_sessions (v TEXT); CREATE TABLE logs (id INTEGER PRIMARY KEY "
      "AUTOINCREMENT)");
  exec("INSERT INTO a_t VALUES ('it''s')");
  // The quotes in the file name have to be doubled inside the VACUUM INTO literal, or the
  // statement would not parse.
  const std::string path = dir_.file("snap 'one'.db");
  auto snap = supportSnapshot(ctx_, *agentDB(), path);
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_EQ(*fileMode(path) & 0777, 0600u);

  auto tables = supportTables(ctx_, **snap);
  ASSERT_TRUE(tables) << tables.error().text();
  EXPECT_EQ(*tables, (std::vector<std::string>{"a_t", "b_t", "logs"}));
  std::string v;
  ASSERT_TRUE((*snap)->queryRow(ctx_, "SELECT v FROM a_t", {}, v));
  EXPECT_EQ(v, "it's");
  // The snapshot is reopened for reading, so a write has to fail even though the file's owner may
  // write to it.
  auto write = (*snap)->exec(ctx_, "INSERT INTO a_t VALUES ('no')");
  EXPECT_FALSE(write);
  auto tx = (*snap)->begin(ctx_, {.readOnly = true});
  ASSERT_TRUE(tx) << tx.error().text();
  EXPECT_TRUE(tx->rollback());
  EXPECT_TRUE((*snap)->close());
  EXPECT_FALSE(databaseIsPostgres(ctx_, *agentDB()));
}

TEST_F(TransferTest, MovesToPostgresAndBackWithEveryRowProven) {
  if (!needCluster()) GTEST_SKIP() << "PostgreSQL test cluster unavailable: " << clusterWhy_;
  // An ASSERT inside a helper returns from the helper alone; this wrapper makes the test stop as
  // well.
  ASSERT_NO_FATAL_FAILURE(makeAgentDB());
  // The handle is null here because makeAgentDB closed it. The move points it at the new database
  // while tables are made, and has to put this value back.
  const auto before = agentDB();

  DatabaseMoveResult to = migrateDatabaseToPostgres(ctx_, settings(), kTransferSteps);
  // error is a Status, so it tests true when the move succeeded.
  ASSERT_TRUE(to.error) << to.error.error().text();
  EXPECT_EQ(agentDB(), before);
  EXPECT_TRUE(std::regex_match(fs::path(to.backupPath).filename().string(),
                               std::regex(R"(agent-before-postgres-\d{8}T\d{6}\.\d{9}\.sqlite)")))
      << to.backupPath;
  EXPECT_TRUE(fileExists(to.backupPath));
  // Two conversations are left of the four inserted, and empty tables are listed with 0. kb_chunks
  // is missing because it is excluded.
  std::vector<std::string> names;
  for (const auto& t : to.tables) names.push_back(t.table + ":" + std::to_string(t.rows));
  EXPECT_EQ(names, (std::vector<std::string>{"archive_notes:1", "conversations:2", "kb_pages:0",
                                             "permissions:6", "session_meta:0", "settings:1"}));

  EXPECT_EQ(psql("SELECT content FROM " + schema_ + ".conversations WHERE id = 1"),
            "it's \"quoted\" — שלום ✓");
  EXPECT_EQ(psql("SELECT value FROM " + schema_ + ".settings WHERE key = 'trigger'"), "quiet");
  // Hex 000102ff is the blob 0, 1, 2, 255.
  EXPECT_EQ(psql("SELECT encode(raw, 'hex') || ' ' || score FROM " + schema_ + ".archive_notes"),
            "000102ff 2.5");
  EXPECT_EQ(psql("SELECT string_agg(key, ',' ORDER BY key) FROM " + schema_ + ".kelto_database_meta"),
            "compat_version,migration_digest,owner");
  EXPECT_EQ(psql("SELECT value FROM " + schema_ + ".kelto_database_meta WHERE key = 'owner'"),
            *databaseOwner() + "");
  // The move works in a schema named migration_ plus random digits and renames it at the end, so
  // none may remain.
  EXPECT_EQ(psql("SELECT count(*) FROM pg_namespace WHERE nspname LIKE 'migration_%'"), "0");
  EXPECT_NE(envFile().find("KELTO_DATABASE_ENABLED=\"true\""), std::string::npos);
  // The mark of 40 outlives the deleted rows; the foreign key is checked again after the copy.
  EXPECT_EQ(psql("INSERT INTO " + schema_ +
                 ".conversations (session_key, role, content) VALUES ('x','user','n') "
                 "RETURNING id"),
            "41");
  // Goes to the cluster directly, since psql() would count the expected refusal as a failure.
  EXPECT_FALSE(pg_->psql("INSERT INTO " + schema_ + ".archive_notes (message_id) VALUES (999)"));

  // Triggers are back on after the move.
  // The trigger's body names its tables as the agent does, through the search path.
  psql("SET search_path TO " + schema_ +
       "; INSERT INTO archive_notes (id, message_id, note) VALUES (90, 41, 'from psql')");
  EXPECT_EQ(psql("SELECT value FROM " + schema_ + ".settings WHERE key = 'trigger'"), "fired");

  // Rows written on PostgreSQL come back; its sequence values are carried into sqlite_sequence.
  psql("UPDATE " + schema_ + ".settings SET value = 'quiet' WHERE key = 'trigger'");
  // The highest id is 41, so a mark of 500 found in SQLite later can only have come from the
  // sequence.
  psql("SELECT setval(pg_get_serial_sequence('" + schema_ + ".conversations', 'id'), 500)");
  DatabaseMoveResult back = migrateDatabaseToSQLite(ctx_, settings(), kTransferSteps);
  ASSERT_TRUE(back.error) << back.error.error().text();
  EXPECT_TRUE(std::regex_match(fs::path(back.backupPath).filename().string(),
                               std::regex(R"(agent-before-sqlite-\d{8}T\d{6}\.\d{9}\.sqlite)")));
  EXPECT_NE(envFile().find("KELTO_DATABASE_ENABLED=\"false\""), std::string::npos);
  // The temporary file was renamed to agent.db, so neither it nor its journal files may be left.
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".sqlite-migration-")) << e.path();
  }
  openDB();
  EXPECT_EQ(rows("SELECT id, content FROM conversations ORDER BY id"),
            (std::vector<std::string>{"1|it's \"quoted\" — שלום ✓", "2|ok", "41|n"}));
  EXPECT_EQ(rows("SELECT note FROM archive_notes WHERE id = 90"), (std::vector<std::string>{"from psql"}));
  // Row 90 was copied into a table that has the trigger; 'quiet' shows that it did not fire during
  // the copy.
  EXPECT_EQ(rows("SELECT value FROM settings WHERE key = 'trigger'"), (std::vector<std::string>{"quiet"}));
  EXPECT_EQ(rows("SELECT seq FROM sqlite_sequence WHERE name = 'conversations'"),
            (std::vector<std::string>{"500"}));
  // The copy drops the triggers first, so finding this one shows that it was made again.
  EXPECT_EQ(rows("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name = 'archive_notes_seen'"),
            (std::vector<std::string>{"1"}));
  EXPECT_EQ(rows("SELECT allowed FROM permissions WHERE tool_name = 'shell'"),
            (std::vector<std::string>{"0"}));
  // The PostgreSQL schema is only read.
  EXPECT_EQ(psql("SELECT count(*) FROM " + schema_ + ".conversations"), "3");
}

TEST_F(TransferTest, FailedMovesLeaveTheSelectionAndTheirTargetsBehind) {
  if (!needCluster()) GTEST_SKIP() << "PostgreSQL test cluster unavailable: " << clusterWhy_;
  ASSERT_NO_FATAL_FAILURE(makeAgentDB());
  // Written before the first failure and compared at the end, so a change by any of the moves
  // between would show.
  const std::string env = "KELTO_DATABASE_ENABLED=\"false\"\n";
  ASSERT_TRUE(atomicWriteFile(dir_.file("database.env"), env, 0600));
  auto noMigrationSchemas = [&] {
    return psql("SELECT count(*) FROM pg_namespace WHERE nspname LIKE 'migration_%'") == "0";
  };

  {  // the lock is held by an open agent database
    // The lock lasts as long as this variable, so it must stay inside the block or the moves below
    // would be refused too.
    auto held = databaseFileLock(DBLockMode::Shared);
    ASSERT_TRUE(held);
    DatabaseMoveResult r = migrateDatabaseToPostgres(ctx_, settings(), kTransferSteps);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.error.error().text(),
              "database is in use: stop the agent and its MCP workers before migration");
    // The lock is taken before anything is written, so there is no backup to report.
    EXPECT_TRUE(r.backupPath.empty());
  }
  {  // an existing schema is never touched; the backup made before the check stays
    psql("CREATE SCHEMA " + schema_ + "; CREATE TABLE " + schema_ + ".keep (v text); INSERT INTO " + schema_ +
         ".keep VALUES ('mine')");
    DatabaseMoveResult r = migrateDatabaseToPostgres(ctx_, settings(), kTransferSteps);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.error.error().text(),
              "target schema already exists; choose a new empty schema (existing data is never overwritten)");
    EXPECT_TRUE(fileExists(r.backupPath));
    EXPECT_EQ(psql("SELECT v FROM " + schema_ + ".keep"), "mine");
    // The name has to be free again for the cases below, or they would stop at this same check.
    psql("DROP SCHEMA " + schema_ + " CASCADE");
  }
  // Rows PostgreSQL refuses fail the move; the migration schema goes and the backup stays.
  struct Damage {
    std::string apply, undo, want;
  };
  // The first two fail while rows are inserted, so their errors name the table: the target has no
  // column extra, and its integer column refuses 'seven', which SQLite stores as text. The third
  // row copies well and fails when the deferred foreign keys are checked afterwards.
  const std::vector<Damage> damages = {
      {"ALTER TABLE archive_notes ADD COLUMN extra TEXT", "ALTER TABLE archive_notes DROP COLUMN extra",
       "copy archive_notes: "},
      {"UPDATE conversations SET manager_id = 'seven' WHERE id = 2",
       "UPDATE conversations SET manager_id = 7 WHERE id = 2", "copy conversations: "},
      // A dangling row as files written before foreign keys were enforced may hold.
      {"PRAGMA foreign_keys=OFF; INSERT INTO archive_notes (message_id) VALUES (999)",
       "DELETE FROM archive_notes WHERE message_id = 999", "violates foreign key constraint"},
  };
  for (const Damage& d : damages) {
    openDB();
    exec(d.apply);
    closeAgentDB();
    DatabaseMoveResult r = migrateDatabaseToPostgres(ctx_, settings(), kTransferSteps);
    ASSERT_FALSE(r.error) << d.apply;
    EXPECT_NE(r.error.error().text().find(d.want), std::string::npos)
        << d.apply << ": " << r.error.error().text();
    // This matters most for the dangling row, where the list was already filled when the move
    // failed.
    EXPECT_TRUE(r.tables.empty());
    EXPECT_TRUE(fileExists(r.backupPath)) << d.apply;
    EXPECT_TRUE(noMigrationSchemas()) << d.apply;
    EXPECT_EQ(psql("SELECT count(*) FROM pg_namespace WHERE nspname = '" + schema_ + "'"), "0");
    openDB();
    exec(d.undo);
    closeAgentDB();
  }
  {  // cancelled while the target is prepared
    // The clean-up has to work although this context has ended, so the move drops its schema under
    // a context of its own.
    auto cancel = withCancel(ctx_);
    gCancelDuringSchema = &cancel.cancel;
    DatabaseMoveResult r = migrateDatabaseToPostgres(cancel.ctx, settings(), kCancellingSteps);
    gCancelDuringSchema = nullptr;
    ASSERT_FALSE(r.error);
    EXPECT_TRUE(errorIs(r.error.error(), errCanceled())) << r.error.error().text();
    EXPECT_TRUE(noMigrationSchemas());
  }
  {  // no agent.db at all
    // This comes last because the blocks above need agent.db in place.
    fs::rename(dir_.file("agent.db"), dir_.file("elsewhere.db"));
    DatabaseMoveResult r = migrateDatabaseToPostgres(ctx_, settings(), kTransferSteps);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(
        r.error.error().text(),
        "source agent.db is missing or not a regular file; select an initialized agent with --data-dir");
  }
  EXPECT_EQ(envFile(), env);
}

// SQLite keeps a text holding U+0000 whole; PostgreSQL text cannot hold it. The move names the
// first such value before it makes anything: no backup, no schema, the selection unchanged. The
// bytes of a blob may hold 0 (archive_notes.raw does) and move as they are.
TEST_F(TransferTest, MoveToPostgresNamesTextHoldingU0000BeforeMakingAnything) {
  if (!needCluster()) GTEST_SKIP() << "PostgreSQL test cluster unavailable: " << clusterWhy_;
  ASSERT_NO_FATAL_FAILURE(makeAgentDB());
  const std::string env = "KELTO_DATABASE_ENABLED=\"false\"\n";
  ASSERT_TRUE(atomicWriteFile(dir_.file("database.env"), env, 0600));
  const std::string nul("a\0b", 3);
  struct Case {
    std::string table, apply, undo, want;  // a new table's definition, the damage (taking the text)
  };
  // The wanted places follow from the data: settings already holds the 'trigger' row, so 'zz' gets
  // row id 2. tags has no row ids, so its row is named by its key, and t1 with a plain text is
  // passed over.
  const std::vector<Case> cases = {
      {"", "UPDATE conversations SET content = ? WHERE id = 2",
       "UPDATE conversations SET content = 'ok' WHERE id = 2",
       "table conversations, row id 2, column content: "},
      {"", "INSERT INTO settings (key, value) VALUES ('zz', ?)", "DELETE FROM settings WHERE key = 'zz'",
       "table settings, row id 2, column value: "},
      {"CREATE TABLE tags (k TEXT PRIMARY KEY, v TEXT) WITHOUT ROWID",
       "INSERT INTO tags VALUES ('t1', 'x'), ('t2', ?)", "DROP TABLE tags",
       "table tags, row key t2, column v: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.apply);
    openDB();
    if (!c.table.empty()) exec(c.table);
    // The text is bound as an argument, so its zero byte does not have to pass through the SQL
    // string.
    exec(c.apply, dbArgs(nul));
    closeAgentDB();

    DatabaseMoveResult r = migrateDatabaseToPostgres(ctx_, settings(), kTransferSteps);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.error.error().text(),
              c.want +
                  "the text holds U+0000, which PostgreSQL text cannot hold. Remove that character and run "
                  "the move again; no data was changed");
    EXPECT_TRUE(r.tables.empty());
    EXPECT_TRUE(r.backupPath.empty());
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with("agent-before-postgres-")) << e.path();
    }
    EXPECT_EQ(psql("SELECT count(*) FROM pg_namespace WHERE nspname LIKE 'migration_%' OR nspname = '" +
                   schema_ + "'"),
              "0");
    EXPECT_EQ(envFile(), env);

    openDB();
    exec(c.undo);
    closeAgentDB();
  }
  // With each damage undone the same database moves, so nothing but those texts stood in the way.
  DatabaseMoveResult moved = migrateDatabaseToPostgres(ctx_, settings(), kTransferSteps);
  ASSERT_TRUE(moved.error) << moved.error.error().text();
}

TEST_F(TransferTest, MoveToSQLiteGuardsKnowledgeAndOwnership) {
  if (!needCluster()) GTEST_SKIP() << "PostgreSQL test cluster unavailable: " << clusterWhy_;
  ASSERT_NO_FATAL_FAILURE(makeAgentDB());
  ASSERT_TRUE(migrateDatabaseToPostgres(ctx_, settings(), kTransferSteps).error);
  // With no file at the target, the refused move must not create one and the next has nothing to
  // back up.
  fs::remove(dir_.file("agent.db"));

  psql("INSERT INTO " + schema_ + ".kb_pages VALUES ('p1', 'page')");
  DatabaseMoveResult refused = migrateDatabaseToSQLite(ctx_, settings(), kTransferSteps);
  ASSERT_FALSE(refused.error);
  EXPECT_TRUE(refused.error.error().text().starts_with("Project Knowledge cannot be migrated to SQLite."));
  EXPECT_FALSE(fileExists(dir_.file("agent.db")));

  // An empty kb_pages stays behind and the move goes on; without an old agent.db there is no backup.
  psql("DELETE FROM " + schema_ + ".kb_pages");
  DatabaseMoveResult moved = migrateDatabaseToSQLite(ctx_, settings(), kTransferSteps);
  ASSERT_TRUE(moved.error) << moved.error.error().text();
  EXPECT_TRUE(moved.backupPath.empty());
  for (const auto& t : moved.tables) EXPECT_FALSE(t.table.starts_with("kb_")) << t.table;

  // Cancelled while the new file is prepared: the temporary file goes, agent.db stays as it was.
  {
    auto cancel = withCancel(ctx_);
    gCancelDuringSchema = &cancel.cancel;
    DatabaseMoveResult r = migrateDatabaseToSQLite(cancel.ctx, settings(), kCancellingSteps);
    gCancelDuringSchema = nullptr;
    ASSERT_FALSE(r.error);
    EXPECT_TRUE(errorIs(r.error.error(), errCanceled())) << r.error.error().text();
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".sqlite-migration-")) << e.path();
    }
  }
  std::int64_t kept = 0;
  {
    // Opened directly, not as the agent's database, to count what the earlier move left in the
    // file: conversations 1 and 2.
    auto file = openSQLiteDatabase(dir_.file("agent.db"));
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->queryRow(ctx_, "SELECT count(*) FROM conversations", {}, kept));
    (void)(*file)->close();
  }
  EXPECT_EQ(kept, 2);

  // Another data directory's owner file does not reach this schema.
  ASSERT_TRUE(atomicWriteFile(dir_.file(".database-owner"), std::string(32, 'f') + "\n", 0600));
  DatabaseMoveResult foreign = migrateDatabaseToSQLite(ctx_, settings(), kTransferSteps);
  ASSERT_FALSE(foreign.error);
  EXPECT_EQ(foreign.error.error().text(),
            "PostgreSQL schema belongs to another agent; select a dedicated schema");
}

TEST_F(TransferTest, PostgresSupportSnapshotCopiesTheSchemaIntoAPrivateFile) {
  if (!needCluster()) GTEST_SKIP() << "PostgreSQL test cluster unavailable: " << clusterWhy_;
  ASSERT_NO_FATAL_FAILURE(makeAgentDB());
  ASSERT_TRUE(migrateDatabaseToPostgres(ctx_, settings(), kTransferSteps).error);
  auto pool = openPostgresDatabase(ctx_, settings().dsn(), schema_);
  ASSERT_TRUE(pool) << pool.error().text();
  EXPECT_TRUE(databaseIsPostgres(ctx_, **pool));

  const std::string path = dir_.file("snapshot.db");
  auto snap = supportSnapshot(ctx_, **pool, path);
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_EQ(*fileMode(path) & 0777, 0600u);
  auto tables = supportTables(ctx_, **snap);
  ASSERT_TRUE(tables);
  EXPECT_EQ(std::ranges::count(*tables, "kb_chunks"), 0);
  EXPECT_EQ(std::ranges::count(*tables, "kelto_database_meta"), 1);
  // Starts at -1 so that the 0 expected below must have been read from the file.
  std::int64_t meta = -1, notes = 0;
  ASSERT_TRUE((*snap)->queryRow(ctx_, "SELECT count(*) FROM kelto_database_meta", {}, meta));
  // The table is made like the others, but the copy skips its rows.
  EXPECT_EQ(meta, 0);
  std::string types;
  ASSERT_TRUE(
      (*snap)->queryRow(ctx_, "SELECT sql FROM sqlite_master WHERE name = 'archive_notes'", {}, types));
  // Names and mapped types are all that is carried over: no primary key, NOT NULL, foreign key or
  // AUTOINCREMENT.
  EXPECT_EQ(
      types,
      R"(CREATE TABLE "archive_notes"("id" INTEGER,"message_id" INTEGER,"note" TEXT,"score" REAL,"raw" BLOB))");
  ASSERT_TRUE(
      (*snap)->queryRow(ctx_, "SELECT count(*) FROM archive_notes WHERE raw = x'000102ff'", {}, notes));
  EXPECT_EQ(notes, 1);
  EXPECT_TRUE((*snap)->close());
  EXPECT_TRUE((*pool)->close());
}

}  // namespace
}  // namespace kelto
