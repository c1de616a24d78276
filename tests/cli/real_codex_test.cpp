// A conversation on the real Codex CLI in app-server mode, its model a fake Responses API server:
// the agent, the fake, Codex and the agent's own tool server live in a network namespace of their own.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "cli/real_cli.hpp"

namespace kelto::testing {
namespace {

using ::testing::HasSubstr;

class RealCodexTest : public RealCLITest {
 protected:
  RealCodexTest() : RealCLITest("codex") {}
  void TearDown() override {
    RealCLITest::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(codexHome_, ec);
  }
  Json extraConfig() const override { return {{"anthropic_model", "codex-cli"}}; }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    auto env = cliEnv();
    env.insert(env.end(), {{"CODEX_CLI_PATH", kBin + "/codex"}, {"FAKE_API_KEY", "x"}, {"CODEX_HOME", codexHome_}});
    return env;
  }

  // Codex refuses helper links in a home under the system temporary folder, so its home lives in
  // the build folder, one per test.
  const std::string codexHome_ = kCLIDir + "/codex-home-" + randomHex(8);
};

TEST_F(RealCodexTest, TurnAnswersKeepsTheWindowAndCompactsNatively) {
  std::filesystem::create_directories(codexHome_);
  writeTestFile(codexHome_ + "/config.toml", "model = \"fake-model\"\nmodel_provider = \"fake\"\n[model_providers.fake]\n"
                                             "name = \"fake\"\nbase_url = \"" + fake->baseURL() + "/v1\"\n"
                                             "env_key = \"FAKE_API_KEY\"\nwire_api = \"responses\"\n");
  fake->route("POST", std::string(openai::kResponsesPath), [](const RecordedRequest&) {
    return openai::responsesTextStream("Real Codex says hi", {.promptTokens = 1200, .completionTokens = 30});
  });

  const auto frames = ChatAgentTest::frames(chat("say hi", "webui:real-codex"));
  const auto done = ofType(frames, "done");
  ASSERT_EQ(done.size(), 1u) << dumpJSON(Json(frames)) << agent->log();
  EXPECT_THAT(done[0].value("content", ""), HasSubstr("Real Codex says hi")) << agent->log();
  EXPECT_EQ(done[0].value("status", ""), "completed");
  EXPECT_EQ(done[0].value("model", ""), "codex-cli");
  // The window Codex reported for its model is the turn's and is kept for the conversation.
  const std::int64_t window = done[0].value("context_window", std::int64_t{0});
  EXPECT_GT(window, 0) << done[0].dump();
  EXPECT_EQ(sql("SELECT value FROM settings WHERE key='codex-window:webui:real-codex:codex-cli'"),
            std::to_string(window) + "\n");
  EXPECT_NE(sql("SELECT value FROM settings WHERE key='cli-session:codex-cli:webui:real-codex'").find("\"id\":"),
            std::string::npos);

  const auto compacted = post(R"({"session_key":"webui:real-codex"})", "POST", "/compact");
  ASSERT_EQ(compacted.status, 200) << compacted.body << agent->log();
  const Json result = Json::parse(compacted.body, nullptr, false);
  EXPECT_EQ(result.value("native", false), true) << compacted.body;
}

}  // namespace
}  // namespace kelto::testing
