// MCP tools in conversations: catalogue entries, availability, calls, permission classes and the
// project scope.
#include "mcp/mcp_permissions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/request_context.hpp"
#include "mcp/mcp_manage.hpp"
#include "mcp/mcp_project_access.hpp"
#include "mcp/mcp_services.hpp"
#include "mcp/mcp_tool_list.hpp"
#include "mcp/tests/mcp_test_support.hpp"
#include "projects/project_store.hpp"
#include "projects/tests/project_db_fixture.hpp"
#include "support/eventually.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::eventually;
using json = nlohmann::json;

// Covers the way from a configured MCP server to a tool call in a conversation: which tools are
// offered, which server a name leads to, when a call is refused and how it is classed for
// permission. Plain helpers for patterns, schemas and project filtering are tested first.
// MCPToolsTest then installs scripted clients, or starts the fixture server, and runs calls
// through executeMCPToolCtx. MCPProjectTest adds a project database, where the session key in the
// context decides the project and so what a call may reach.
TEST(MCPPatterns, ShellStyleMatchingOfWholeNames) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // A star matches any run without a slash, so in "mcp_*_exec" it takes "a_b" but "mcp_*" fails on
  // "mcp_a/b". A backslash makes the next character literal. Malformed patterns match nothing, not
  // even their own text.
  const std::vector<Case> cases = {
      {"mcp_shell_*", "mcp_shell_exec", true},  {"mcp_shell_*", "mcp_shell", false},
      {"mcp_*_exec", "mcp_a_b_exec", true},      {"mcp_*", "mcp_a/b", false},
      {"mcp_?", "mcp_x", true},                  {"mcp_?", "mcp_/", false},
      {"mcp_[a-c]x", "mcp_bx", true},            {"mcp_[^a-c]x", "mcp_bx", false},
      {"mcp_[^a-c]x", "mcp_dx", true},           {"mcp_\\*", "mcp_*", true},
      {"mcp_\\*", "mcp_x", false},               {"*", "anything", true},
      {"mcp_[a-", "mcp_a", false},               {"mcp_[]", "mcp_]", false},
      {"mcp_x\\", "mcp_x\\", false},             {"mcp_[z-a]", "mcp_b", false},
      {"mcp_x*[", "mcp_x", false},  // malformed after a part that would match: nothing
  };
  for (const Case& c : cases) EXPECT_EQ(mcpPatternMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(MCPSchema, KeepsTheModelsKeysAndAlwaysHasAType) {
  // "$schema" and "title" are there to be dropped; the other keys must come through unchanged.
  const json full = {{"$schema", "http://json-schema.org/draft-07/schema#"},
                     {"type", "object"},
                     {"properties", {{"text", {{"type", "string"}}}}},
                     {"required", {"text"}},
                     {"additionalProperties", false},
                     {"$defs", {{"d", {{"type", "string"}}}}},
                     {"title", "dropped"}};
  EXPECT_EQ(mcpInputSchemaToMap(full), json({{"type", "object"},
                                             {"properties", {{"text", {{"type", "string"}}}}},
                                             {"required", {"text"}},
                                             {"additionalProperties", false},
                                             {"$defs", {{"d", {{"type", "string"}}}}}}));
  // A missing type is filled in as "object", and input that is no object at all becomes the bare
  // object schema.
  EXPECT_EQ(mcpInputSchemaToMap({{"properties", {{"x", json::object()}}}}),
            json({{"type", "object"}, {"properties", {{"x", json::object()}}}}));
  EXPECT_EQ(mcpInputSchemaToMap("text"), json({{"type", "object"}}));
  EXPECT_EQ(mcpInputSchemaToMap(nullptr), json({{"type", "object"}}));
}

TEST(MCPFilterProjects, KeepsOnlyTheScopedProject) {
  struct Case {
    const char* text;
    const char* want;
  };
  // An entry stays if one of its identifying fields is the string "P"; numeric ids and bare
  // strings do not match. In a wrapped list the other keys are left alone, so total still says 3.
  // Text in which no list is found is replaced by a notice, so other projects' data is not passed
  // on.
  const std::vector<Case> cases = {
      {R"( [{"id":"P","n":1},{"id":"Q"},{"slug":"P"},{"id":7},"P"] )", R"([{"id":"P","n":1},{"slug":"P"}])"},
      {R"([{"id":1},{"project_id":2}])", "[]"},
      {R"({"total":3,"items":[{"uuid":"P"},{"uuid":"Q"}],"next":null})", R"({"total":3,"items":[{"uuid":"P"}],"next":null})"},
      {R"({"projects":"no list","data":[{"id":"Q"}]})", R"({"projects":"no list","data":[]})"},
      {R"({"count":2})",
       "[project access restricted to project id P; the upstream project list could not be filtered automatically]"},
      {"P and Q",
       "[project access restricted to project id P; the upstream project list could not be filtered automatically]"},
  };
  for (const Case& c : cases) EXPECT_EQ(filterProjectsToID(c.text, "P"), c.want) << c.text;
}

class MCPToolsTest : public ::testing::Test {
 protected:
  // The hook lets project code ask which MCP servers are running; TearDown clears it again.
  void SetUp() override {
    saved_ = *config();
    setProjectHooks({.runningMCPServers = runningMCPServerNames, .cancelProjectFollowupSuggestions = {}, .kbProjectDeleteError = {}});
  }
  void TearDown() override {
    testing::stopAllMCPServers();
    setProjectHooks({});
    publishConfig(saved_);
  }
  static std::shared_ptr<testing::ScriptedMCPClient> echoing() { return testing::echoingClient(); }
  // The empty session key asks for the catalogue outside any project.
  static std::vector<std::string> offered() {
    std::vector<ToolDefinition> list;
    appendMCPToolDefinitionsForSession(list, "");
    std::vector<std::string> names;
    for (const ToolDefinition& t : list) names.push_back(t.name);
    return names;
  }
  Config saved_;
};

TEST_F(MCPToolsTest, TheLongestRunningServerNameWinsAndTheCatalogueKeepsItsOrder) {
  auto ab = echoing();
  auto a = echoing();
  // Tool "c" of server "a_b" and tool "b_c" of server "a" both come out as "mcp_a_b_c", which is
  // the clash this test needs.
  testing::installServer({.name = "a_b", .enabled = true}, {"c"}, ab);
  testing::installServer({.name = "a", .enabled = true}, {"b_c", "z"}, a);
  testing::installServer({.name = "sick", .enabled = true}, {"t"}, echoing(), /*healthy=*/false);

  // The built-in names are deliberately out of alphabetical order, so sorting the whole list would
  // show.
  std::vector<ToolDefinition> list = {{.name = "zz_builtin"}, {.name = "aa_builtin"}};
  appendMCPToolDefinitionsForSession(list, "");
  std::vector<std::string> names;
  for (const auto& t : list) names.push_back(t.name);
  // Built-in entries keep their places; a server that is not healthy offers nothing.
  EXPECT_THAT(names, ElementsAre("zz_builtin", "aa_builtin", "mcp_a_b_c", "mcp_a_b_c", "mcp_a_z"));
  // The first of the two equal names describes server a, yet a call by that name goes to a_b.
  EXPECT_EQ(list[2].description, "[a] does b_c");
  EXPECT_EQ(list[2].inputSchema, json({{"type", "object"}}));

  auto out = executeMCPToolCtx(Context::background(), "mcp_a_b_c", R"({"k":1})");
  ASSERT_TRUE(out) << out.error().text();
  // Both "a" and "a_b" fit the start of the name; the longer one wins, which leaves "c" as the
  // tool.
  EXPECT_EQ(ab->calls.size(), 1u);
  EXPECT_TRUE(a->calls.empty());
  EXPECT_EQ(ab->calls[0]["name"], "c");

  // Not healthy: not offered, still available, and a call says why.
  EXPECT_TRUE(mcpToolAvailableForSession("", "mcp_sick_t"));
  EXPECT_EQ(executeMCPToolCtx(Context::background(), "mcp_sick_t", "").error().text(), "MCP server sick is unhealthy");
}

TEST_F(MCPToolsTest, ExecutionStepsRefuseInOrder) {
  auto fake = echoing();
  testing::installServer({.name = "fx", .toolsExclude = {"hidden"}, .enabled = true}, {"echo", "hidden"}, fake);
  struct Case {
    const char* tool;
    const char* input;
    std::string error;
  };
  // The checks shown are the prefix, the server, the exposure filter and the arguments. "[1,2]" is
  // valid JSON but not an object, so it is refused like broken text.
  const std::vector<Case> cases = {
      {"grep", "{}", "not an MCP tool: grep"},
      {"mcp_nope_x", "{}", "MCP server not found: nope"},
      {"mcp_fx_hidden", "{}", "MCP tool is disabled"},
      {"mcp_fx_echo", "[1,2]", "decode args: "},
      {"mcp_fx_echo", "{broken", "decode args: "},
  };
  for (const Case& c : cases) {
    auto r = executeMCPToolCtx(Context::background(), c.tool, c.input);
    ASSERT_FALSE(r) << c.tool;
    EXPECT_THAT(r.error().text(), ::testing::StartsWith(c.error)) << c.tool << " " << c.input;
  }
  // Operator access skips the conversation checks but not the exposure filter.
  EXPECT_EQ(executeMCPToolCtx(withMCPOperatorAccess(Context::background()), "mcp_fx_hidden", "").error().text(),
            "MCP tool is disabled");
  // Tools without parameters may be called with no input; the server still receives an empty
  // object.
  for (const char* none : {"", "null", " null "}) {
    auto r = executeMCPToolCtx(Context::background(), "mcp_fx_echo", none);
    ASSERT_TRUE(r) << none;
    EXPECT_EQ(fake->calls.back()["arguments"], json::object());
  }
  // An error from the client is passed on with the server and tool name in front.
  fake->answer = [](const std::string&, const json&) -> Result<json> { return fail("broken pipe"); };
  EXPECT_EQ(executeMCPToolCtx(Context::background(), "mcp_fx_echo", "{}").error().text(),
            "call fx.echo: broken pipe");
}

TEST_F(MCPToolsTest, DenyPatternsBeatAlwaysApproveAndAutoApproveIsTheDefault) {
  Config c = saved_;
  c.mcpDenyPatterns = {"mcp_shell_*"};
  // "mcp_shell_exec" is in both lists to show that deny wins. A match in this list means that the
  // user is asked, even while auto-approve is on.
  c.mcpAlwaysApprovePatterns = {"mcp_shell_exec", "mcp_docs_*"};
  publishConfig(c);
  // The second argument sets the answer for tools that match neither list: true allows them, false
  // asks.
  applyMCPServers({}, true);
  EXPECT_EQ(classifyMCPToolCall("mcp_shell_exec"), MCPPermission::kDeny);
  EXPECT_EQ(classifyMCPToolCall("mcp_docs_read"), MCPPermission::kAsk);
  EXPECT_EQ(classifyMCPToolCall("mcp_other_x"), MCPPermission::kAllow);
  applyMCPServers({}, false);
  EXPECT_EQ(classifyMCPToolCall("mcp_other_x"), MCPPermission::kAsk);
  EXPECT_EQ(classifySessionMCPToolCall("", "mcp_other_x"), MCPPermission::kAsk);
}

TEST_F(MCPToolsTest, TheFixtureServersToolsRunThroughTheCall) {
  testing::TempDir dir;
  // Image results are written under the workspace, so it must be a temporary directory before the
  // image tools run.
  Config c = saved_;
  c.workspaceDir = dir.file("ws");
  publishConfig(c);
  MCPServerConfig fx = testing::stdioRecord("fx", {testing::sdkServer()});
  fx.toolsExclude = {"add"};
  applyMCPServers({fx}, false);
  // Servers connect in the background, so the test polls until fx is listed.
  ASSERT_TRUE(eventually([] { return scopableMCPServers() == std::vector<std::string>{"fx"}; }, 30s));

  std::vector<ToolDefinition> list;
  appendMCPToolDefinitionsForSession(list, "");
  // The excluded "add" is not among the five.
  ASSERT_EQ(list.size(), 5u);
  const auto echo = std::ranges::find_if(list, [](const ToolDefinition& t) { return t.name == "mcp_fx_echo"; });
  ASSERT_NE(echo, list.end());
  EXPECT_EQ(echo->description, "[fx] Echo the text");
  // The server's own schema has passed through the same trimming as in the schema test above.
  EXPECT_FALSE(echo->inputSchema.contains("$schema"));
  EXPECT_EQ(echo->inputSchema["required"], json({"text"}));
  EXPECT_TRUE(std::ranges::none_of(list, [](const ToolDefinition& t) { return t.name == "mcp_fx_add"; }));

  const Context ctx = Context::background();
  EXPECT_EQ(executeMCPToolCtx(ctx, "mcp_fx_echo", R"({"text":"hi"})").value_or("?"), "hi");
  EXPECT_EQ(executeMCPToolCtx(ctx, "mcp_fx_add", R"({"a":1,"b":2})").error().text(), "MCP tool is disabled");
  auto images = executeMCPToolCtx(ctx, "mcp_fx_two_images", "{}");
  ASSERT_TRUE(images);
  EXPECT_THAT(*images, HasSubstr("MCP image saved to " + dir.file("ws/screenshots/mcp-")));
  EXPECT_THAT(executeMCPToolCtx(ctx, "mcp_fx_gif_as_png", "{}").value_or(""),
              "[MCP image could not be attached: image data does not match its MIME type]");
  // One second is less than the five the slow tool is asked to take, so the deadline ends the
  // call.
  MCPServerConfig quick = fx;
  quick.timeoutSeconds = 1;
  applyMCPServers({quick}, false);
  // Applying the changed record has to leave a running server before the slow call is made, so the
  // test waits again.
  ASSERT_TRUE(eventually([] { return !scopableMCPServers().empty(); }, 30s));
  auto slow = executeMCPToolCtx(ctx, "mcp_fx_slow", R"({"ms":5000})");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), "call fx.slow: context deadline exceeded");
}

