// The tool policy test, the MCP server of a tool name and the project's prompt section.
#include <gtest/gtest.h>

#include "projects/tests/project_db_fixture.hpp"

namespace kelto {
namespace {

using testing::ProjectDBTest;

// Checks how a tool name is matched to an MCP server, which tools a policy lets through, and the
// prompt text a conversation gets from its project. runServers sets the running server names that
// the matching depends on; it replaces the whole set of project hooks, so a later call overrides
// an earlier one. The prompt test saves projects through the store, assigns conversations to them
// and compares the text.
void runServers(std::vector<std::string> names) {
  setProjectHooks({.runningMCPServers = [names] { return names; },
                   .cancelProjectFollowupSuggestions = {},
                   .kbProjectDeleteError = {}});
}

using ProjectPolicyTest = ProjectDBTest;

TEST_F(ProjectPolicyTest, ServerOfToolTakesTheLongestRunningName) {
  runServers({"git", "git_lab", "code_search"});
  // Both git and git_lab fit mcp_git_lab_issues, and the longer one must win. A name with nothing
  // between the underscores, or with no second underscore, has no server, while git_lab_x is
  // matched without the mcp_ prefix.
  const std::pair<std::string_view, std::string_view> withServers[] = {
      {"mcp_git_lab_issues", "git_lab"}, {"mcp_git_log", "git"}, {"mcp_code_search_find", "code_search"},
      {"mcp_tool", ""},                  {"mcp__x", ""},         {"git_lab_x", "git_lab"},
  };
  for (const auto& [tool, server] : withServers) EXPECT_EQ(mcpServerOfTool(tool), server) << tool;
  // With no running names to compare, the server is the text up to the next underscore, so
  // code_search is cut down to code.
  runServers({});
  EXPECT_EQ(mcpServerOfTool("mcp_code_search_find"), "code");
}

TEST_F(ProjectPolicyTest, AllowsTable) {
  runServers({"git", "git_lab"});
  const ToolPolicy chatOnly{.chatOnly = true, .blockMCP = {}, .blockTools = {}};
  const ToolPolicy allMCP{.chatOnly = false, .blockMCP = {"*"}, .blockTools = {}};
  // The server is worked out before the block list is consulted: blocking git stops mcp_git_log
  // but not mcp_git_lab_issues, which belongs to git_lab.
  const ToolPolicy gitOnly{.chatOnly = false, .blockMCP = {"git"}, .blockTools = {}};
  const ToolPolicy gitLab{.chatOnly = false, .blockMCP = {"git_lab"}, .blockTools = {}};
  // Listing mcp_servers here does not block it, as the table below expects; the * in blockMCP
  // does.
  const ToolPolicy tools{.chatOnly = false, .blockMCP = {}, .blockTools = {"shell", "mcp_servers"}};
  const ToolPolicy none{};
  struct Case {
    const ToolPolicy& policy;
    std::string_view tool;
    bool allowed;
  };
  const Case cases[] = {
      {chatOnly, "file_read", false},         {chatOnly, "mcp_git_log", false},
      {allMCP, "mcp_servers", false},         {allMCP, "mcp_git_log", false},
      {allMCP, "shell", true},                {tools, "mcp_servers", true},
      {tools, "shell", false},        {tools, "file_read", true},
      {gitOnly, "mcp_git_lab_issues", true},  {gitLab, "mcp_git_lab_issues", false},
      {gitOnly, "mcp_git_log", false},        {none, "shell", true},
      {gitOnly, "shell", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.policy.allows(c.tool), c.allowed) << c.tool;
}

TEST_F(ProjectPolicyTest, PromptSection) {
  constexpr std::string_view kNote =
      "_This conversation belongs to the project above. Its instructions apply to every conversation in the "
      "project. conversation_search looks only at this project's conversations and memory notes by default; "
      "pass scope:\"all\" to search every conversation on this agent._";
  // The length is in bytes, so adding or dropping a character in the note means changing this
  // number too.
  EXPECT_EQ(kNote.size(), 263u);
  EXPECT_EQ(projectPromptSection(""), "");
  // An empty key, a conversation with an empty project and one whose project id has no row all
  // give no section.
  assign("webui:none", "");
  EXPECT_EQ(projectPromptSection("webui:none"), "");
  assign("webui:gone", "jgone");
  EXPECT_EQ(projectPromptSection("webui:gone"), "");

  // Instructions of nothing but whitespace count as none: the note follows the heading directly,
  // without the blank line that real instructions put before it.
  auto blanks = saveProjectWithModelSwitch({.name = "Blank", .instructions = " \n\t "});
  ASSERT_TRUE(blanks);
  assign("webui:b", blanks->id);
  EXPECT_EQ(projectPromptSection("webui:b"), "\n\n## Project: Blank\n" + std::string(kNote));

  // This policy also blocks server a, yet the expected text has only the chat-only line and no
  // list of disabled tools. The scope line comes before it.
  auto chat = saveProjectWithModelSwitch({.name = "Chat",
                                          .instructions = "Be brief.",
                                          .mcpScope = {{"git", "r1"}},
                                          .toolPolicy = ToolPolicy{.chatOnly = true, .blockMCP = {"a"}, .blockTools = {}}});
  ASSERT_TRUE(chat);
  assign("webui:c", chat->id);
  EXPECT_EQ(projectPromptSection("webui:c"),
            "\n\n## Project: Chat\nBe brief.\n\n" + std::string(kNote) +
                "\n_This project is scoped to a single remote project on its connected MCP server(s): the "
                "project-listing tools return only that project. This is expected \u2014 do not treat the narrow "
                "list as an error._"
                "\n_This project is CHAT-ONLY: you have no tools here. Answer from knowledge and reasoning; never "
                "claim to have run, read, searched or changed anything._");

  auto blocked = saveProjectWithModelSwitch(
      {.name = "Blocked", .toolPolicy = ToolPolicy{.chatOnly = false, .blockMCP = {"a"}, .blockTools = {"x", "y"}}});
  ASSERT_TRUE(blocked);
  assign("webui:x", blocked->id);
  const std::string section = projectPromptSection("webui:x");
  EXPECT_TRUE(section.ends_with("\n_Some tools are disabled for this project (MCP: a; tools: x, y). They are not "
                                "available \u2014 do not attempt them or claim their results._"))
      << section;
  EXPECT_EQ(sessionToolPolicy("webui:x").blockTools, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(sessionToolPolicy("webui:none").empty());
  EXPECT_EQ(projectMCPScope("webui:c"), (MCPScope{{"git", "r1"}}));
  EXPECT_TRUE(projectMCPScope("webui:x").empty());
}

}  // namespace
}  // namespace kelto
