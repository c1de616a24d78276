// Project retention over the real agent: a purge after a restart, an archive that cancels input
// cards and leaves busy conversations alone, and the images a purge removes or keeps.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "chat_agent.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

class ProjectRetentionTest : public WebUIAgentTest {
 protected:
  std::string project(const std::string& action) {
    auto r = uiRequest("POST", "/ui/api/projects",
                       Json{{"action", "save"},
                            {"name", "P"},
                            {"session_retention", {{"action", action}, {"after_seconds", 60}}}}
                           .dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body, nullptr, false)["project"].value("id", "");
  }
  void assign(const std::string& key, const std::string& id) {
    auto r = uiRequest("POST", "/ui/api/sessions", Json{{"action", "assign_project"}, {"key", key}, {"project", id}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  void idle(const std::string& key) {
    sql("UPDATE session_meta SET last_activity_at=datetime('now','-2 minutes') WHERE session_key='" + key + "'");
  }
  // The restart runs a pass at once.
  void restart() {
    agent.reset();
    cookie.clear();
    startAgent();
  }
  bool waitForLog(const std::string& text, std::chrono::seconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (agent->log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

TEST_F(ProjectRetentionTest, PurgeAfterARestartLeavesOnlyItsRecord) {
  fake->route("POST", std::string(openai::kChatPath), {answer("hello"), answer("hello"), answer("hello")});
  chat("hi", "K");
  chat("hi", "other");
  const std::string p = project("purge");
  assign("K", p);
  fs::create_directories(dir.file("images"));
  for (const char* name : {"own.png", "shared.png"}) std::ofstream(dir.file(std::string("images/") + name)) << "png";
  std::ofstream(dir.file("x")) << "keep";
  sql("UPDATE conversations SET image_path='[\"own.png\",\"shared.png\"]' WHERE session_key='K' AND role='user'");
  sql("UPDATE conversations SET image_path='shared.png' WHERE session_key='other' AND role='user'");
  sql("INSERT INTO session_retention_purge_queue(session_key, max_conv_id, images) VALUES('old', 0, '[\"../x\"]')");
  idle("K");
  const std::string revision = sql("SELECT revision FROM session_retention_changes");

  restart();
  ASSERT_TRUE(waitForLog("[retention] session K: purge")) << agent->log();
  EXPECT_EQ(sql("SELECT action FROM session_retention_events WHERE session_key='K'"), "purge\n");
  for (const char* table : {"session_subagents", "chat_message_queue", "chat_queue_state", "conversations",
                            "conversations_deleted", "conversation_compactions", "conversation_tool_steps_deleted",
                            "tool_execution_audit", "secret_requests", "user_input_requests", "tool_round_requests",
                            "session_template_locks", "session_meta"}) {
    EXPECT_EQ(sql(std::string("SELECT COUNT(*) FROM ") + table + " WHERE session_key='K'"), "0\n") << table;
  }
  EXPECT_NE(sql("SELECT revision FROM session_retention_changes"), revision);
  EXPECT_FALSE(fs::exists(dir.file("images/own.png")));
  EXPECT_TRUE(fs::exists(dir.file("images/shared.png")));
  // The unsafe row is reported and kept, and removes nothing.
  EXPECT_TRUE(fs::exists(dir.file("x")));
  EXPECT_EQ(sql("SELECT session_key FROM session_retention_purge_queue"), "old\n");
  EXPECT_TRUE(waitForLog("[retention] cleanup will retry")) << agent->log();

  EXPECT_NE(chat("again", "K").find("This conversation was removed by its project retention policy. Start a new "
                                    "conversation."),
            std::string::npos);
}

TEST_F(ProjectRetentionTest, ArchiveCancelsCardsAndSkipsStandingWork) {
  fake->route("POST", std::string(openai::kChatPath), {answer("a"), answer("b")});
  const std::string p = project("archive");
  for (const char* key : {"K", "scheduled"}) {
    chat("hi", key);
    assign(key, p);
  }
  sql("INSERT INTO user_input_requests(id, session_key, request_key, message_id, spec, created_at) "
      "VALUES('q1', 'K', 'r1', 1, '{}', 'x')");
  sql("INSERT INTO local_schedules(session_key, name, kind, cron_expr, payload, next_at, created_at) "
      "VALUES('scheduled', 'n', 'prompt', '0 9 * * *', '{}', 4000000000, 0)");
  for (const char* key : {"K", "scheduled"}) idle(key);

  restart();
  ASSERT_TRUE(waitForLog("[retention] session K: archive")) << agent->log();
  EXPECT_EQ(sql("SELECT session_key, archived FROM session_meta WHERE session_key IN ('K','scheduled') ORDER BY 1"),
            "K|1\nscheduled|0\n");
  EXPECT_EQ(sql("SELECT status FROM user_input_requests WHERE id='q1'"), "cancelled\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM local_schedules WHERE session_key='scheduled'"), "1\n");
}

}  // namespace
}  // namespace kelto::testing
