// The agent database handle, its opening with schema preparation, and closing.
#include "core/database.hpp"

#include <array>
#include <filesystem>
#include <mutex>

#include "base/log.hpp"
#include "channels/channel_schema.hpp"
#include "cli_engines/cli_schema.hpp"
#include "core/config.hpp"
#include "core/db/database.hpp"
#include "core/db/locks.hpp"
#include "core/db/settings.hpp"
#include "core/schema_audit.hpp"
#include "mail/mail_schema.hpp"
#include "manager/manager_schema.hpp"
#include "models/plimbo_session.hpp"
#include "ops/ops_schema.hpp"
#include "projects/project_schema.hpp"
#include "session/session_schema.hpp"
#include "subagents/subagent_schema.hpp"
#include "tools/tool_schema.hpp"
#include "turns/turn_schema.hpp"
#include "voice/voice_schema.hpp"
#include "webui/webui_schema.hpp"
#include "work/work_schema.hpp"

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
                "CREATE INDEX IF NOT EXISTS idx_conversations_session ON conversations(session_key);"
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
  for (std::string_view tool : kTools) {
    // A tool that already has a row keeps it, whatever it says; other failures do not matter
    // either, since a missing row allows the tool.
    (void)db.exec(Context::background(), "INSERT OR IGNORE INTO permissions (tool_name, allowed) VALUES (?, 1)",
                  dbArgs(tool));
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

// ---- The preparation steps, in their order ----

enum class OnFailure {
  kStops,    // the preparation ends with the error (wrapped in stopContext when one is given)
  kLogged,   // logPrefix and the error's text are logged; the preparation goes on
  kIgnored,  // nothing is reported (the owner may have logged it)
};

using StepFn = Status (*)(Database&);

struct SchemaStep {
  std::string_view name;
  StepFn run;
  OnFailure onFailure;
  std::string_view logPrefix = {};
  std::string_view stopContext = {};
  bool duplicateColumnIsSuccess = false;
};

template <Status (*F)()>
Status noArg(Database&) {
  return F();
}

template <void (*F)()>
Status reportsNothing(Database&) {
  F();
  return {};
}

// The order carries dependencies: conversations before every step that adds a column to it or
// triggers on it; session_meta and conversations_deleted (ensureSessionMeta) before the steps
// that extend them; chat_message_queue (ensureMessageQueue) before ensureGoalModes and
// ensureSessionCreatedAt.
const SchemaStep kSchemaSteps[] = {
    {"initClaudeCodeUsageSchema", reportsNothing<initClaudeCodeUsageSchema>, OnFailure::kIgnored},
    {"conversations", createBaseTables, OnFailure::kStops},
    {"conversations.manager_id", addManagerIDColumn, OnFailure::kLogged,
     "[db] add manager_id column failed: ", {}, true},
    {"conversations.image_path", addImagePathColumn, OnFailure::kLogged,
     "[db] add image_path column failed: ", {}, true},
    {"uniq_session_manager_id", createManagerIDIndex, OnFailure::kLogged,
     "[db] add uniq_session_manager_id failed: "},
    {"initToolAuditSchema", noArg<initToolAuditSchema>, OnFailure::kStops},
    {"initExecutionHistory", noArg<initExecutionHistory>, OnFailure::kStops},
    {"permissions", insertDefaultPermissions, OnFailure::kIgnored},
    {"initWebSearchSchema", reportsNothing<initWebSearchSchema>, OnFailure::kIgnored},
    {"initTaskSchema", reportsNothing<initTaskSchema>, OnFailure::kIgnored},
    {"ensureResilienceSchema", [](Database& db) { return ensureResilienceSchema(db); },
     OnFailure::kLogged, "[db] resilience schema init failed: "},
    {"ensureMFA", [](Database& db) { return ensureMFA(db); }, OnFailure::kStops},
    {"ensureLockSchema", [](Database& db) { return ensureLockSchema(db); }, OnFailure::kLogged,
     "[db] lock schema init failed: "},
    {"ensureSessionMeta", reportsNothing<ensureSessionMeta>, OnFailure::kIgnored},
    {"ensurePlimboSessionSchema", noArg<ensurePlimboSessionSchema>, OnFailure::kStops},
    {"ensureFollowupSuggestions", noArg<ensureFollowupSuggestions>, OnFailure::kStops},
    {"ensureShortVoice", noArg<ensureShortVoice>, OnFailure::kStops},
    {"ensurePush", noArg<ensurePush>, OnFailure::kStops},
    {"ensureGmailTables", noArg<ensureGmailTables>, OnFailure::kStops, {}, "Gmail schema"},
    {"ensureSessionTemplates", noArg<ensureSessionTemplates>, OnFailure::kStops},
    {"ensureTemplateMessages", noArg<ensureTemplateMessages>, OnFailure::kStops},
    {"conversation_summaries", createConversationSummaries, OnFailure::kStops},
    {"ensureChatActivity", noArg<ensureChatActivity>, OnFailure::kStops},
    {"ensureCompactionHistory", noArg<ensureCompactionHistory>, OnFailure::kStops},
    {"conversation_tool_steps_deleted", createArchivedToolSteps, OnFailure::kStops},
    {"ensureSecretRequests", noArg<ensureSecretRequests>, OnFailure::kStops},
    {"ensureToolRoundRequests", noArg<ensureToolRoundRequests>, OnFailure::kStops},
    {"ensureScopedStorage", noArg<ensureScopedStorage>, OnFailure::kStops},
    {"ensureProjectProcesses", noArg<ensureProjectProcesses>, OnFailure::kStops},
    {"ensureProjectRetention", noArg<ensureProjectRetention>, OnFailure::kStops},
    {"ensureUserInputRequests", noArg<ensureUserInputRequests>, OnFailure::kStops},
    {"ensureSDKSchema", noArg<ensureSDKSchema>, OnFailure::kStops},
    {"ensureMessageQueue", noArg<ensureMessageQueue>, OnFailure::kStops},
    {"ensureLocalSubagents", noArg<ensureLocalSubagents>, OnFailure::kStops},
    {"ensureLocalSchedules", noArg<ensureLocalSchedules>, OnFailure::kStops},
    {"ensureDurableWork", noArg<ensureDurableWork>, OnFailure::kStops},
    {"ensureCycleLoops", noArg<ensureCycleLoops>, OnFailure::kStops},
    {"ensureGoalModes", noArg<ensureGoalModes>, OnFailure::kStops},
    {"ensureSessionCreatedAt", noArg<ensureSessionCreatedAt>, OnFailure::kStops},
    {"ensureQuestionDismissal", noArg<ensureQuestionDismissal>, OnFailure::kStops},
    {"ensureSessionReadState", noArg<ensureSessionReadState>, OnFailure::kStops},
    {"ensureSessionMessaging", noArg<ensureSessionMessaging>, OnFailure::kStops},
    {"ensureSharedTasks", noArg<ensureSharedTasks>, OnFailure::kStops},
    {"ensureChatSnippets", noArg<ensureChatSnippets>, OnFailure::kStops},
    {"ensureNotifications", noArg<ensureNotifications>, OnFailure::kStops},
};
// Steps 3 to 47; the lock and the audit come before them.
static_assert(std::size(kSchemaSteps) == 45);

Status runSchemaSteps(Database& db) {
  const SchemaStepFault fault = stepFault();
  for (const SchemaStep& step : kSchemaSteps) {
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
      case OnFailure::kLogged:
        KLOG("{}{}", step.logPrefix, err);
        break;
      case OnFailure::kIgnored:
        break;
    }
  }
  return {};
}

}  // namespace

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

