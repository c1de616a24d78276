// A managed agent's mailbox, repository and task tools through /chat: the mailboxes the manager
// delivered before the start, the requests the fake manager sees, and clone addresses whose
// token reaches neither the model nor the database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/manager_dialect.hpp"
#include "tool_agent.hpp"

namespace kelto::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fake_manager = manager;

class ManagedMailToolsTest : public ToolAgentTest {
 protected:
  bool standalone() const override { return false; }
  Json baseConfig() const override {
    Json cfg = withWebUI(ToolAgentTest::baseConfig());
    cfg["manager_host"] = fake->baseURL();
    cfg["gateway_token"] = "g";
    cfg["workspace_dir"] = dir.file("ws");
    // The manager's delivery of an earlier run, read at start.
    std::filesystem::create_directories(dir.file("ws"));
    writeTestFile(dir.file("ws/mailboxes.json"),
                  R"({"default_mailbox_id":1,"mailboxes":{"1":{"email":"a@b.c","mode":"full_access"}}})");
    return cfg;
  }
  void route(std::string method, std::string pattern, std::vector<ScriptedResponse> answers) {
    fake->route(std::move(method), std::move(pattern), fake_manager::agentAPIRoute("g", std::move(answers)));
  }
};

TEST_F(ManagedMailToolsTest, MailboxAndProjectToolsGoThroughTheManager) {
  route("GET", std::string(fake_manager::kAgentMailPrefix) + "*", {jsonAnswer(404, {{"error", "not found"}})});
  route("GET", std::string(fake_manager::kAgentReposPath) + "/*",
        {jsonAnswer(200, {{"repo_url", "https://git.example/r.git"},
                          {"branch", "main"},
                          {"clone_url", "https://x-access:tok123@git.example/r.git"}})});
  const auto results = toolTurn("webui:m1", {{"mail_read", {{"message_id", "a/b"}}},
                                             {"project_repos", {{"action", "clone_url"}, {"repo_id", 3}}},
                                             {"project_tasks", Json::object()}});
  ASSERT_EQ(results.size(), 3u) << agent->log();
  EXPECT_THAT(toolText(results[0]), HasSubstr("mail_read: not found (HTTP 404)"));
  EXPECT_THAT(toolText(results[1]), StartsWith("repo: https://git.example/r.git\nbranch: main\nclone_url: "
                                               "https://git.example/r.git\n"));
  EXPECT_THAT(toolText(results[2]), HasSubstr("unknown action \"\" (must be list, create, or update)"));

  const auto mail = fake->requests("GET", std::string(fake_manager::kAgentMailPrefix) + "*");
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].target, "/api/agent/mail/a%2Fb");
  EXPECT_EQ(mail[0].header("Authorization"), "Bearer g");

  // The catalogue the model got names the delivered mailbox.
  const Json tools = modelRequests().front().json()["tools"];
  std::vector<std::string> names;
  for (const Json& t : tools) {
    const std::string name = t.value("name", "");
    if (name.starts_with("mail_") || name.starts_with("calendar_")) {
      names.push_back(name);
      EXPECT_THAT(t.value("description", ""), HasSubstr(" (mailbox: a@b.c)")) << name;
    }
  }
  EXPECT_EQ(names.size(), 8u) << tools.dump();

  // Whatever the agent kept of the turn holds the address, but not its token.
  std::string stored;
  for (const char* suffix : {"", "-wal"}) {
    if (auto bytes = readFile(dir.file(std::string("agent.db") + suffix))) stored += *bytes;
  }
  EXPECT_THAT(stored, HasSubstr("git.example/r.git"));
  EXPECT_THAT(stored + agent->log(), Not(HasSubstr("tok123")));
}

}  // namespace
}  // namespace kelto::testing
