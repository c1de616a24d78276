// A turn cut by kill -9: the next start finishes the activity record it left running, once.
#include <csignal>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "tool_agent.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

class KilledTurnTest : public ToolAgentTest {
 protected:
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    auto env = ToolAgentTest::extraEnv();
    env.emplace_back("KELTO_WEB_FETCH_ALLOW_LOOPBACK", "1");
    return env;
  }

  // The record on the turn's user row, as stored.
  Json activity(const std::string& session) {
    std::string stored = sql("SELECT activity_json FROM conversations WHERE session_key='" + session +
                             "' AND role='user' ORDER BY id LIMIT 1");
    if (!stored.empty() && stored.back() == '\n') stored.pop_back();
    return Json::parse(stored, nullptr, false);
  }
};

TEST_F(KilledTurnTest, TheNextStartFinishesARecordLeftRunningAsInterruptedOnce) {
  // The page answers only when its client goes away, so the call is pending when the agent dies.
  fake->route("GET", "/held", {ScriptedResponse{.holdHead = true}});
  anthropic::StreamBuilder first({.inputTokens = 10});
  first.text({"Half of the answer"}).toolUse("f1", "web_fetch", {dumpJSON(Json{{"url", fake->baseURL() + "/held"}})});
  script({first.stop("tool_use", 5).response(), answer("never asked")});
  auto stream = open("go", "k1");
  ASSERT_TRUE(eventually([&] { return activity("k1").dump().find("\"pending\"") != std::string::npos; }, 20s))
      << activity("k1").dump() << agent->log();
  EXPECT_EQ(activity("k1")["state"], "running");

  ASSERT_GT(agent->pid(), 0);  // never kill(-1, ...)
  ASSERT_EQ(::kill(agent->pid(), SIGKILL), 0);
  ASSERT_TRUE(agent->waitExit(10s).has_value());
  startAgent();
  const Json want = {{"id", activity("k1")["id"]},
                     {"blocks",
                      {{{"kind", "text"}, {"text", "Half of the answer"}},
                       {{"kind", "tools"},
                        {"calls",
                         {{{"id", "f1"},
                           {"tool", "web_fetch"},
                           {"status", "unknown"},
                           {"input", fake->baseURL() + "/held"}}}}}}},
                     {"state", "interrupted"},
                     {"placement", "after"}};
  EXPECT_EQ(activity("k1"), want);
  EXPECT_TRUE(agent->waitForLog("[chat-activity] 1 record(s) left running by an earlier process", 5s))
      << agent->log();

  // Finished once: the next start finds nothing left to finish.
  agent.reset();
  startAgent();
  EXPECT_EQ(activity("k1"), want);
  EXPECT_EQ(agent->log().find("left running by an earlier process"), std::string::npos) << agent->log();
}

}  // namespace
}  // namespace kelto::testing