TEST_F(MCPToolsTest, AServerWhoseToolsOverrunTheConversationsShareIsLeftOutOnce) {
  Config c = saved_;
  c.anthropicModel = "budget-model";
  c.contextWindow = 100000;  // outside tools may take 25,000 tokens, about 100 KB
  publishConfig(c);
  // 60 tools of 2 KB descriptions: about 30,000 tokens, within the caps but past the share.
  std::vector<std::string> big;
  // 60 descriptions of 2000 bytes make 120,000 bytes, which at about four bytes a token is 30,000
  // tokens against a share of 25,000.
  for (int i = 0; i < 60; ++i) big.push_back("t" + std::to_string(i));
  auto wide = testing::installServer({.name = "b_wide", .enabled = true}, {}, echoing());
  {
    // The tools and their offered names come from the same mcpKeepTools result and are replaced
    // together under the server's lock, so no reader sees a mix.
    std::unique_lock lk(wide->mu);
    MCPToolList kept = mcpKeepTools("b_wide", testing::namedTools(big, 2000));
    wide->tools = std::move(kept.tools);
    wide->offered = std::move(kept.offered);
  }
  // The small servers sort before and after the wide one, which shows that leaving it out does not
  // end the catalogue there.
  testing::installServer({.name = "a_small", .enabled = true}, {"echo"}, echoing());
  testing::installServer({.name = "c_small", .enabled = true}, {"echo"}, echoing());

  EXPECT_EQ(offered(), (std::vector<std::string>{"mcp_a_small_echo", "mcp_c_small_echo"}));
  // The lambda holds the shared lock just long enough to copy the text, so it is free again before
  // MCPHealth runs.
  const std::string notice = [&] {
    std::shared_lock lk(wide->mu);
    return mcpToolNoticeLocked(*wide);
  }();
  EXPECT_THAT(notice, HasSubstr("left out of conversations with a 100000-token context window"));
  const nlohmann::ordered_json health = MCPHealth();
  for (const auto& s : health["servers"]) {
    if (s["name"] == "b_wide") {
      EXPECT_EQ(s.value("tool_notice", ""), notice);
    } else {
      EXPECT_FALSE(s.contains("tool_notice")) << s.dump();
    }
  }

  // A window that holds them offers them all.
  c.contextWindow = 1000000;
  publishConfig(c);
  // 60 wide tools plus one from each small server.
  EXPECT_EQ(offered().size(), 62u);
}

