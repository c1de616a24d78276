// The projects table and its upgrades, the activity stamps and their triggers, and the retention
// record; on SQLite and on PostgreSQL.
#include "projects/project_schema.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "projects/tests/project_db_fixture.hpp"

namespace kelto {
namespace {

using testing::ProjectDBTest;

class ProjectSchemaTest : public testing::OnEachDBBackend<ProjectDBTest> {
 protected:
  void prepare() {
    auto st = ensureProjectRetention(*agentDB());
    ASSERT_TRUE(st) << st.error().text();
  }
  std::string stamp(std::string_view key) {
    auto r = rows("SELECT last_activity_at FROM session_meta WHERE session_key=?", dbArgs(key));
    return r.empty() ? "none" : r[0];
  }
  // Whole seconds between the stamp and now.
  std::int64_t age(std::string_view key) {
    auto r = rows("SELECT unixepoch('now') - unixepoch(last_activity_at) FROM session_meta WHERE session_key=?",
                  dbArgs(key));
    return r.empty() ? -1 : std::stoll(r[0]);
  }
};

KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(ProjectSchemaTest);

TEST_P(ProjectSchemaTest, ProjectsColumnsInOrderAndRepeatable) {
  ensureProjectsTable(*agentDB());  // a second run adds nothing and fails nothing
  auto cols = agentDB()->query(Context::background(), "SELECT * FROM projects LIMIT 0");
  ASSERT_TRUE(cols);
  std::vector<std::string> names;
  for (size_t i = 0; i < cols->columnCount(); ++i) names.push_back(cols->columnName(i));
  EXPECT_EQ(names, (std::vector<std::string>{"id", "name", "instructions", "created_at", "updated_at", "mcp_scope",
                                             "tool_policy", "sidebar_order", "retention_action",
                                             "retention_after_seconds", "followup_suggestions",
                                             "allow_model_switch"}));
  exec("INSERT INTO projects(id, name, created_at, updated_at) VALUES('j1', 'A', 't', 't')");
  EXPECT_EQ(rows("SELECT mcp_scope, tool_policy, sidebar_order, retention_action, retention_after_seconds, "
                 "followup_suggestions, allow_model_switch FROM projects"),
            std::vector<std::string>{"||NULL|off|86400|0|0"});
}

TEST_P(ProjectSchemaTest, BackfillThenRepeatChangesNothing) {
  exec("INSERT INTO session_meta(session_key) VALUES('webui:old'), ('webui:empty')");
  exec("INSERT INTO conversations(session_key, role, content, created_at) VALUES "
       "('webui:old', 'user', 'a', '2020-01-02 03:04:05'), ('webui:old', 'user', 'b', '2021-05-06 07:08:09')");
  ASSERT_NO_FATAL_FAILURE(prepare());
  EXPECT_EQ(stamp("webui:old"), "2021-05-06 07:08:09");
  EXPECT_LT(age("webui:empty"), 60);
  EXPECT_EQ(rows("SELECT id, revision FROM session_retention_changes"), std::vector<std::string>{"1|0"});

  exec("UPDATE session_meta SET last_activity_at='2019-01-01 00:00:00' WHERE session_key='webui:empty'");
  ASSERT_NO_FATAL_FAILURE(prepare());
  EXPECT_EQ(stamp("webui:empty"), "2019-01-01 00:00:00");
  EXPECT_EQ(rows("SELECT id, revision FROM session_retention_changes"), std::vector<std::string>{"1|0"});
}

TEST_P(ProjectSchemaTest, TriggersKeepTheStamp) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  // A new row without a stamp is stamped now.
  exec("INSERT INTO session_meta(session_key) VALUES('webui:a')");
  EXPECT_LT(age("webui:a"), 60);

  // Messages: an older time never moves the stamp back, a newer one moves it on, and a message of
  // a conversation without a row makes the row.
  exec("UPDATE session_meta SET last_activity_at='2022-06-01 00:00:00' WHERE session_key='webui:a'");
  exec("INSERT INTO conversations(session_key, role, content, created_at) "
       "VALUES('webui:a', 'user', 'old', '2021-01-01 00:00:00')");
  EXPECT_EQ(stamp("webui:a"), "2022-06-01 00:00:00");
  exec("INSERT INTO conversations(session_key, role, content, created_at) "
       "VALUES('webui:a', 'user', 'new', '2023-01-01T10:00:00Z')");
  EXPECT_EQ(stamp("webui:a"), "2023-01-01 10:00:00");
  exec("INSERT INTO conversations(session_key, role, content, created_at) "
       "VALUES('webui:b', 'user', 'x', '2024-02-02 02:02:02')");
  EXPECT_EQ(stamp("webui:b"), "2024-02-02 02:02:02");

  // A content change stamps now; an update that keeps the content does not.
  exec("UPDATE conversations SET content='old' WHERE content='old'");
  EXPECT_EQ(stamp("webui:a"), "2023-01-01 10:00:00");
  exec("UPDATE conversations SET content='edited' WHERE content='old'");
  EXPECT_LT(age("webui:a"), 60);

  // A tool step that finishes stamps its conversation.
  exec("INSERT INTO tool_execution_audit(session_key) VALUES('webui:b')");
  exec("UPDATE tool_execution_audit SET finished_at='x' WHERE session_key='webui:b'");
  EXPECT_LT(age("webui:b"), 60);

  // Archiving leaves the stamp; unarchiving stamps now.
  exec("UPDATE session_meta SET last_activity_at='2020-01-01 00:00:00', archived=1 WHERE session_key='webui:b'");
  EXPECT_EQ(stamp("webui:b"), "2020-01-01 00:00:00");
  exec("UPDATE session_meta SET archived=0 WHERE session_key='webui:b'");
  EXPECT_LT(age("webui:b"), 60);

  // touchSessionActivity stamps now.
  exec("UPDATE session_meta SET last_activity_at='2020-01-01 00:00:00' WHERE session_key='webui:a'");
  touchSessionActivity("webui:a");
  EXPECT_LT(age("webui:a"), 60);
  // Stamps are written once a second per conversation: in the next second it stamps again.
  const auto second = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::this_thread::sleep_until(second + std::chrono::milliseconds(1010));
  exec("UPDATE session_meta SET last_activity_at='2020-01-01 00:00:00' WHERE session_key='webui:a'");
  touchSessionActivity("webui:a");
  EXPECT_LT(age("webui:a"), 60);
}

TEST_P(ProjectSchemaTest, RetentionEventsRaiseTheRevisionAndMarkRemovedKeys) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  EXPECT_FALSE(sessionRemovedByRetention("webui:del"));
  exec("INSERT INTO session_retention_events(session_key, action, processed_at) VALUES "
       "('webui:arch', 'archive', 't'), ('webui:del', 'delete', 't')");
  EXPECT_FALSE(sessionRemovedByRetention("webui:arch"));
  EXPECT_EQ(rows("SELECT revision FROM session_retention_changes"), std::vector<std::string>{"2"});
  exec("UPDATE session_retention_events SET action='purge' WHERE session_key='webui:arch'");
  EXPECT_EQ(rows("SELECT revision FROM session_retention_changes"), std::vector<std::string>{"3"});
  EXPECT_TRUE(sessionRemovedByRetention("webui:del"));
  EXPECT_TRUE(sessionRemovedByRetention("webui:arch"));
  EXPECT_FALSE(sessionRemovedByRetention("webui:other"));
}

}  // namespace
}  // namespace kelto
