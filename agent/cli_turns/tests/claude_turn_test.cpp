// The Claude Code turn against the fake CLI: events, the saved answer and the usage report.
#include "cli_turns/claude_turn.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "manager/usage_reports.hpp"
#include "session/tests/session_db_fixture.hpp"
#include "support/fake_programs.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "turns/turn_event.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using kelto::testing::ScopedEnv;
using kelto::testing::TempDir;
using kelto::testing::writeTestFile;

class ClaudeTurnTest : public testing::SessionDBTest {
 protected:
  void SetUp() override {
    SessionDBTest::SetUp();
    env_.set("HOME", home_.path())
        .set("XDG_DATA_HOME", home_.file("data"))
        .set("CLAUDE_CLI_PATH", kelto::testing::fakeProgramDir() + "/claude")
        .set("FAKE_SCENARIO", home_.file("scenario.json"));
    ManagerReportHooks hooks;
    hooks.usage = [this](const UsageReport& r) { usage_.push_back(r); };
    setManagerReportHooksForTesting(hooks);
  }
  void TearDown() override {
    setManagerReportHooksForTesting({});
    SessionDBTest::TearDown();
  }
  std::vector<SSEEvent> run(const json& steps, const std::string& key) {
    writeTestFile(home_.file("scenario.json"), dumpJSON(steps));
    std::vector<SSEEvent> events;
    streamClaudeCode(Context::background(), [&](SSEEvent ev) { events.push_back(std::move(ev)); }, key, "hello", {});
    return events;
  }
  static std::vector<std::string> types(const std::vector<SSEEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.type + (e.status.empty() ? "" : ":" + e.status));
    return out;
  }

  TempDir home_;
  ScopedEnv env_;
  std::vector<UsageReport> usage_;
};

TEST_F(ClaudeTurnTest, AnswerIsSavedAndReportedOnce) {
  auto events = run(json::parse(R"([{"text":"fine"}])"), "webui:u");
  EXPECT_EQ(types(events), (std::vector<std::string>{"chunk", "cli_response", "done"}));
  EXPECT_EQ(events.back().content, "fine");
  EXPECT_EQ(rows("SELECT content FROM conversations WHERE role='assistant'"), std::vector<std::string>{"fine"});
  ASSERT_EQ(usage_.size(), 1u);
  EXPECT_EQ(usage_[0].channel, "claude-cli");
  EXPECT_EQ(usage_[0].costSource, "subscription");
  EXPECT_EQ(usage_[0].sessionID, "webui:u");
  EXPECT_EQ(usage_[0].inputTokens, 17);
  EXPECT_EQ(usage_[0].assistantContent, "fine");
}

TEST_F(ClaudeTurnTest, FailedCLIReportsNothingAndSavesNothing) {
  auto events = run(json::parse(R"([{"stderr":"login expired\n"},{"exit":1}])"), "webui:f");
  EXPECT_EQ(types(events), (std::vector<std::string>{"error", "done:interrupted"}));
  EXPECT_EQ(events[0].content, "Claude CLI failed (exit status 1): login expired");
  EXPECT_TRUE(rows("SELECT content FROM conversations WHERE role='assistant'").empty());
  EXPECT_TRUE(usage_.empty());

  // A start failure ends the turn once as well.
  env_.set("CLAUDE_CLI_PATH", home_.path());
  events = run(json::parse(R"([])"), "webui:f");
  EXPECT_EQ(types(events), (std::vector<std::string>{"error", "done:interrupted"}));
  EXPECT_EQ(events[0].content, "Claude CLI not found. Install: npm i -g @anthropic-ai/claude-code");
}

}  // namespace
}  // namespace kelto