Status initDB() {
  auto opened = openAgentDatabase();
  if (!opened) {
    setAgentDB(nullptr);
    return fail(opened.error());
  }
  std::shared_ptr<Database> db = *opened;
  setAgentDB(db);
  if (auto st = initializeDatabaseSchema(); !st) {
    // Closing releases the database file lock; the close error adds nothing to the schema error.
    (void)db->close();
    return st;
  }
  if (auto st = migrateLegacyKimiSessions(); !st) {
    KLOG("[kimi-cli] legacy continuity import failed; original map was kept: {}", st.error());
  }
  if (auto settings = openedDatabaseSettings(); settings && settings->enabled) {
    KLOG("[db] Initialized PostgreSQL schema {}", settings->schema);
  } else {
    KLOG("[db] Initialized at {}", (std::filesystem::path(config()->dataDir) / "agent.db").string());
  }
  return {};
}

Status initializeDatabaseSchema() {
  auto db = agentDB();
  if (!db) return fail("database not open");
  // Released when this function returns, after the audit has finished.
  FileLock schemaLock = TRY(databaseSchemaLock());
  SchemaAuditFinish finishAudit = startDatabaseSchemaAudit(*db);
  Status result = runSchemaSteps(*db);
  Status audit = finishAudit();
  if (result && !audit) return failWrap("database schema initialization failed", audit.error());
  return result;
}

void ensureSessionMeta() {
  auto db = agentDB();
  if (!db) return;
  // Every statement is create-if-missing or adds a column, so an error here is a column that
  // exists already or something the later steps report themselves.
  (void)db->exec(Context::background(),
                 "CREATE TABLE IF NOT EXISTS session_meta ("
                 "session_key TEXT PRIMARY KEY, "
                 "archived INTEGER NOT NULL DEFAULT 0, "
                 "archived_at TEXT)");
  (void)db->exec(Context::background(), "ALTER TABLE session_meta ADD COLUMN title TEXT");
  (void)db->exec(Context::background(), "ALTER TABLE session_meta ADD COLUMN pinned INTEGER");
  (void)db->exec(Context::background(), "ALTER TABLE session_meta ADD COLUMN title_src INTEGER");
  ensureSessionPrefsColumns();
  ensurePromptsTable();
  ensureProjectsTable();
  ensureVaultTable();
  ensureArchiveTable();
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

Status runPendingDatabaseMigration() { return {}; }

}  // namespace kelto
