// Live voice tools: the schema subset, the declared names and the skipped tools, the system text.
#include "voice/live_tools.hpp"

#include <gtest/gtest.h>

#include "core/store.hpp"
#include "projects/project_schema.hpp"
#include "session/tests/session_db_fixture.hpp"
#include "turns/turn_prompt.hpp"
#include "voice/live_bridge.hpp"

namespace kelto::testing {
namespace {

using nlohmann::json;

TEST(LiveToolSchema, KeepsOnlyWhatTheProviderReads) {
  const std::pair<json, json> cases[] = {
      {json::parse(R"({"type":"object","additionalProperties":false,"title":"T",
                       "properties":{"a":{"type":"string","format":"uri","default":"x"}},"required":["a"]})"),
       json::parse(R"({"type":"OBJECT","properties":{"a":{"type":"STRING"}},"required":["a"]})")},
      {json::parse(R"({"type":["string","null"],"description":"d","nullable":true})"),
       json::parse(R"({"description":"d","nullable":true})")},
      {json::parse(R"({"enum":[1,"a",true]})"), json::parse(R"({"enum":["1","a","true"]})")},
      {json::parse(R"({"enum":"a"})"), json::object()},
      {json::parse(R"({"type":"array","items":{"type":"object","additionalProperties":{"type":"string"},
                       "properties":{"n":{"type":"integer","minimum":0,"maximum":9,"oneOf":[]}}}})"),
       json::parse(
           R"({"type":"ARRAY","items":{"type":"OBJECT","properties":{"n":{"type":"INTEGER","minimum":0,
                       "maximum":9}}}})")},
      {json::parse(R"({"anyOf":[{"type":"string","pattern":"x"},{"type":"null"}]})"),
       json::parse(R"({"anyOf":[{"type":"STRING"},{"type":"NULL"}]})")},
      {json::parse(R"({"properties":"bad"})"), json::parse(R"({"properties":{}})")},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(geminiLiveSchema(in), want) << in;
}

class LiveToolsTest : public SessionDBTest {
 protected:
  void TearDown() override {
    setGeminiLiveHooks({});
    SessionDBTest::TearDown();
  }
  static void catalogue(std::vector<std::string> names) {
    setGeminiLiveHooks({.sessionTools = [names](const std::string&) {
      std::vector<ToolDefinition> out;
      for (const std::string& n : names)
        out.push_back({.name = n, .description = "does " + n, .inputSchema = {}});
      return out;
    }});
  }
  static std::vector<std::string> declared(const GeminiLiveTools& t) {
    std::vector<std::string> out;
    for (const auto& d : t.declarations)
      out.push_back(d["name"].get<std::string>() + "=" + d["description"].get<std::string>());
    return out;
  }
};

TEST_F(LiveToolsTest, PositionsSurviveSkippedTools) {
  catalogue({"shell", "finish_cycle", "read_file", "web_search", "spawn_subagent"});
  const GeminiLiveTools plain = geminiLiveTools("webui:a", false);
  EXPECT_EQ(declared(plain), (std::vector<std::string>{"kelto_tool_0=shell: does shell",
                                                       "kelto_tool_2=read_file: does read_file",
                                                       "kelto_tool_3=web_search: does web_search"}));
  EXPECT_EQ(plain.declarations[0]["behavior"], "NON_BLOCKING");
  EXPECT_EQ(plain.declarations[0]["parameters"], json::object());
  EXPECT_EQ(plain.byName.at("kelto_tool_2").name, "read_file");
  EXPECT_EQ(declared(geminiLiveTools("webui:a", true)).size(), 2u);
}

TEST_F(LiveToolsTest, SystemTextEndsWithBoundedHistory) {
  ASSERT_TRUE(ensureSessionTemplates(*agentDB()));
  ASSERT_TRUE(ensureTemplateMessages(*agentDB()));
  auto add = [&](const std::string& role, const std::string& text) {
    ASSERT_TRUE(insertMessageWithImage(Context::background(), "webui:h", role, text, ""));
  };
  add("assistant", "token sk-ant-api03-" + std::string(40, 'Z'));
  add("user", "old question");
  for (int i = 0; i < 6; ++i) add(i % 2 ? "assistant" : "user", std::string(3500, char('a' + i)));
  const std::string text = geminiLiveSystem(Context::background(), "webui:h");
  EXPECT_TRUE(text.starts_with(coreRulesPrompt()));
  EXPECT_NE(text.find("Tools execute asynchronously"), std::string::npos);
  EXPECT_NE(text.find(" When you need a typed answer, call request_user_input"), std::string::npos);
  // Oldest first, each cut to 3000 bytes, until one no longer fits the 16000-byte budget.
  EXPECT_NE(text.find("\n[Historical user] old question"), std::string::npos);
  EXPECT_NE(text.find("\n[Historical user] " + std::string(3000, 'a') + "\n"), std::string::npos);
  EXPECT_EQ(text.find(std::string(3001, 'a')), std::string::npos);
  EXPECT_NE(text.find(std::string(3000, 'e')), std::string::npos);
  EXPECT_EQ(text.find(std::string(100, 'f')), std::string::npos);
  EXPECT_EQ(text.find("sk-ant-api03-" + std::string(40, 'Z')), std::string::npos);
}

}  // namespace
}  // namespace kelto::testing
