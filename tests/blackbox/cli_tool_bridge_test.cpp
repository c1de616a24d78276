// A Claude Code turn whose CLI (the fake of tests/fakes) starts the server named in its MCP
// configuration and reaches the agent's tools through the turn's bridge, the project's
// knowledge tools among them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat_agent.hpp"
#include "knowledge_agent.hpp"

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

class KnowledgeBridgeAgentTest : public KnowledgeAgent<FakeCLIAgentTest> {
 protected:
  KnowledgeBridgeAgentTest() : KnowledgeAgent("claudecli", "CLAUDE_CLI_PATH", "claude", Json::parse(R"([{"text":"hi"}])")) {}

  // One turn of s1 whose CLI makes the calls; what its server answered (initialize, the list,
  // then each call).
  std::vector<Json> cliTurn(const Json& calls) {
    scenario(Json::array({{{"mcp", calls}}, {{"text", "done"}}}));
    const std::size_t before = logLines().size();
    const auto done = ofType(ChatAgentTest::frames(chat("go", "s1")), "done");
    EXPECT_EQ(done.size(), 1u);
    std::vector<Json> answers;
    const auto lines = logLines();
    for (std::size_t i = before; i < lines.size(); ++i) {
      if (lines[i].contains("mcp")) answers.push_back(lines[i]["mcp"]);
    }
    EXPECT_EQ(answers.size(), calls.size() + 2) << dumpJSON(Json(answers));
    return answers;
  }
  static std::vector<std::string> names(const Json& list) {
    std::vector<std::string> out;
    for (const Json& t : list["result"]["tools"]) out.push_back(t["name"]);
    return out;
  }
  static Json resultJSON(const Json& answer) {
    const std::string text = answer["result"]["content"][0].value("text", "");
    const std::size_t at = text.find('{');
    return at == std::string::npos ? Json(text) : Json::parse(text.substr(at), nullptr, false);
  }
};

TEST_F(KnowledgeBridgeAgentTest, TheProjectsKnowledgeToolsComeFirstAndFollowItsPolicy) {
  (void)chat("hello", "s1");
  psql("UPDATE kb_projects SET enabled = true");
  const std::vector<std::string> kb = {"kb_catalog", "kb_save",   "kb_search", "kb_get",  "kb_history", "kb_restore",
                                       "kb_link",    "kb_resolve", "kb_attach", "kb_import", "kb_file",   "kb_open"};

  auto answers = cliTurn(Json::array({{{"name", "kb_save"}, {"arguments", fact("a")}},
                                      {{"name", "kb_save"}, {"arguments", fact("b")}}}));
  ASSERT_EQ(answers.size(), 4u);
  const auto offered = names(answers[1]);
  ASSERT_GT(offered.size(), kb.size());
  EXPECT_EQ(std::vector<std::string>(offered.begin(), offered.begin() + 12), kb);
  EXPECT_THAT(offered, ::testing::Contains("memory_read"));
  EXPECT_EQ(std::count_if(offered.begin(), offered.end(), [](const std::string& n) { return n.starts_with("kb_"); }),
            12);
  // Both calls ran in the conversation's project: the second found the first.
  EXPECT_EQ(answers[2]["result"].value("isError", false), false) << answers[2].dump();
  EXPECT_EQ(resultJSON(answers[2])["duplicate"], false) << answers[2].dump();
  EXPECT_EQ(resultJSON(answers[3])["duplicate"], true) << answers[3].dump();
  EXPECT_EQ(resultJSON(answers[3])["page"]["version"], 2);
  EXPECT_EQ(psql("SELECT string_agg(DISTINCT project_id || ' ' || actor, ',') FROM kb_revisions"),
            project_ + " session:s1");

  // The project blocks kb_save: not offered, and a call anyway is refused before it runs.
  save({{"id", project_}, {"name", "P"}, {"tool_policy", {{"block_tools", {"kb_save"}}}}});
  answers = cliTurn(Json::array({{{"name", "kb_save"}, {"arguments", fact("c")}}}));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(names(answers[1])[0], "kb_catalog");
  EXPECT_THAT(names(answers[1]), ::testing::Not(::testing::Contains("kb_save")));
  EXPECT_EQ(answers[2]["result"], Json::parse(R"({"isError":true,"content":[{"type":"text",
                                                   "text":"Scoped tool is unavailable in this conversation"}]})"));
  EXPECT_EQ(psql("SELECT count(*) FROM kb_revisions"), "2");
}

}  // namespace
}  // namespace kelto::testing
