// A conversation on Codex through /chat, with the fake codex app-server of tests/fakes.
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "chat_agent.hpp"
#include "support/fake_programs.hpp"

namespace kelto::testing {
namespace {

class CodexAgentTest : public ChatAgentTest {
 protected:
  Json extraConfig() const override { return {{"anthropic_model", "codex-cli"}}; }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    return {{"CODEX_CLI_PATH", fakeProgramDir() + "/codex"},
            {"FAKE_LOG", dir.file("fake.log")},
            {"FAKE_SCENARIO", dir.file("scenario.json")}};
  }
  void SetUp() override {
    scenario(Json::object());
    ChatAgentTest::SetUp();
  }
  void scenario(const Json& s) { writeTestFile(dir.file("scenario.json"), dumpJSON(s)); }
  // The agent's requests of one method, in order.
  std::vector<Json> sent(const std::string& method) {
    std::vector<Json> out;
    auto text = readFile(dir.file("fake.log"));
    if (!text) return out;
    for (const std::string& line : split(*text, "\n")) {
      if (line.empty()) continue;
      Json j = Json::parse(line);
      if (j.value("method", "") == method) out.push_back(j);
    }
    return out;
  }
  static std::vector<Json> ofType(const std::vector<Json>& frames, const std::string& type) {
    std::vector<Json> out;
    for (const Json& f : frames) {
      if (f.value("type", "") == type) out.push_back(f);
    }
    return out;
  }
};

TEST_F(CodexAgentTest, ThreadIsStartedThenResumedUntilAnotherRowIsWritten) {
  const auto frames = ChatAgentTest::frames(chat("hi there", "webui:x1"));
  EXPECT_FALSE(ofType(frames, "chunk").empty());
  const auto done = ofType(frames, "done");
  ASSERT_EQ(done.size(), 1u) << dumpJSON(Json(frames));
  EXPECT_EQ(done[0].value("content", ""), "Hello there");
  EXPECT_EQ(done[0].value("model", ""), "codex-cli");
  ASSERT_EQ(sent("initialize").size(), 1u);
  EXPECT_EQ(sent("initialize")[0]["params"]["clientInfo"]["name"], "kelto_agent");
  ASSERT_EQ(sent("thread/start").size(), 1u);
  const Json params = sent("thread/start")[0]["params"];
  EXPECT_TRUE(params["cwd"].get<std::string>().starts_with("/"));
  EXPECT_EQ(params["config"]["mcp_servers.kelto"]["args"], Json::array({"--mcp"}));
  EXPECT_NE(sent("turn/start")[0]["params"]["input"][0]["text"].get<std::string>().find("hi there"), std::string::npos);
  EXPECT_NE(sql("SELECT value FROM settings WHERE key='cli-session:codex-cli:webui:x1'").find("\"id\":\"thr_1\""),
            std::string::npos);

  chat("and then", "webui:x1");
  ASSERT_EQ(sent("thread/resume").size(), 1u);
  EXPECT_EQ(sent("thread/resume")[0]["params"]["threadId"], "thr_1");
  EXPECT_EQ(sent("thread/resume")[0]["params"]["excludeTurns"], true);
  EXPECT_EQ(sent("turn/start")[1]["params"]["input"][0]["text"], "and then");

  sql("INSERT INTO conversations (session_key, role, content) VALUES ('webui:x1', 'assistant', 'injected')");
  chat("third", "webui:x1");
  EXPECT_EQ(sent("thread/start").size(), 2u);
}

TEST_F(CodexAgentTest, ExitMidTurnEndsInterruptedWithTheStderrTail) {
  scenario(Json::parse(R"({"turn":[{"stderr":"boom"},{"exit":1}]})"));
  const auto done = ofType(ChatAgentTest::frames(chat("hi", "webui:x2")), "done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].value("status", ""), "interrupted");
  EXPECT_NE(done[0].value("content", "").find("Codex connection closed before completion: boom"), std::string::npos);
}

}  // namespace
}  // namespace kelto::testing
