// The session tool filter over a project's policy and the stand-in grants, and the gate's refusal
// of a tool the project disables.
#include "tools/session_tool_filter.hpp"

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/request_context.hpp"
#include "projects/tests/project_db_fixture.hpp"
#include "tools/tool_services.hpp"

namespace kelto {
namespace {

// Filters lists of tool names by session key and compares the survivors with the expected names. A
// test first saves projects with project() and ties session keys to their ids with assign(),
// because the key is the filter's only link to a policy. filtered() then builds bare definitions,
// runs the filter and joins what is left into one string. The last test takes the same kind of
// setup through executeToolGated, where a blocked tool must come back as an error.
class SessionToolFilterTest : public testing::ProjectDBTest {
 protected:
  // A failed save is recorded as a test failure and yields an empty id, the same value the tests
  // assign to mean no project. A policy of nullopt is a project without a policy, which differs
  // from a policy whose lists are empty.
  std::string project(std::optional<ToolPolicy> policy, bool modelSwitch = false) {
    auto p = saveProjectWithModelSwitch(
        {.name = "P", .toolPolicy = std::move(policy), .allowModelSwitch = modelSwitch});
    EXPECT_TRUE(p) << p.error().text();
    return p ? p->id : std::string();
  }
  // Keeps the order of the list, so comparisons check order as well as membership. An empty list
  // gives an empty string.
  static std::string names(const std::vector<ToolDefinition>& tools) {
    std::string out;
    for (const auto& t : tools) out += (out.empty() ? "" : " ") + t.name;
    return out;
  }
  // Only the name is filled in, so the expected results rest on names and the session key alone.
  std::string filtered(std::string_view key, std::initializer_list<const char*> tools) {
    std::vector<ToolDefinition> list;
    for (const char* t : tools) list.push_back({.name = t});
    return names(filterToolsForSession(key, list));
  }
};

TEST_F(SessionToolFilterTest, PolicyAndGrantSteps) {
  const auto all = {"shell", "file_read", "mcp_servers", "switch_model", "gmail_search", "gmail_filters",
                    "email_accounts", "google_calendar_list", "compact_context"};
  // Chat only removes the whole list, even compact_context, which passes in the other rows.
  assign("webui:chat", project(ToolPolicy{.chatOnly = true, .blockMCP = {}, .blockTools = {}}));
  assign("webui:shell", project(ToolPolicy{.chatOnly = false, .blockMCP = {}, .blockTools = {"shell"}}));
  assign("webui:mcp", project(ToolPolicy{.chatOnly = false, .blockMCP = {"*"}, .blockTools = {"mcp_servers"}}));
  assign("webui:switch", project(std::nullopt, true));
  // An empty project id must behave like the empty session key in the last row: the default
  // filtering applies.
  assign("webui:none", "");
  // No mail or calendar grant exists yet, so no gmail_, email_ or calendar tool passes anywhere;
  // switch_model needs a project that allows it.
  const std::pair<std::string_view, std::string> cases[] = {
      {"webui:chat", ""},
      {"webui:shell", "file_read mcp_servers compact_context"},
      {"webui:mcp", "shell file_read compact_context"},
      {"webui:switch", "shell file_read mcp_servers switch_model compact_context"},
      {"webui:none", "shell file_read mcp_servers compact_context"},
      {"", "shell file_read mcp_servers compact_context"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(filtered(key, all), want) << key;

  // The same key kept switch_model above, so its loss here comes from the agent type, which
  // outweighs the project's permission.
  Config c = *config();
  c.agentType = "hermes";
  publishConfig(c);
  EXPECT_EQ(filtered("webui:switch", {"switch_model"}), "");
}

TEST_F(SessionToolFilterTest, GateRefusesWhatTheProjectDisables) {
  assign("webui:shell", project(ToolPolicy{.chatOnly = false, .blockMCP = {}, .blockTools = {"shell"}}));
  // The gate finds the project through the session key in the context, so the key must be attached
  // before the call.
  ToolCallResult r = executeToolGated(withSessionKeyValue(Context::background(), "webui:shell"), "shell", "{}");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "tool \"shell\" is disabled for this conversation's project");
}

}  // namespace
}  // namespace kelto
