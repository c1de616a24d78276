// The dispatcher's name lookup, its demo and subagent checks and the families' input handling.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/demo.hpp"
#include "core/request_context.hpp"
#include "support/temp_dir.hpp"
#include "tools/tool_services.hpp"

namespace kelto {
namespace {

class ToolDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = *config(); }
  void TearDown() override { publishConfig(saved_); }

  void configure(bool standalone, bool demo) {
    Config c = saved_;
    c.standalone = standalone;
    c.demo = demo;
    c.workspaceDir = workspace_.file("ws");
    publishConfig(c);
  }

  Config saved_;
  testing::TempDir workspace_;
};

TEST_F(ToolDispatchTest, RoutesByExactName) {
  const std::string demo(kDemoRefusal);
  const std::string navigate = R"({"action":"navigate","url":")" + std::string(kDemoSiteURL) + R"("})";
  struct Case {
    bool standalone;
    bool demo;
    const char* key;
    const char* tool;
    std::string input;
    bool ok;
    std::string want;
  };
  const std::vector<Case> cases = {
      {false, false, "", "Shell", "{}", false, "unknown tool: Shell"},
      {false, false, "", "mcp", "{}", false, "unknown tool: mcp"},
      {false, false, "", "mcp_", "{}", false, "MCP server not found: "},
      {false, false, "", "wake_me", "{}", false, "unknown tool: wake_me"},
      {false, false, "", "hub_list_sessions", "{}", false,
       "hub not configured: ask an admin to set Hub URL + Token in Settings → Manager → Hub Bridge"},
      {false, false, "", "finish_cycle", "{}", false,
       "finish_cycle ends a chat turn: call it alone from a web conversation"},
      {false, false, "", "execution_history", "{}", false, "execution_history requires a conversation"},
      {false, false, "subagent:child", "check_subagent", "{}", false,
       "Subagents cannot create or manage other subagents"},
      // Families that decode their arguments run with none when the input is not an object.
      {false, false, "", "git_clone", "not json", true, "Error: url required"},
      {false, false, "", "wp_plugin_install", "[1,2]", true, "Error: plugin name required"},
      // The path rewrite refuses null input, but only after demo mode had its say.
      {true, false, "agent:main:main", "file_read", "null", false, "expected tool arguments"},
      {true, true, "agent:main:main", "file_read", "null", false, demo},
      // The model tools take their input as received.
      {true, false, "agent:main:main", "list_models", "null", false,
       "Could not load the configured provider's model catalog: no key set"},
      // Demo mode lets the demo site through to the generic browser tool, which checks the rest.
      {false, true, "", "browser", navigate, false, "session_id is required for action=navigate"},
      {false, true, "", "browser", R"({"Action":"navigate","URL":")" + std::string(kDemoSiteURL) + R"("})",
       false, "action is required"},
      {false, true, "", "browser", R"({"action":"navigate","url":")" + std::string(kDemoSiteURL) + R"(/"})",
       false, demo},
      {false, true, "", "browser", "not json", false, demo},
      {false, true, "", "wake_me", "{}", false, demo},
  };
  for (const Case& c : cases) {
    configure(c.standalone, c.demo);
    auto r = dispatchTool(withSessionKeyValue(Context::background(), c.key), c.tool, c.input);
    ASSERT_EQ(r.has_value(), c.ok) << c.tool << " " << c.input;
    EXPECT_EQ(c.ok ? *r : r.error().text(), c.want) << c.tool << " " << c.input;
  }
}

}  // namespace
}  // namespace kelto
