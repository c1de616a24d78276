// The checks of a spawn that come before any lock or read: who may spawn, the title, instruction
// and time-limit bounds, and the decoding of its input. Without a database an accepted input
// gets as far as the database, which tells it from a refused one.
#include "subagents/subagent_spawn.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/database.hpp"
#include "core/request_context.hpp"

namespace kelto::testing {
namespace {

using Json = nlohmann::json;

TEST(SpawnSubagentTest, InputIsBoundedBeforeAnythingIsRead) {
  ASSERT_EQ(agentDB(), nullptr);
  const std::string nested = "Subagents require a parent conversation; nested spawning is disabled";
  const std::string bounds = "Provide a title up to 120 characters and an instruction up to 100,000 bytes";
  const std::string timeout = "timeout_minutes must be 0 (no total time limit) or between 1 and 120";
  const std::string reached = "Conversation database unavailable";
  std::string title120;
  for (int i = 0; i < 120; ++i) title120 += "ü";
  struct Case {
    std::string key;
    Json input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", {{"title", "T"}, {"instruction", "x"}}, nested},
      {"subagent:0123", {{"title", "T"}, {"instruction", "x"}}, nested},
      {"webui:p", {{"title", title120}, {"instruction", "x"}}, reached},
      {"webui:p", {{"title", title120 + "ü"}, {"instruction", "x"}}, bounds},
      {"webui:p", {{"title", "   "}, {"instruction", "x"}}, bounds},
      {"webui:p", {{"title", "T"}, {"instruction", " \n "}}, bounds},
      {"webui:p", {{"title", "T"}, {"instruction", "  " + std::string(100000, 'i') + "  "}}, reached},
      {"webui:p", {{"title", "T"}, {"instruction", std::string(100001, 'i')}}, bounds},
      {"webui:p", {{"title", "T"}, {"instruction", "x"}, {"timeout_minutes", 120}}, reached},
      {"webui:p", {{"title", "T"}, {"instruction", "x"}, {"timeout_minutes", 121}}, timeout},
      {"webui:p", {{"title", "T"}, {"instruction", "x"}, {"timeout_minutes", -1}}, timeout},
      {"webui:p", {{"title", "T"}, {"instruction", "x"}, {"unknown", true}, {"blocking", true}}, reached},
      {"webui:p", {{"title", 5}, {"instruction", "x"}}, "json: cannot unmarshal"},
      {"webui:p", {{"title", "T"}, {"instruction", "x"}, {"context", "all"}}, "json: cannot unmarshal string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.input.dump().substr(0, 80));
    auto r = spawnLocalSubagent(withSessionKeyValue(Context::background(), c.key), dumpJSON(c.input));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().substr(0, c.want.size()), c.want);
  }
}

TEST(SpawnSubagentTest, TheContextDecodesWithItsListPresentOrAbsent) {
  struct Case {
    Json context;
    SubagentContext want;
  };
  const std::vector<Case> cases = {
      {nullptr, {}},
      {{{"access", "scoped"}, {"vault_keys", Json::array()}}, {.access = "scoped", .vaultKeys = std::vector<std::string>{}}},
      {{{"Working_Directory", "sub"}, {"vault_keys", nullptr}}, {.workingDirectory = "sub"}},
      {{{"vault_keys", {"a", "b"}}}, {.vaultKeys = std::vector<std::string>{"a", "b"}}},
  };
  for (const Case& c : cases) {
    auto p = decodeSpawnSubagentParams(Json{{"title", "T"}, {"context", c.context}});
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->context, c.want) << c.context.dump();
  }
}

}  // namespace
}  // namespace kelto::testing
