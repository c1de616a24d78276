// The agent database handle, its opening with schema preparation, and closing.
#include "core/database.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <span>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/db/database.hpp"
#include "core/db/locks.hpp"
#include "core/db/settings.hpp"
#include "core/schema_audit.hpp"

namespace kelto {

namespace {

struct Handle {
  std::mutex mu;
  std::shared_ptr<Database> db;
  SchemaStepFault fault;
};

Handle& handle() {
  static Handle h;
  return h;
}

SchemaStepFault stepFault() {
  std::lock_guard lk(handle().mu);
  return handle().fault;
}

Status execIn(Database& db, std::string_view sql) {
  TRY(db.exec(Context::background(), sql));
  return {};
}

}  // namespace

// ---- The base tables of the storage layer ----

Status createBaseTables(Database& db) {
  return execIn(db,
                "CREATE TABLE IF NOT EXISTS conversations ("
                "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                "session_key TEXT NOT NULL, "
                "role TEXT NOT NULL, "
                "content TEXT NOT NULL, "
                "tool_use_id TEXT, "
                "tool_name TEXT, "
                "created_at DATETIME DEFAULT (datetime('now')));"
                "CREATE TABLE IF NOT EXISTS settings ("
                "key TEXT PRIMARY KEY, "
                "value TEXT NOT NULL, "
                "updated_at DATETIME DEFAULT (datetime('now')));"
                "CREATE TABLE IF NOT EXISTS permissions ("
                "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                "tool_name TEXT NOT NULL UNIQUE, "
                "allowed BOOLEAN DEFAULT 1, "
                "updated_at DATETIME DEFAULT (datetime('now')));"
                // Rows of a conversation in id order, with their creation times: the newest-row
                // walks read it in order and the conversation list's first and last times come
                // from the index alone.
                "DROP INDEX IF EXISTS idx_conversations_session;"
                "CREATE INDEX IF NOT EXISTS idx_conversations_session_rows ON conversations(session_key, id, "
                "created_at);"
                "CREATE INDEX IF NOT EXISTS idx_conversations_created ON conversations(created_at)");
}

Status addManagerIDColumn(Database& db) {
  return execIn(db, "ALTER TABLE conversations ADD COLUMN manager_id INTEGER");
}

Status addImagePathColumn(Database& db) {
  return execIn(db, "ALTER TABLE conversations ADD COLUMN image_path TEXT");
}

Status createManagerIDIndex(Database& db) {
  return execIn(db,
                "CREATE UNIQUE INDEX IF NOT EXISTS uniq_session_manager_id "
                "ON conversations(session_key, manager_id) WHERE manager_id IS NOT NULL");
}

Status insertDefaultPermissions(Database& db) {
  static constexpr std::array<std::string_view, 6> kTools = {"shell",     "file_read",  "file_write",
                                                             "file_list", "web_search", "web_fetch"};
  // Only missing rows are inserted: an ignored insert still rewrites the AUTOINCREMENT counter,
  // a write and a flush at every start of an existing database.
  std::vector<std::string> present;
  if (auto rows = db.query(Context::background(), "SELECT tool_name FROM permissions")) {
    while (rows->next()) {
      std::string name;
      if (rows->scan(name)) present.push_back(std::move(name));
    }
  }
  for (std::string_view tool : kTools) {
    if (std::find(present.begin(), present.end(), tool) != present.end()) continue;
    // A tool that already has a row keeps it, whatever it says; other failures do not matter
    // either, since a missing row allows the tool.
    (void)db.exec(Context::background(),
                  "INSERT OR IGNORE INTO permissions (tool_name, allowed) VALUES (?, 1)", dbArgs(tool));
  }
  return {};
}

Status createConversationSummaries(Database& db) {
  return execIn(db,
                "CREATE TABLE IF NOT EXISTS conversation_summaries ("
                "id TEXT PRIMARY KEY, content TEXT NOT NULL)");
}

Status createArchivedToolSteps(Database& db) {
  return execIn(db,
                "CREATE TABLE IF NOT EXISTS conversation_tool_steps_deleted ("
                "id INTEGER PRIMARY KEY, "
                "message_id INTEGER NOT NULL, "
                "session_key TEXT NOT NULL, "
                "tool_name TEXT NOT NULL, "
                "status TEXT NOT NULL, "
                "payload TEXT NOT NULL, "
                "created_at TEXT NOT NULL);"
                "CREATE INDEX IF NOT EXISTS archived_execution_session "
                "ON conversation_tool_steps_deleted(session_key, id)");
}

Status runSchemaSteps(Database& db, std::span<const SchemaStep> steps) {
  const SchemaStepFault fault = stepFault();
  for (const SchemaStep& step : steps) {
    Status st;
    if (auto injected = fault ? fault(step.name) : std::nullopt) {
      st = fail(*injected);
    } else {
      st = step.run(db);
    }
    if (st) continue;
    const Error& err = st.error();
    if (step.duplicateColumnIsSuccess && err.text().find("duplicate column") != std::string::npos) continue;
    switch (step.onFailure) {
      case OnFailure::kStops:
        if (!step.stopContext.empty()) return failWrap(step.stopContext, err);
        return st;
      case OnFailure::kLogged: KLOG("{}{}", step.logPrefix, err); break;
      case OnFailure::kIgnored: break;
    }
  }
  return {};
}

std::shared_ptr<Database> agentDB() {
  std::lock_guard lk(handle().mu);
  return handle().db;
}

void setAgentDB(std::shared_ptr<Database> db) {
  std::lock_guard lk(handle().mu);
  handle().db = std::move(db);
}

void setSchemaStepFaultForTesting(SchemaStepFault fault) {
  std::lock_guard lk(handle().mu);
  handle().fault = std::move(fault);
}

bool databaseOpen() { return agentDB() != nullptr; }

Status initDB(std::span<const SchemaStep> steps) {
  auto opened = openAgentDatabase();
  if (!opened) {
    setAgentDB(nullptr);
    return fail(opened.error());
  }
  std::shared_ptr<Database> db = *opened;
  setAgentDB(db);
  if (auto st = initializeDatabaseSchema(*db, steps); !st) {
    // Closing releases the database file lock; the close error adds nothing to the schema error.
    (void)db->close();
    return st;
  }
  return {};
}

void logDatabaseInitialized() {
  if (auto settings = openedDatabaseSettings(); settings && settings->enabled) {
    KLOG("[db] Initialized PostgreSQL schema {}", settings->schema);
  } else {
    KLOG("[db] Initialized at {}", (std::filesystem::path(config()->dataDir) / "agent.db").string());
  }
}

Status initializeDatabaseSchema(Database& db, std::span<const SchemaStep> steps) {
  // Released when this function returns, after the audit has finished.
  FileLock schemaLock = TRY(databaseSchemaLock());
  SchemaAuditFinish finishAudit = startDatabaseSchemaAudit(db);
  // Every step runs again at each start, so what a power cut takes back is made again then; a
  // new database's schema costs no flush per statement.
  db.setDefaultDurability(DBDurability::kDeferred);
  Status result = runSchemaSteps(db, steps);
  db.setDefaultDurability(DBDurability::kFlushed);
  Status audit = finishAudit();
  if (result && !audit) return failWrap("database schema initialization failed", audit.error());
  return result;
}

Status ensureSessionMetaTable(Database& db) {
  // Every statement is create-if-missing or adds a column, so an error here is a column that
  // exists already or something the later steps report themselves.
  (void)db.exec(Context::background(),
                "CREATE TABLE IF NOT EXISTS session_meta ("
                "session_key TEXT PRIMARY KEY, "
                "archived INTEGER NOT NULL DEFAULT 0, "
                "archived_at TEXT)");
  (void)db.exec(Context::background(), "ALTER TABLE session_meta ADD COLUMN title TEXT");
  (void)db.exec(Context::background(), "ALTER TABLE session_meta ADD COLUMN pinned INTEGER");
  (void)db.exec(Context::background(), "ALTER TABLE session_meta ADD COLUMN title_src INTEGER");
  return {};
}

Result<bool> tableHasColumn(Database& db, std::string_view table, std::string_view column) {
  // No rows are read: the result's column list is the answer.
  DBRows rows = TRY(db.query(Context::background(), fmt::format("SELECT * FROM {} LIMIT 0", table)));
  for (size_t i = 0; i < rows.columnCount(); ++i) {
    if (equalFoldASCII(rows.columnName(i), column)) return true;
  }
  return false;
}

void closeDB() {
  auto db = agentDB();
  if (!db) return;
  // Nothing is left to do with a close error at shutdown.
  (void)db->close();
}

Status rawDatabaseExec(const std::string& sql) {
  auto db = agentDB();
  if (!db) return fail("database not open");
  TRY(db->exec(Context::background(), sql));
  return {};
}

}  // namespace kelto
