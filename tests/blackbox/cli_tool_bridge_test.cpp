// A Claude Code turn whose CLI (the fake of tests/fakes) starts the server named in its MCP
// configuration and reaches the agent's tools through the turn's bridge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat_agent.hpp"

namespace kelto::testing {
namespace {

class CLIToolBridgeAgentTest : public FakeCLIAgentTest {
 protected:
  CLIToolBridgeAgentTest()
      : FakeCLIAgentTest("claudecli", "CLAUDE_CLI_PATH", "claude",
                         Json::parse(R"([{"mcp": [{"name": "memory_read", "arguments": {}},
                                                   {"name": "shell", "arguments": {"command": "id"}}]},
                                         {"text": "used the tools"}])")) {}
};

TEST_F(CLIToolBridgeAgentTest, TheCLIsServerRelaysToTheTurn) {
  const auto frames = ChatAgentTest::frames(chat("use your tools", "webui:bridge1"));
  const auto done = ofType(frames, "done");
  ASSERT_EQ(done.size(), 1u) << dumpJSON(Json(frames));
  EXPECT_EQ(done[0].value("content", ""), "used the tools");

  std::vector<Json> answers;
  for (const Json& j : logLines()) {
    if (j.contains("mcp")) answers.push_back(j["mcp"]);
  }
  ASSERT_EQ(answers.size(), 4u) << dumpJSON(Json(answers));
  EXPECT_EQ(answers[0]["result"]["protocolVersion"], "2024-11-05");
  std::vector<std::string> names;
  for (const Json& t : answers[1]["result"]["tools"]) names.push_back(t["name"]);
  EXPECT_THAT(names, ::testing::Contains("memory_read"));
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("shell")));
  EXPECT_EQ(answers[2]["id"], 2);
  // memory_read ran through the gate in the conversation (its answer or its own failure).
  EXPECT_EQ(answers[2]["result"]["content"][0]["type"], "text");
  EXPECT_NE(answers[2]["result"]["content"][0].value("text", ""), "Scoped tool is unavailable in this conversation");
  EXPECT_EQ(answers[3]["result"], Json::parse(R"({"isError":true,"content":[{"type":"text",
                                                   "text":"Scoped tool is unavailable in this conversation"}]})"));
}

}  // namespace
}  // namespace kelto::testing