TEST_F(MCPToolsTest, ACallUnderAnOfferedNameReachesTheServerUnderItsOwn) {
  auto fake = echoing();
  // "fs.read" would become "fs_read", which another tool already has as its own name. That tool
  // keeps it although it is listed second, and "fs.read" gets the suffix "_2". A run of unusable
  // characters, such as the space and quote in the third name, becomes one underscore.
  testing::installServer({.name = "odd", .enabled = true}, {"fs.read", "fs_read", "say \"hi\""}, fake);
  EXPECT_EQ(offered(), (std::vector<std::string>{"mcp_odd_fs_read", "mcp_odd_fs_read_2", "mcp_odd_say_hi_"}));
  struct Case {
    const char* offered;
    const char* own;
  };
  // The server knows nothing of the offered names, so each has to be turned back into the one it
  // listed.
  for (const Case& c : {Case{"mcp_odd_fs_read_2", "fs.read"}, Case{"mcp_odd_fs_read", "fs_read"},
                        Case{"mcp_odd_say_hi_", "say \"hi\""}}) {
    auto r = executeMCPToolCtx(Context::background(), c.offered, "{}");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(fake->calls.back()["name"], c.own) << c.offered;
  }
}

class MCPProjectTest : public testing::ProjectDBTest {
 protected:
  void SetUp() override {
    ProjectDBTest::SetUp();
    setProjectHooks({.runningMCPServers = runningMCPServerNames, .cancelProjectFollowupSuggestions = {}, .kbProjectDeleteError = {}});
  }
  // Servers are stopped before the base class takes the project fixture down.
  void TearDown() override {
    testing::stopAllMCPServers();
    ProjectDBTest::TearDown();
  }
  // executeMCPToolCtx learns from this key which conversation, and so which project, a call
  // belongs to.
  static Context inSession(const std::string& key) { return withSessionKeyValue(Context::background(), key); }
};

