// The schema step list: every subsystem's schema function in the order the tables depend on
// each other, each with its failure rule.
#include "app/schema_steps.hpp"

#include "base/log.hpp"
#include "channels/channel_schema.hpp"
#include "cli_engines/cli_schema.hpp"
#include "cli_turns/kimi_turn.hpp"
#include "core/database.hpp"
#include "mail/mail_schema.hpp"
#include "manager/manager_schema.hpp"
#include "models/plimbo_session.hpp"
#include "ops/ops_schema.hpp"
#include "processes/process_store.hpp"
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

template <void (*F)(Database&)>
Status reportsNothing(Database& db) {
  F(db);
  return {};
}

// session_meta and the session-level tables that extend it; errors are ignored.
Status ensureSessionMeta(Database& db) {
  (void)ensureSessionMetaTable(db);  // reports nothing by contract
  ensureSessionPrefsColumns(db);
  ensurePromptsTable(db);
  ensureProjectsTable(db);
  ensureVaultTable(db);
  ensureArchiveTable(db);
  return {};
}

constexpr SchemaStep kSchemaSteps[] = {
    {"initClaudeCodeUsageSchema", reportsNothing<initClaudeCodeUsageSchema>, OnFailure::kIgnored},
    {"conversations", createBaseTables, OnFailure::kStops},
    {"conversations.manager_id",
     addManagerIDColumn,
     OnFailure::kLogged,
     "[db] add manager_id column failed: ",
     {},
     true},
    {"conversations.image_path",
     addImagePathColumn,
     OnFailure::kLogged,
     "[db] add image_path column failed: ",
     {},
     true},
    {"uniq_session_manager_id", createManagerIDIndex, OnFailure::kLogged,
     "[db] add uniq_session_manager_id failed: "},
    {"initToolAuditSchema", initToolAuditSchema, OnFailure::kStops},
    {"initExecutionHistory", initExecutionHistory, OnFailure::kStops},
    {"permissions", insertDefaultPermissions, OnFailure::kIgnored},
    {"initWebSearchSchema", reportsNothing<initWebSearchSchema>, OnFailure::kIgnored},
    {"initTaskSchema", reportsNothing<initTaskSchema>, OnFailure::kIgnored},
    {"ensureResilienceSchema", ensureResilienceSchema, OnFailure::kLogged,
     "[db] resilience schema init failed: "},
    {"ensureMFA", ensureMFA, OnFailure::kStops},
    {"ensureLockSchema", ensureLockSchema, OnFailure::kLogged, "[db] lock schema init failed: "},
    {"ensureSessionMeta", ensureSessionMeta, OnFailure::kIgnored},
    {"ensurePlimboSessionSchema", ensurePlimboSessionSchema, OnFailure::kStops},
    {"ensureFollowupSuggestions", ensureFollowupSuggestions, OnFailure::kStops},
    {"ensureShortVoice", ensureShortVoice, OnFailure::kStops},
    {"ensurePush", ensurePush, OnFailure::kStops},
    {"ensureGmailTables", ensureGmailTables, OnFailure::kStops, {}, "Gmail schema"},
    {"ensureSessionTemplates", ensureSessionTemplates, OnFailure::kStops},
    {"ensureTemplateMessages", ensureTemplateMessages, OnFailure::kStops},
    {"conversation_summaries", createConversationSummaries, OnFailure::kStops},
    {"ensureChatActivity", ensureChatActivity, OnFailure::kStops},
    {"ensureCompactionHistory", ensureCompactionHistory, OnFailure::kStops},
    {"conversation_tool_steps_deleted", createArchivedToolSteps, OnFailure::kStops},
    {"ensureSecretRequests", ensureSecretRequests, OnFailure::kStops},
    {"ensureToolRoundRequests", ensureToolRoundRequests, OnFailure::kStops},
    {"ensureScopedStorage", ensureScopedStorage, OnFailure::kStops},
    {"ensureProjectProcesses", ensureProjectProcesses, OnFailure::kStops},
    {"ensureProjectRetention", ensureProjectRetention, OnFailure::kStops},
    {"ensureUserInputRequests", ensureUserInputRequests, OnFailure::kStops},
    {"ensureSDKSchema", ensureSDKSchema, OnFailure::kStops},
    {"ensureMessageQueue", ensureMessageQueue, OnFailure::kStops},
    {"ensureLocalSubagents", ensureLocalSubagents, OnFailure::kStops},
    {"ensureLocalSchedules", ensureLocalSchedules, OnFailure::kStops},
    {"ensureDurableWork", ensureDurableWork, OnFailure::kStops},
    {"ensureCycleLoops", ensureCycleLoops, OnFailure::kStops},
    {"ensureGoalModes", ensureGoalModes, OnFailure::kStops},
    {"ensureSessionCreatedAt", ensureSessionCreatedAt, OnFailure::kStops},
    {"ensureQuestionDismissal", ensureQuestionDismissal, OnFailure::kStops},
    {"ensureSessionReadState", ensureSessionReadState, OnFailure::kStops},
    {"ensureSessionMessaging", ensureSessionMessaging, OnFailure::kStops},
    {"ensureSharedTasks", ensureSharedTasks, OnFailure::kStops},
    {"ensureChatSnippets", ensureChatSnippets, OnFailure::kStops},
    {"ensureNotifications", ensureNotifications, OnFailure::kStops},
};

}  // namespace

std::span<const SchemaStep> agentSchemaSteps() { return kSchemaSteps; }

Status initAgentDB() {
  TRY(initDB(agentSchemaSteps()));
  if (auto st = migrateLegacyKimiSessions(); !st) {
    KLOG("[kimi-cli] legacy continuity import failed; original map was kept: {}", st.error());
  }
  logDatabaseInitialized();
  return {};
}

}  // namespace kelto
