// A conversation on the real Codex CLI in app-server mode, its model a fake Responses API server:
// the agent, the fake, Codex and the agent's own tool server live in a network namespace of their own.
#include <filesystem>
#include <optional>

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
    env.insert(env.end(),
               {{"CODEX_CLI_PATH", kBin + "/codex"}, {"FAKE_API_KEY", "x"}, {"CODEX_HOME", codexHome_}});
    return env;
  }

  void writeConfig() {
    std::filesystem::create_directories(codexHome_);
    writeTestFile(codexHome_ + "/config.toml",
                  "model = \"fake-model\"\nmodel_provider = \"fake\"\n"
                  "[model_providers.fake]\nname = \"fake\"\nbase_url = \"" +
                      fake->baseURL() +
                      "/v1\"\nenv_key = \"FAKE_API_KEY\"\n"
                      "wire_api = \"responses\"\n");
  }
  std::string threadOf(const std::string& session) {
    const Json record = Json::parse(
        sql("SELECT value FROM settings WHERE key='cli-session:codex-cli:" + session + "'"), nullptr, false);
    return record.is_object() ? record.value("id", "") : "";
  }
  std::vector<RecordedRequest> responsesRequests() const {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : fake->requests())
      if (r.path == openai::kResponsesPath) out.push_back(r);
    return out;
  }
  // For a failure's message: the tools each request offered and the tool results it carried.
  std::string requestTrail() const {
    std::string out;
    for (const RecordedRequest& r : responsesRequests()) {
      const Json body = r.json();
      out += "request:";
      for (const Json& t : body.value("tools", Json::array()))
        out += " " + t.value("name", t.value("type", ""));
      for (const Json& item : body.value("input", Json::array()))
        if (item.value("type", "") == "function_call_output") out += " output: " + item.dump();
      out += "\n";
    }
    return out;
  }
  // A call of the shell tool the request offers, asking to run `command` outside the sandbox: the
  // tool's name and its arguments, shaped by the tool's own parameter schema.
  static std::optional<std::pair<std::string, std::string>> escalatedShellCall(const Json& body,
                                                                               const std::string& command) {
    for (const Json& tool : body.value("tools", Json::array())) {
      const std::string name = tool.value("name", "");
      if (name != "shell" && name != "shell_command" && name != "exec_command") continue;
      const Json props = tool.value("parameters", Json::object()).value("properties", Json::object());
      Json args = Json::object();
      const std::string field = props.contains("cmd") ? "cmd" : "command";
      if (props.contains(field) && props[field].value("type", "") == "array")
        args[field] = Json::array({"sh", "-c", command});
      else
        args[field] = command;
      if (props.contains("sandbox_permissions")) args["sandbox_permissions"] = "require_escalated";
      if (props.contains("with_escalated_permissions")) args["with_escalated_permissions"] = true;
      if (props.contains("justification")) args["justification"] = "make the proof file";
      return std::pair{name, args.dump()};
    }
    return std::nullopt;
  }

  // Codex refuses helper links in a home under the system temporary folder, so its home lives in
  // the build folder, one per test.
  const std::string codexHome_ = kCLIDir + "/codex-home-" + randomHex(8);
};

TEST_F(RealCodexTest, TwoTurnsOnOneThreadKeepTheWindowAndCompactNatively) {
  writeConfig();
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
  const std::string thread = threadOf("webui:real-codex");
  ASSERT_FALSE(thread.empty()) << agent->log();

  // The second turn goes on the same thread: Codex itself sends the first exchange again.
  const auto second = ofType(ChatAgentTest::frames(chat("and then", "webui:real-codex")), "done");
  ASSERT_EQ(second.size(), 1u) << agent->log();
  EXPECT_EQ(second[0].value("status", ""), "completed") << agent->log();
  EXPECT_EQ(threadOf("webui:real-codex"), thread);
  const std::string last = responsesRequests().back().body;
  EXPECT_THAT(last, HasSubstr("say hi"));
  EXPECT_THAT(last, HasSubstr("Real Codex says hi"));
  EXPECT_THAT(last, HasSubstr("and then"));

  const auto compacted = post(R"({"session_key":"webui:real-codex"})", "POST", "/compact");
  ASSERT_EQ(compacted.status, 200) << compacted.body << agent->log();
  const Json result = Json::parse(compacted.body, nullptr, false);
  EXPECT_EQ(result.value("native", false), true) << compacted.body;
}

class RealCodexGatedTest : public RealCodexTest {
 protected:
  Json extraConfig() const override {
    return {{"anthropic_model", "codex-cli"}, {"permission_gate", true}, {"effort", "high"}};
  }
};

TEST_F(RealCodexGatedTest, CommandNeedingApprovalIsDeclinedAndNeverRuns) {
  writeConfig();
  const std::string proof = home() + "/proof";
  fake->route("POST", std::string(openai::kResponsesPath), [proof](const RecordedRequest& req) {
    const Json body = req.json();
    if (body.dump().find("function_call_output") == std::string::npos) {
      if (auto call = escalatedShellCall(body, "touch " + proof))
        return openai::responsesFunctionCallStream(call->first, call->second, "call_1",
                                                   {.promptTokens = 100});
    }
    return openai::responsesTextStream("Could not make it", {.promptTokens = 100});
  });

  const auto frames = ChatAgentTest::frames(chat("make the proof file", "webui:real-codex-ask"));
  const auto done = ofType(frames, "done");
  ASSERT_EQ(done.size(), 1u) << dumpJSON(Json(frames)) << agent->log();
  // The fake found Codex's shell tool and asked for it with raised permissions.
  ASSERT_GE(responsesRequests().size(), 2u) << requestTrail();
  const auto errors = ofType(frames, "error");
  ASSERT_EQ(errors.size(), 1u) << dumpJSON(Json(frames)) << requestTrail();
  EXPECT_THAT(errors[0].value("content", ""), HasSubstr("Codex needs approval for an action"));
  EXPECT_EQ(done[0].value("status", ""), "interrupted");
  EXPECT_FALSE(fileExists(proof));
}

}  // namespace
}  // namespace kelto::testing
