// Schema preparation: the base tables, the default permissions, repeat runs, older databases,
// the failure rule of each step, and initDB / closeDB.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/schema_steps.hpp"
#include "core/database.hpp"
#include "core/db/locks.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "support/scoped_env.hpp"

namespace kelto {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;

class SchemaTest : public testing::AgentDBTest {
 protected:
  std::vector<std::string> tables() {
    return rows(
        "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  }
  std::vector<std::string> columns(const std::string& table) {
    return rows("SELECT name FROM pragma_table_info(?) ORDER BY cid", dbArgs(table));
  }
  // The whole schema as SQLite keeps it, to compare two states.
  std::vector<std::string> schema() {
    return rows("SELECT type, name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
  }
  // Log lines of failed preparation steps.
  std::vector<std::string> failureLogs() { return logsContaining("failed"); }
};

TEST_F(SchemaTest, EmptyDatabaseGetsTheBaseTablesAndDefaultPermissions) {
  ASSERT_NO_FATAL_FAILURE(openDB());
  ASSERT_TRUE(initializeDatabaseSchema(*agentDB(), agentSchemaSteps()));

  // The subsystems' schema functions create nothing yet, so these are all the tables.
  EXPECT_THAT(tables(), ElementsAre("conversation_affinity", "conversation_summaries",
                                    "conversation_tool_steps_deleted", "conversations", "permissions",
                                    "session_meta", "settings"));
  EXPECT_THAT(columns("conversations"), ElementsAre("id", "session_key", "role", "content", "tool_use_id",
                                                    "tool_name", "created_at", "manager_id", "image_path"));
  EXPECT_THAT(columns("session_meta"),
              ElementsAre("session_key", "archived", "archived_at", "title", "pinned", "title_src"));
  EXPECT_THAT(columns("conversation_affinity"), ElementsAre("session_key", "session_id"));
  EXPECT_THAT(rows("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name"),
              ElementsAre("archived_execution_session", "idx_conversations_created",
                          "idx_conversations_session", "uniq_session_manager_id"));
  EXPECT_THAT(
      rows("SELECT tool_name, allowed FROM permissions ORDER BY tool_name"),
      ElementsAre("file_list|1", "file_read|1", "file_write|1", "shell|1", "web_fetch|1", "web_search|1"));
  EXPECT_THAT(failureLogs(), IsEmpty());
}

TEST_F(SchemaTest, SecondRunChangesNothingAndKeepsADeniedTool) {
  ASSERT_NO_FATAL_FAILURE(openDB());
  ASSERT_TRUE(initializeDatabaseSchema(*agentDB(), agentSchemaSteps()));
  ASSERT_NO_FATAL_FAILURE(exec("UPDATE permissions SET allowed=0 WHERE tool_name='shell'"));
  const auto before = schema();
  const auto permissionsBefore = rows("SELECT id, tool_name, allowed FROM permissions ORDER BY id");

  ASSERT_TRUE(initializeDatabaseSchema(*agentDB(), agentSchemaSteps()));

  EXPECT_EQ(schema(), before);
  EXPECT_EQ(rows("SELECT id, tool_name, allowed FROM permissions ORDER BY id"), permissionsBefore);
  EXPECT_THAT(rows("SELECT allowed FROM permissions WHERE tool_name='shell'"), ElementsAre("0"));
  EXPECT_THAT(failureLogs(), IsEmpty());
}

TEST_F(SchemaTest, OlderConversationsTableGainsManagerIDAndImagePath) {
  ASSERT_NO_FATAL_FAILURE(openDB());
  ASSERT_NO_FATAL_FAILURE(
      exec("CREATE TABLE conversations (id INTEGER PRIMARY KEY AUTOINCREMENT, session_key TEXT NOT NULL, "
           "role TEXT NOT NULL, content TEXT NOT NULL, tool_use_id TEXT, tool_name TEXT, "
           "created_at DATETIME DEFAULT (datetime('now')))"));
  ASSERT_NO_FATAL_FAILURE(
      exec("INSERT INTO conversations (session_key, role, content) VALUES ('k', 'user', 'kept')"));

  ASSERT_TRUE(initializeDatabaseSchema(*agentDB(), agentSchemaSteps()));
  ASSERT_TRUE(initializeDatabaseSchema(*agentDB(), agentSchemaSteps()));

  EXPECT_THAT(columns("conversations"), IsSupersetOf({"manager_id", "image_path"}));
  EXPECT_THAT(rows("SELECT content, manager_id, image_path FROM conversations"),
              ElementsAre("kept|NULL|NULL"));
  EXPECT_THAT(logsContaining("column failed"), IsEmpty());
}

// Failures of real statements: a stop-step ends the preparation, a logged step only logs.
TEST_F(SchemaTest, FailingStatementsStopOrLogByStep) {
  ASSERT_NO_FATAL_FAILURE(openDB("stop.db"));
  // An index may not share the name of a table that a later step creates.
  ASSERT_NO_FATAL_FAILURE(exec("CREATE TABLE blocker (x)"));
  ASSERT_NO_FATAL_FAILURE(exec("CREATE INDEX conversation_summaries ON blocker(x)"));
  auto stopped = initializeDatabaseSchema(*agentDB(), agentSchemaSteps());
  ASSERT_FALSE(stopped);
  EXPECT_THAT(stopped.error().text(), ::testing::HasSubstr("conversation_summaries"));
  // The archived tool steps come after the failure and never ran.
  EXPECT_THAT(rows("SELECT name FROM sqlite_master WHERE name='conversation_tool_steps_deleted'"), IsEmpty());

  ASSERT_NO_FATAL_FAILURE(openDB("logged.db"));
  ASSERT_NO_FATAL_FAILURE(exec("CREATE TABLE uniq_session_manager_id (x)"));
  ASSERT_TRUE(initializeDatabaseSchema(*agentDB(), agentSchemaSteps()));
  EXPECT_THAT(logsContaining("[db] add uniq_session_manager_id failed: "), ::testing::SizeIs(1));
  EXPECT_THAT(tables(), ::testing::Contains("conversation_tool_steps_deleted"));
}

struct StepFaultCase {
  std::string step;
  std::string error;
  std::optional<std::string> wantError;  // the preparation's error; nullopt when it succeeds
  std::vector<std::string> wantLogs;     // the log lines expected, each by a part of its text
};

TEST_F(SchemaTest, EachStepFollowsItsFailureRule) {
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
      {"ensureSessionMeta", "boom", std::nullopt, {}},
  };
  int n = 0;
  for (const StepFaultCase& c : cases) {
    SCOPED_TRACE(c.step);
    ASSERT_NO_FATAL_FAILURE(openDB("fault" + std::to_string(n++) + ".db"));
    std::vector<std::string> ran;
    setSchemaStepFaultForTesting([&](std::string_view step) -> std::optional<Error> {
      ran.emplace_back(step);
      if (step == c.step) return Error(c.error);
      return std::nullopt;
    });
    clearLogs();

    auto st = initializeDatabaseSchema(*agentDB(), agentSchemaSteps());

    const std::vector<std::string> newLogs = logsContaining("");
    if (c.wantError) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), *c.wantError);
      ASSERT_FALSE(ran.empty());
      EXPECT_EQ(ran.back(), c.step) << "no step may run after a stop";
    } else {
      EXPECT_TRUE(st) << st.error().text();
      EXPECT_EQ(ran.back(), "ensureNotifications");
    }
    ASSERT_EQ(newLogs.size(), c.wantLogs.size()) << ::testing::PrintToString(newLogs);
    for (size_t i = 0; i < newLogs.size(); ++i) EXPECT_THAT(newLogs[i], ::testing::HasSubstr(c.wantLogs[i]));
  }
}

TEST_F(SchemaTest, InitDBOpensPreparesLogsAndCloseReleasesTheFileLock) {
  testing::ScopedEnv env;
  env.unset("KELTO_DATABASE_ENABLED");

  ASSERT_TRUE(initAgentDB());
  ASSERT_TRUE(databaseOpen());
  EXPECT_THAT(tables(), ::testing::Contains("conversations"));
  EXPECT_THAT(logsContaining("[db] Initialized at " + dir_.file("agent.db")), ::testing::SizeIs(1));
  // While open, the agent holds the database file lock shared; a transfer cannot have it.
  EXPECT_FALSE(databaseFileLock(DBLockMode::Exclusive));

  closeDB();
  EXPECT_TRUE(databaseOpen()) << "the handle stays installed after closing";
  EXPECT_TRUE(databaseFileLock(DBLockMode::Exclusive));
}

}  // namespace
}  // namespace kelto