TEST_F(MCPProjectTest, ARestrictedServerServesOnlyItsProjects) {
  const std::string p = saveNamed("P");
  // The scope ties the server "open" to "P2", an id on the remote side and not one of the projects
  // stored here.
  auto scoped = saveProjectWithModelSwitch({.name = "Scoped", .mcpScope = {{"open", "P2"}}});
  ASSERT_TRUE(scoped);
  assign("in-p", p);
  assign("scoped", scoped->id);
  auto list = std::make_shared<testing::ScriptedMCPClient>();
  // list_projects returns a fixed list with a numeric id in it; other tools echo their parameters.
  list->answer = [](const std::string&, const json& params) -> Result<json> {
    const std::string text = params["name"] == "list_projects" ? R"([{"id":"P2"},{"id":"P3"},{"id":2}])" : params.dump();
    return json{{"content", {{{"type", "text"}, {"text", text}}}}};
  };
  auto only = std::make_shared<testing::ScriptedMCPClient>();
  only->answer = list->answer;
  testing::installServer({.name = "only", .enabled = true, .access = "projects", .projectIds = {p}}, {"t"}, only);
  testing::installServer({.name = "open", .enabled = true}, {"list_projects", "list_repositories"}, list);

  EXPECT_EQ(existingSessionProjectID("in-p"), p);
  EXPECT_EQ(existingSessionProjectID("outside"), "");
  std::vector<ToolDefinition> outside;
  appendMCPToolDefinitionsForSession(outside, "outside");
  // Outside a project the two tools of "open" are offered; inside P the one from "only" joins
  // them, making three.
  EXPECT_EQ(outside.size(), 2u);
  std::vector<ToolDefinition> inside;
  appendMCPToolDefinitionsForSession(inside, "in-p");
  EXPECT_EQ(inside.size(), 3u);

  EXPECT_FALSE(mcpToolAvailableForSession("outside", "mcp_only_t"));
  EXPECT_TRUE(mcpToolAvailableForSession("in-p", "mcp_only_t"));
  EXPECT_EQ(executeMCPToolCtx(inSession("outside"), "mcp_only_t", "{}").error().text(),
            "MCP tool is unavailable in this conversation");
  EXPECT_TRUE(executeMCPToolCtx(inSession("in-p"), "mcp_only_t", "{}"));

  // The scope pins list_repositories to the remote project and filters list_projects.
  auto repos = executeMCPToolCtx(inSession("scoped"), "mcp_open_list_repositories", R"({"project_id":"other"})");
  ASSERT_TRUE(repos);
  EXPECT_EQ(list->calls.back()["arguments"]["project_id"], "P2");
  // Just the entry with the string id "P2" is left. The conversation in P has no scope for this
  // server and gets the whole list.
  EXPECT_EQ(executeMCPToolCtx(inSession("scoped"), "mcp_open_list_projects", "{}").value_or(""), R"([{"id":"P2"}])");
  EXPECT_EQ(executeMCPToolCtx(inSession("in-p"), "mcp_open_list_projects", "{}").value_or(""),
            R"([{"id":"P2"},{"id":"P3"},{"id":2}])");
}

TEST_F(MCPProjectTest, AProjectPolicyBlockingTheServerRefusesItsCalls) {
  // The server itself is open to everyone; the block comes from the project's policy alone.
  const std::string p = saveNamed("Blocked", ToolPolicy{.blockMCP = {"fx"}});
  assign("blocked", p);
  auto c = std::make_shared<testing::ScriptedMCPClient>();
  c->answer = [](const std::string&, const json&) -> Result<json> { return json::object(); };
  testing::installServer({.name = "fx", .enabled = true}, {"echo"}, c);
  EXPECT_EQ(executeMCPToolCtx(inSession("blocked"), "mcp_fx_echo", "{}").error().text(),
            "MCP tool is unavailable in this conversation");
  // Operator access skips the conversation checks, so the same session gets through.
  EXPECT_TRUE(executeMCPToolCtx(withMCPOperatorAccess(inSession("blocked")), "mcp_fx_echo", "{}"));
}

}  // namespace
}  // namespace kelto
