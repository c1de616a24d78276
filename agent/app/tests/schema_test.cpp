// Schema preparation: the base tables, the default permissions, the template tables the history
// reader joins, repeat runs, older databases, the failure rule of each step, and initDB / closeDB.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/schema_steps.hpp"
#include "core/database.hpp"
#include "core/db/locks.hpp"
#include "core/store.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "support/scoped_env.hpp"
#include "turns/turn_schema.hpp"

namespace kelto {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;

// Runs the schema preparation against real SQLite files and compares the resulting tables,
// columns, indexes and log lines with fixed expectations. A test opens a database through the
// fixture, sometimes plants older or conflicting tables, runs initializeDatabaseSchema with
// agentSchemaSteps, and reads the state back through rows(). There a row appears as its columns
// joined by '|' and a null as NULL, as in "kept|NULL|NULL". The captured log is the second thing
// to check, because some failing steps leave the preparation successful. openDB has to come before
// agentDB() is dereferenced; the last test takes the initAgentDB path instead.
class SchemaTest : public testing::AgentDBTest {
 protected:
  // The filter drops SQLite's own tables, such as sqlite_sequence, which appears once a table uses
  // AUTOINCREMENT. Sorting by name makes the result independent of creation order.
  std::vector<std::string> tables() {
    return rows(
        "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  }
  std::vector<std::string> columns(const std::string& table) {
    return rows("SELECT name FROM pragma_table_info(?) ORDER BY cid", dbArgs(table));
  }
  // The whole schema as SQLite keeps it, to compare two states.
  std::vector<std::string> schema() {
    // Indexes that SQLite makes for PRIMARY KEY and UNIQUE constraints have a null sql, which
    // COALESCE turns into an empty string.
    return rows("SELECT type, name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
  }
  // Log lines of failed preparation steps.
  std::vector<std::string> failureLogs() { return logsContaining("failed"); }
};

TEST_F(SchemaTest, EmptyDatabaseGetsTheBaseTablesAndDefaultPermissions) {
  // A fatal failure inside a helper returns from that helper alone; the wrapper ends the test too,
  // so the next line does not run without a database.
  ASSERT_NO_FATAL_FAILURE(openDB());
  ASSERT_TRUE(initializeDatabaseSchema(*agentDB(), agentSchemaSteps()));

  // Most subsystems' schema functions create nothing yet, so these are all the tables.
  EXPECT_THAT(
      tables(),
      ElementsAre("agent_lock_channels", "agent_lock_state", "agent_mfa", "agent_mfa_grants",
                  "agent_mfa_recovery", "agent_tasks", "agent_work", "agent_work_events", "agent_work_execution", "chat_message_queue", "chat_queue_state", "chat_snippets", "claude_session_usage", "conversation_affinity",
                  "conversation_compactions", "conversation_summaries", "conversation_tool_steps",
                  "conversation_tool_steps_deleted", "conversations", "conversations_deleted",
                  "custom_prompts", "cycle_loops", "gmail_accounts", "gmail_project_accounts", "gmail_settings",
                  "goal_modes", "google_project_access",
                  "local_schedule_runs", "local_schedules", "merrowel_accounts", "merrowel_project_accounts",
                  "operator_notification_delivery", "operator_notifications", "pending_replies", "permissions",
                  "process_callbacks", "process_changes", "process_runs", "project_process_access",
                  "project_processes", "projects", "push_tokens",
                  "scheduled_context_actions", "scoped_values", "sdk_events", "sdk_receipts", "sdk_sessions", "secret_requests", "session_messages", "session_meta", "session_retention_changes", "session_retention_events",
                  "session_retention_purge_queue", "session_subagent_context", "session_subagents", "session_template_agent_requests", "session_template_locks", "session_template_runs",
                  "session_template_update_keys", "session_templates",
                  "settings", "shared_task_events", "shared_tasks", "telegram_running_turns", "tool_execution_audit", "tool_round_requests", "user_input_requests", "vault_items", "web_search_logs",
                  "work_external_results", "work_file_watches"));
  // ElementsAre compares order as well as content, so a column added by a new step belongs at the
  // place where that step appends it.
  EXPECT_THAT(columns("conversations"),
              ElementsAre("id", "session_key", "role", "content", "tool_use_id", "tool_name", "created_at",
                          "manager_id", "image_path", "followup_text", "followup_status", "read_aloud_key",
                          "read_aloud_audio", "voice_status", "voice_request", "voice_settings", "voice_payload",
                          "voice_error", "voice_audio", "voice_played", "voice_choice", "push_attempted",
                          "message_kind", "template_input_id", "activity_json", "question_dismissed"));
  // The archive is made before the template and activity steps, which add its last three columns.
  EXPECT_THAT(columns("conversations_deleted"),
              ElementsAre("id", "session_key", "role", "content", "tool_use_id", "tool_name", "created_at",
                          "image_path", "deleted_at", "reason", "session_title", "message_kind",
                          "template_input_id", "activity_json"));
  EXPECT_THAT(columns("session_meta"),
              ElementsAre("session_key", "archived", "archived_at", "title", "pinned", "title_src", "model",
                          "effort", "live_thinking", "workspace_dir", "permission", "last_in", "last_out",
                          "prompt_id", "project_id", "verification", "auto_compact", "followup_suggestions",
                          "session_slug", "short_voice_mode", "last_activity_at", "created_at",
                          "last_read_message_id"));
  EXPECT_THAT(columns("conversation_affinity"), ElementsAre("session_key", "session_id"));
  // The preparation seeds one row here, so a new database already has settings to read: id 1, not
  // enabled, 8 hours.
  EXPECT_THAT(rows("SELECT id, enabled, hours, last_step, failures, blocked_until FROM agent_mfa"),
              ElementsAre("1|0|8|-1|0|0"));
  // The two conditions come back as 1 or 0, so the row reads: id 1, no secret, not enabled, not
  // locked, updated_at set. The time is tested for presence because its value differs from run to
  // run.
  EXPECT_THAT(
      rows("SELECT id, secret_enc IS NULL, enabled, locked, updated_at IS NOT NULL FROM agent_lock_state"),
      ElementsAre("1|1|0|0|1"));
  // The condition on sql leaves out automatic constraint indexes, so the list holds those made by
  // CREATE INDEX. Names sort by byte, and '_' comes before lowercase letters: idx_conv_del_session
  // stands before idx_conversations_created.
  EXPECT_THAT(rows("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name"),
              ElementsAre("archived_execution_session", "chat_queue_pending", "chat_queue_waiting", "chat_snippets_scope",
                          "compaction_history_session", "cycle_loops_due", "execution_message", "goal_modes_waiting",
                          "idx_conv_del_session",
                          "idx_conversations_created", "idx_conversations_session_rows",
                          "idx_pending_replies_next", "idx_websearch_created", "local_schedule_due", "local_schedule_history",
                          "local_schedule_queued", "local_schedule_running", "local_schedule_session",
                          "operator_notification_revision", "operator_notification_unread",
                          "process_callback_pending", "process_project", "process_run_state", "push_device_identity", "sdk_event_session", "secret_requests_session", "session_message_history", "session_retention_activity", "session_slug_unique", "shared_task_history",
                          "shared_task_project", "shared_task_session", "subagents_parent",
                          "tool_audit_session",
                          "tool_round_requests_session", "uniq_session_manager_id", "user_input_pending", "work_child_task",
                          "work_events_inbox", "work_execution_plan", "work_one_active", "work_status_due",
                          "work_task_owner"));
  // The default set is six tools, all allowed. Sorting by name keeps the check independent of the
  // order of insertion.
  EXPECT_THAT(
      rows("SELECT tool_name, allowed FROM permissions ORDER BY tool_name"),
      ElementsAre("file_list|1", "file_read|1", "file_write|1", "shell|1", "web_fetch|1", "web_search|1"));
  // A logged step can fail while the preparation still returns success, so the true result above
  // does not rule out failures; this does for lines that contain "failed".
  EXPECT_THAT(failureLogs(), IsEmpty());
}

TEST_F(SchemaTest, SecondRunChangesNothingAndKeepsADeniedTool) {
  ASSERT_NO_FATAL_FAILURE(openDB());
  ASSERT_TRUE(initializeDatabaseSchema(*agentDB(), agentSchemaSteps()));
  // Stands for a choice the user made. A second run that wrote the defaults again would put this
  // back to 1.
  ASSERT_NO_FATAL_FAILURE(exec("UPDATE permissions SET allowed=0 WHERE tool_name='shell'"));
  const auto before = schema();
  // The ids are read too, so that deleting and reinserting a row can show up even when its tool
  // name and permission come out the same.
  const auto permissionsBefore = rows("SELECT id, tool_name, allowed FROM permissions ORDER BY id");

  ASSERT_TRUE(initializeDatabaseSchema(*agentDB(), agentSchemaSteps()));

  EXPECT_EQ(schema(), before);
  EXPECT_EQ(rows("SELECT id, tool_name, allowed FROM permissions ORDER BY id"), permissionsBefore);
  // Equality with the earlier rows would also hold if the UPDATE above had matched no row; this
  // shows that the denial was really stored and survived.
  EXPECT_THAT(rows("SELECT allowed FROM permissions WHERE tool_name='shell'"), ElementsAre("0"));
  EXPECT_THAT(failureLogs(), IsEmpty());
}

// A start on an existing database writes nothing, so it waits for no flush.
TEST_F(SchemaTest, SecondRunCommitsNothing) {
  ASSERT_NO_FATAL_FAILURE(openDB());
  ASSERT_TRUE(initializeDatabaseSchema(*agentDB(), agentSchemaSteps()));
  sqlite3* watcher = nullptr;
  // A second connection is needed because data_version does not move for a connection's own
  // commits. Read-only without the create flag also means that a wrong path fails here instead of
  // making an empty file.
  ASSERT_EQ(sqlite3_open_v2(dir_.file("agent.db").c_str(), &watcher, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  // Another connection's commit changes what this one reads here.
  auto dataVersion = [&] {
    // The number means something only when compared with another reading from the same connection.
    // Finalizing the statement after each reading ends its read transaction, so the next call sees
    // the current state of the file.
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(watcher, "PRAGMA data_version", -1, &st, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    const std::int64_t v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  };
  const std::int64_t before = dataVersion();

  ASSERT_TRUE(initializeDatabaseSchema(*agentDB(), agentSchemaSteps()));

  // This is stricter than comparing schema(): dropping a trigger and creating it again would leave
  // the same schema text but still commit, and so change this number.
  EXPECT_EQ(dataVersion(), before);
  sqlite3_close(watcher);
}

TEST_F(SchemaTest, OlderConversationsTableGainsManagerIDAndImagePath) {
  ASSERT_NO_FATAL_FAILURE(openDB());
  // The table lacks manager_id and image_path. Since it exists before the preparation, creating it
  // if absent changes nothing, and the columns can only arrive by ALTER TABLE.
  ASSERT_NO_FATAL_FAILURE(
      exec("CREATE TABLE conversations (id INTEGER PRIMARY KEY AUTOINCREMENT, session_key TEXT NOT NULL, "
           "role TEXT NOT NULL, content TEXT NOT NULL, tool_use_id TEXT, tool_name TEXT, "
           "created_at DATETIME DEFAULT (datetime('now')))"));
  // The row is older than the new columns, so it shows that adding them keeps stored data and
  // leaves the new fields null.
  ASSERT_NO_FATAL_FAILURE(
      exec("INSERT INTO conversations (session_key, role, content) VALUES ('k', 'user', 'kept')"));

  ASSERT_TRUE(initializeDatabaseSchema(*agentDB(), agentSchemaSteps()));
  // The second run meets columns that are already there. SQLite has no "if not exists" for ADD
  // COLUMN, so the step itself has to count an existing column as done.
  ASSERT_TRUE(initializeDatabaseSchema(*agentDB(), agentSchemaSteps()));

  // Other steps append more columns to this table, so the check asks for these two and leaves the
  // rest open.
  EXPECT_THAT(columns("conversations"), IsSupersetOf({"manager_id", "image_path"}));
  EXPECT_THAT(rows("SELECT content, manager_id, image_path FROM conversations"),
              ElementsAre("kept|NULL|NULL"));
  // Matches the wording of the column steps, such as "[db] add manager_id column failed: ...",
  // which would appear if a repeated addition were taken for an error.
  EXPECT_THAT(logsContaining("column failed"), IsEmpty());
}

// Content is a variant. The placeholders make an unexpected kind show up as a readable mismatch,
// where a plain std::get would throw.
std::string text(const Message& m) {
  if (auto* s = std::get_if<std::string>(&m.content)) return *s;
  return std::holds_alternative<std::monostate>(m.content) ? "<none>" : "<other>";
}

// Joins role and text, so a user message "hello" becomes "user: hello" and one comparison covers
// role, content and order.
std::vector<std::string> texts(const std::vector<Message>& history) {
  std::vector<std::string> out;
  for (const Message& m : history) out.push_back(m.role + ": " + text(m));
  return out;
}

// The history reader joins the template run tables and columns; on the agent's own schema it
// must read stored conversations and template starts.
TEST_F(SchemaTest, HistoryReadsWorkOnThePreparedSchema) {
  ASSERT_NO_FATAL_FAILURE(openDB());
  ASSERT_TRUE(initializeDatabaseSchema(*agentDB(), agentSchemaSteps()));
  // The readers have to work after a restart as well, so they run on a schema that was prepared
  // twice.
  ASSERT_TRUE(initializeDatabaseSchema(*agentDB(), agentSchemaSteps()));
  const Context bg;

  ASSERT_TRUE(saveMessage(bg, "k", "user", "hello"));
  ASSERT_TRUE(saveMessage(bg, "k", "assistant", "hi there"));
  EXPECT_THAT(texts(getConversationHistory(bg, "k", 10)), ElementsAre("user: hello", "assistant: hi there"));
  // With -1 and 0 the whole conversation comes back. This reader returns its error as a value, so
  // a missing table or column would be named in the failure message.
  auto since = getConversationHistorySince(bg, "k", -1, 0);
  ASSERT_TRUE(since) << since.error().text();
  EXPECT_THAT(texts(*since), ElementsAre("user: hello", "assistant: hi there"));

  // The request_id 'run-1' is the link: the conversation row below carries it in
  // template_input_id. The initial_message differs on purpose from that row's own content.
  ASSERT_NO_FATAL_FAILURE(
      exec("INSERT INTO session_template_runs (request_id, session_key, template_id, prompt_id, snapshot, "
           "values_json, initial_message, created_at) "
           "VALUES ('run-1', 't', 'tpl_1', 'p1', '{}', '{}', 'Session template: Weekly report', 'now')"));
  ASSERT_NO_FATAL_FAILURE(
      exec("INSERT INTO conversations (session_key, role, content, message_kind, template_input_id) "
           "VALUES ('t', 'user', 'Weekly report', 'template_start', 'run-1')"));
  ASSERT_TRUE(saveMessage(bg, "t", "assistant", "on it"));
  auto started = getConversationHistorySince(bg, "t", -1, 0);
  ASSERT_TRUE(started) << started.error().text();
  // The first text is the run's initial_message, not the stored content 'Weekly report', which
  // shows that the reader found the run. The assistant row has no run and must still be returned,
  // so the join may not drop rows without a match.
  EXPECT_THAT(texts(*started), ElementsAre("user: Session template: Weekly report", "assistant: on it"));
  // Ordinary rows got the columns' defaults.
  EXPECT_THAT(rows("SELECT DISTINCT message_kind || '|' || template_input_id FROM conversations "
                   "WHERE session_key='k'"),
              ElementsAre("|"));
}

TEST_F(SchemaTest, TemplateTablesHaveTheirColumnsAndLocksGoWithTheirConversation) {
  ASSERT_NO_FATAL_FAILURE(openDB());
  ASSERT_TRUE(initializeDatabaseSchema(*agentDB(), agentSchemaSteps()));

  // "notnull" is quoted because it is an SQLite keyword. request_id reads 0 there although it is
  // the primary key: SQLite reports a declared NOT NULL, and pk 1 marks the key column.
  EXPECT_THAT(rows("SELECT name, type, \"notnull\", pk FROM pragma_table_info('session_template_runs') "
                   "ORDER BY cid"),
              ElementsAre("request_id|TEXT|0|1", "session_key|TEXT|1|0", "template_id|TEXT|1|0",
                          "prompt_id|TEXT|1|0", "snapshot|TEXT|1|0", "values_json|TEXT|1|0",
                          "initial_message|TEXT|1|0", "created_at|TEXT|1|0"));
  // SQLite refuses to add a NOT NULL column unless it has a non-null default, hence the empty
  // string. dflt_value is the SQL text of the default, so it reads as two quotes.
  EXPECT_THAT(rows("SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info('conversations') "
                   "WHERE name IN ('message_kind', 'template_input_id') ORDER BY cid"),
              ElementsAre("message_kind|TEXT|1|''", "template_input_id|TEXT|1|''"));
  EXPECT_THAT(columns("session_template_locks"), ElementsAre("session_key", "policy"));
  EXPECT_THAT(columns("session_templates"), ElementsAre("id", "definition", "updated_at"));

  // Two sessions, so that the deletion of one can be told apart from clearing the whole lock
  // table.
  ASSERT_NO_FATAL_FAILURE(exec("INSERT INTO session_meta (session_key) VALUES ('gone'), ('kept')"));
  ASSERT_NO_FATAL_FAILURE(
      exec("INSERT INTO session_template_locks (session_key, policy) VALUES ('gone', '{}'), ('kept', '{}')"));
  // The statement names session_meta alone; the matching lock has to be removed by the trigger
  // that the template tables bring.
  ASSERT_NO_FATAL_FAILURE(exec("DELETE FROM session_meta WHERE session_key='gone'"));
  EXPECT_THAT(rows("SELECT session_key FROM session_template_locks"), ElementsAre("kept"));
}

TEST_F(SchemaTest, AnArchiveTableGetsTheTemplateAndActivityColumnsToo) {
  ASSERT_NO_FATAL_FAILURE(openDB());
  // As an older agent's archive of deleted conversations has it.
  ASSERT_NO_FATAL_FAILURE(
      exec("CREATE TABLE conversations_deleted (id INTEGER PRIMARY KEY, session_key TEXT, content TEXT, "
           "created_at "
           "DATETIME)"));
  ASSERT_NO_FATAL_FAILURE(exec("INSERT INTO conversations_deleted (id, content) VALUES (1, 'old')"));
  ASSERT_TRUE(initializeDatabaseSchema(*agentDB(), agentSchemaSteps()));
  ASSERT_TRUE(initializeDatabaseSchema(*agentDB(), agentSchemaSteps()));
  // An existing archive keeps its own four columns and gains the last three. Columns that a new
  // archive has from its creation, such as deleted_at and reason, are not added. The second run
  // must not add anything twice.
  EXPECT_THAT(columns("conversations_deleted"),
              ElementsAre("id", "session_key", "content", "created_at", "message_kind", "template_input_id",
                          "activity_json"));
  EXPECT_THAT(
      rows("SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?) WHERE name='activity_json'",
           dbArgs("conversations_deleted")),
      ElementsAre("activity_json|TEXT|1|''"));
  // Rows that were there before read as having no record.
  EXPECT_THAT(rows("SELECT id || '|' || activity_json FROM conversations_deleted"), ElementsAre("1|"));
}

TEST_F(SchemaTest, ActivityColumnReturnsErrorsOtherThanAnExistingColumn) {
  ASSERT_NO_FATAL_FAILURE(openDB());
  // Called directly, outside the step list, on a database with no tables. The missing table has to
  // come back as an error and not be mistaken for the harmless case of an existing column.
  auto missing = ensureChatActivity(*agentDB());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), ::testing::HasSubstr("no such table: conversations"));

  // Creates conversations but not the archive, which the last check of this test relies on.
  ASSERT_NO_FATAL_FAILURE(prepareBaseTables());
  ASSERT_TRUE(ensureChatActivity(*agentDB()));
  EXPECT_TRUE(ensureChatActivity(*agentDB())) << "an existing column counts as success";
  EXPECT_THAT(rows("SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info('conversations') "
                   "WHERE name='activity_json'"),
              ElementsAre("activity_json|TEXT|1|''"));
  // The step adds its column to the archive where there is one. Here there is none: both calls
  // succeeded and did not create it.
  EXPECT_THAT(rows("SELECT name FROM sqlite_master WHERE name='conversations_deleted'"), IsEmpty());
}

// Failures of real statements: a stop-step ends the preparation, a logged step only logs.
TEST_F(SchemaTest, FailingStatementsStopOrLogByStep) {
  ASSERT_NO_FATAL_FAILURE(openDB("stop.db"));
  // An index may not share the name of a table that a later step creates.
  ASSERT_NO_FATAL_FAILURE(exec("CREATE TABLE blocker (x)"));
  // Tables and indexes share one namespace in SQLite. Creating the table conversation_summaries
  // therefore fails even with "if not exists", which covers an existing table but not an index of
  // that name.
  ASSERT_NO_FATAL_FAILURE(exec("CREATE INDEX conversation_summaries ON blocker(x)"));
  auto stopped = initializeDatabaseSchema(*agentDB(), agentSchemaSteps());
  ASSERT_FALSE(stopped);
  EXPECT_THAT(stopped.error().text(), ::testing::HasSubstr("conversation_summaries"));
  // The archived tool steps come after the failure and never ran.
  EXPECT_THAT(rows("SELECT name FROM sqlite_master WHERE name='conversation_tool_steps_deleted'"), IsEmpty());

  ASSERT_NO_FATAL_FAILURE(openDB("logged.db"));
  // The same clash the other way round: a table occupies the name of an index that the preparation
  // wants to create. That step logs its failure and the run goes on.
  ASSERT_NO_FATAL_FAILURE(exec("CREATE TABLE uniq_session_manager_id (x)"));
  ASSERT_TRUE(initializeDatabaseSchema(*agentDB(), agentSchemaSteps()));
  EXPECT_THAT(logsContaining("[db] add uniq_session_manager_id failed: "), ::testing::SizeIs(1));
  // This table was missing after the stopped run above, so its presence shows that a logged
  // failure does not cut the preparation short.
  EXPECT_THAT(tables(), ::testing::Contains("conversation_tool_steps_deleted"));
}

// One injected failure and what must follow from it. The step named here does not run into a real
// SQL error; the fault hook supplies the error text.
struct StepFaultCase {
  // Has to equal the name that the preparation passes to the hook, since a misspelt name injects
  // nothing.
  std::string step;
  std::string error;
  std::optional<std::string> wantError;  // the preparation's error; nullopt when it succeeds
  std::vector<std::string> wantLogs;     // the log lines expected, each by a part of its text
  std::string setup = {};                // statements run on the new database first
};

TEST_F(SchemaTest, EachStepFollowsItsFailureRule) {
  // The cases cover three rules. Some steps stop the preparation and pass their error on, with a
  // prefix for ensureGmailTables: "boom" becomes "Gmail schema: boom". Others log and continue, as
  // ensureLockSchema does. The rest continue without a log line: permissions, ensureSessionMeta,
  // and image_path when the error says the column already exists.
  const std::vector<StepFaultCase> cases = {
      {"conversations", "disk full", "disk full", {}},
      {"ensureMFA", "boom", "boom", {}},
      {"ensureGmailTables", "boom", "Gmail schema: boom", {}},
      {"ensureLockSchema",
       "lock schema: boom",
       std::nullopt,
       {"[db] lock schema init failed: lock schema: boom"}},
      {"ensureResilienceSchema", "boom", std::nullopt, {"[db] resilience schema init failed: boom"}},
      // Without the column the index over it fails too, and is only logged as well.
      {"conversations.manager_id",
       "disk I/O error",
       std::nullopt,
       {"[db] add manager_id column failed: disk I/O error", "[db] add uniq_session_manager_id failed: "}},
      {"conversations.image_path", "duplicate column name: image_path", std::nullopt, {}},
      {"permissions", "boom", std::nullopt, {}},
      // On a database that has the tables already: the template tables' trigger needs session_meta,
      // the activity index and triggers its project and archive columns, the creation-time
      // backfill the archive that the step ends by making, the shared tasks' trigger projects.
      {"ensureSessionMeta",
       "boom",
       std::nullopt,
       {},
       "CREATE TABLE session_meta (session_key TEXT PRIMARY KEY, archived INTEGER NOT NULL DEFAULT 0, "
       "project_id TEXT);"
       "CREATE TABLE conversations_deleted (id INTEGER PRIMARY KEY, session_key TEXT NOT NULL, created_at "
       "DATETIME);"
       "CREATE TABLE projects (id TEXT PRIMARY KEY)"},
      {"ensureTemplateMessages", "boom", "boom", {}},
  };
  int n = 0;
  for (const StepFaultCase& c : cases) {
    SCOPED_TRACE(c.step);
    // A new file for each case (fault0.db, fault1.db, ...), because tables left by an earlier case
    // would hide what a skipped step fails to create.
    ASSERT_NO_FATAL_FAILURE(openDB("fault" + std::to_string(n++) + ".db"));
    if (!c.setup.empty()) {
      ASSERT_NO_FATAL_FAILURE(exec(c.setup));
    }
    std::vector<std::string> ran;
    // The name is recorded before the decision, so a failing step is itself the last entry in ran.
    // The check for a stop depends on that.
    setSchemaStepFaultForTesting([&](std::string_view step) -> std::optional<Error> {
      ran.emplace_back(step);
      if (step == c.step) return Error(c.error);
      return std::nullopt;
    });
    // Drops what opening and setup may have logged, so the lines counted below come from the
    // preparation.
    clearLogs();

    auto st = initializeDatabaseSchema(*agentDB(), agentSchemaSteps());

    const std::vector<std::string> newLogs = logsContaining("");
    if (c.wantError) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), *c.wantError);
      // Needed before back(), which is undefined on an empty vector.
      ASSERT_FALSE(ran.empty());
      EXPECT_EQ(ran.back(), c.step) << "no step may run after a stop";
    } else {
      EXPECT_TRUE(st) << st.error().text();
      // ensureNotifications is the final step, so seeing it last proves the run got to the end. A
      // step added after it has to be named here.
      EXPECT_EQ(ran.back(), "ensureNotifications");
    }
    // The sizes must agree before the loop indexes wantLogs, and an unexpected extra line fails
    // here too. The manager_id case expects two lines, first for the column and then for the index
    // over it.
    ASSERT_EQ(newLogs.size(), c.wantLogs.size()) << ::testing::PrintToString(newLogs);
    for (size_t i = 0; i < newLogs.size(); ++i) EXPECT_THAT(newLogs[i], ::testing::HasSubstr(c.wantLogs[i]));
  }
}

TEST_F(SchemaTest, InitDBOpensPreparesLogsAndCloseReleasesTheFileLock) {
  testing::ScopedEnv env;
  // Keeps a value from the developer's shell from influencing what initAgentDB does.
  env.unset("KELTO_DATABASE_ENABLED");

  // No openDB here: opening, file locking, preparation and logging are left to the agent's own
  // start function.
  ASSERT_TRUE(initAgentDB());
  ASSERT_TRUE(databaseOpen());
  EXPECT_THAT(tables(), ::testing::Contains("conversations"));
  EXPECT_THAT(logsContaining("[db] Initialized at " + dir_.file("agent.db")), ::testing::SizeIs(1));
  // While open, the agent holds the database file lock shared; a transfer cannot have it.
  EXPECT_FALSE(databaseFileLock(DBLockMode::Exclusive));

  closeDB();
  // databaseOpen() tells that a handle is installed, not that the connection can still be used.
  EXPECT_TRUE(databaseOpen()) << "the handle stays installed after closing";
  // The same request was refused above; it succeeds now because closeDB gave up the shared lock.
  EXPECT_TRUE(databaseFileLock(DBLockMode::Exclusive));
}

}  // namespace
}  // namespace kelto
