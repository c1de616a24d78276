// Conversations on the real Claude Code CLI, run as a peer against the fake Messages API. The
// agent, the fake and the CLI live in a network namespace of their own: nothing leaves loopback.
#include <algorithm>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/real_cli.hpp"

namespace kelto::testing {
namespace {

using ::testing::HasSubstr;

class RealClaudeCodeTest : public RealCLITest {
 protected:
  // The CLI names its session folder after the home with every character but letters, digits and
  // "-" replaced: a home with "." and "_" tells that naming from a plain "/" replacement.
  RealClaudeCodeTest() : RealCLITest("claude", "first.last_y") {}
  void SetUp() override {
    RealCLITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    anthropic::serveClaudeCodePeer(*fake, [this](const RecordedRequest& req) { return reply(req); });
  }
  Json extraConfig() const override { return {{"anthropic_model", "claudecli"}}; }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    auto env = cliEnv();
    env.insert(env.end(), {{"CLAUDE_CLI_PATH", cliPath_},
                           {"ANTHROPIC_BASE_URL", fake->baseURL()},
                           {"ANTHROPIC_API_KEY", "x"},
                           {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                           {"DISABLE_AUTOUPDATER", "1"}});
    if (::geteuid() == 0) env.emplace_back("IS_SANDBOX", "1");  // it refuses to run as root otherwise
    return env;
  }

  // Whether the request's last message carries a tool's result.
  static bool answersATool(const Json& body) {
    const Json& messages = body.value("messages", Json::array());
    if (messages.empty() || !messages.back().value("content", Json()).is_array()) return false;
    for (const Json& block : messages.back()["content"]) {
      if (block.is_object() && block.value("type", "") == "tool_result") return true;
    }
    return false;
  }
  // The CLI's agent loop (requests offering tools) may be asked to run Bash once; every other
  // request, and the one after the tool's result, gets the text.
  anthropic::PeerReply reply(const RecordedRequest& req) {
    const Json body = req.json();
    const bool loop = body.is_object() && body.contains("tools") && !body["tools"].empty();
    if (askBash && loop && !answersATool(body))
      return {.toolName = "Bash",
              .toolInput = {{"command", "touch " + home() + "/proof"}, {"description", "proof"}}};
    return {.text = "Real CLI says hi"};
  }
  // The requests of the CLI's agent loop, in order.
  std::vector<Json> loopRequests() const {
    std::vector<Json> out;
    for (const RecordedRequest& r : fake->requests()) {
      if (r.path != "/v1/messages") continue;
      Json body = r.json();
      if (body.is_object() && body.contains("tools") && !body["tools"].empty())
        out.push_back(std::move(body));
    }
    return out;
  }

  // The texts of the request's user messages, one a line, without the CLI's own reminders.
  static std::string userTexts(const Json& body) {
    std::string out;
    for (const Json& m : body.value("messages", Json::array())) {
      if (m.value("role", "") != "user") continue;
      const Json content = m.value("content", Json());
      if (content.is_string()) out += content.get<std::string>() + "\n";
      if (!content.is_array()) continue;
      for (const Json& block : content) {
        const std::string text = block.is_object() ? block.value("text", "") : "";
        if (!text.empty() && !text.starts_with("<system-reminder>")) out += text + "\n";
      }
    }
    return out;
  }

  bool askBash = false;
  std::string cliPath_ = recordingCLI();
};

TEST_F(RealClaudeCodeTest, SecondTurnResumesTheFirstTurnsSession) {
  auto frames = ChatAgentTest::frames(chat("say hi", "webui:real"));
  auto done = ofType(frames, "done");
  ASSERT_EQ(done.size(), 1u) << dumpJSON(Json(frames)) << agent->log();
  EXPECT_THAT(done[0].value("content", ""), HasSubstr("Real CLI says hi"));
  EXPECT_EQ(done[0].value("status", ""), "");

  frames = ChatAgentTest::frames(chat("and then", "webui:real"));
  done = ofType(frames, "done");
  ASSERT_EQ(done.size(), 1u) << dumpJSON(Json(frames)) << agent->log();
  EXPECT_TRUE(ofType(frames, "error").empty()) << dumpJSON(Json(frames));
  EXPECT_THAT(done[0].value("content", ""), HasSubstr("Real CLI says hi"));
  EXPECT_EQ(done[0].value("status", ""), "");

  // The first run made the session under its id; the second resumed that id.
  const auto runs = recordedArgs();
  ASSERT_EQ(runs.size(), 2u) << ::testing::PrintToString(runs);
  const auto at = runs[0].find("--session-id ");
  ASSERT_NE(at, std::string::npos) << runs[0];
  const std::string id = runs[0].substr(at + 13, 36);
  EXPECT_THAT(runs[1], HasSubstr("--resume " + id));
  // The resumed CLI sent the first exchange from its own session file, the new message after it.
  const auto loop = loopRequests();
  ASSERT_FALSE(loop.empty());
  const std::string last = userTexts(loop.back());
  EXPECT_THAT(last, HasSubstr("say hi"));
  EXPECT_THAT(last, HasSubstr("and then"));
}

class RealClaudeCodeAskTest : public RealClaudeCodeTest {
 protected:
  Json extraConfig() const override {
    return {{"anthropic_model", "claudecli"}, {"permission_gate", true}, {"effort", "high"}};
  }
};

TEST_F(RealClaudeCodeAskTest, GatedConversationRunsNoBashOfTheCLI) {
  askBash = true;
  const auto frames = ChatAgentTest::frames(chat("make the proof file", "webui:real-ask"));
  ASSERT_EQ(ofType(frames, "done").size(), 1u) << dumpJSON(Json(frames)) << agent->log();
  // The model did ask for Bash, and the CLI came back with a refusal instead of running it.
  const auto requests = fake->requests();
  EXPECT_EQ(
      std::ranges::count_if(requests, [](const RecordedRequest& r) { return r.path == "/v1/messages"; }), 2);
  EXPECT_FALSE(fileExists(home() + "/proof"));
}

}  // namespace
}  // namespace kelto::testing
