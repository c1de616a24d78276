// A conversation on the real Claude Code CLI, run as a peer against the fake Messages API. The
// agent, the fake and the CLI live in a network namespace of their own: nothing leaves loopback.
#include <algorithm>
#include <optional>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "blackbox/chat_agent.hpp"
#include "support/netns.hpp"

namespace kelto::testing {
namespace {

const std::string kCLIDir = KELTO_REAL_CLI_DIR;

// Why the pinned CLI cannot run here; empty when it can.
std::string realCLIMissing() {
  if (auto reason = readFile(kCLIDir + "/skip-reason")) return *reason;
  if (!fileExists(kCLIDir + "/node_modules/.bin/claude")) return "no install in " + kCLIDir;
  return "";
}

class RealClaudeCodeTest : public ChatAgentTest {
 protected:
  void SetUp() override {
    if (std::string missing = realCLIMissing(); !missing.empty())
      GTEST_SKIP() << "real Claude Code not installed: " << missing;
    auto made = NetNamespace::create();
    if (!made) GTEST_SKIP() << made.error().text();
    ns_ = std::move(*made);
    inside_.emplace(*ns_);
    if (!inside_->entered()) GTEST_SKIP() << "could not enter the network namespace";
    ChatAgentTest::SetUp();
    anthropic::serveClaudeCodePeer(*fake, [this](const RecordedRequest& req) { return reply(req); });
  }
  void TearDown() override {
    agent.reset();
    fake.reset();
    inside_.reset();
    ns_.reset();
  }
  Json extraConfig() const override { return {{"anthropic_model", "claudecli"}}; }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    std::vector<std::pair<std::string, std::string>> env{
        {"CLAUDE_CLI_PATH", kCLIDir + "/node_modules/.bin/claude"},
        {"ANTHROPIC_BASE_URL", fake->baseURL()},
        {"ANTHROPIC_API_KEY", "x"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        {"DISABLE_AUTOUPDATER", "1"}};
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
  std::string home() const { return dir.path() + "/home"; }

  bool askBash = false;
  std::unique_ptr<NetNamespace> ns_;
  std::optional<InNetNamespace> inside_;
};

TEST_F(RealClaudeCodeTest, TurnAnswersWithTheModelsText) {
  const auto frames = ChatAgentTest::frames(chat("say hi", "webui:real"));
  const auto done = ofType(frames, "done");
  ASSERT_EQ(done.size(), 1u) << dumpJSON(Json(frames)) << agent->log();
  EXPECT_THAT(done[0].value("content", ""), ::testing::HasSubstr("Real CLI says hi"));
  EXPECT_EQ(done[0].value("status", ""), "");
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
