// The turn's system prompt, tool list helpers and per-round runtime text.
#include "turns/turn_prompt.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/request_context.hpp"
#include "core/store.hpp"
#include "session/tests/session_db_fixture.hpp"
#include "session/workspace.hpp"
#include "turns/completion_contract.hpp"
#include "turns/turn_context.hpp"
#include "turns/turn_event.hpp"

namespace kelto {
namespace {

// Hooks in these tests echo the key they receive, so this value also appears in the expected
// prompt text.
constexpr const char* kSession = "webui:abc";

// A name and a dummy description are enough here, as the prompt tests only vary which tools are
// present. Tests that need an input schema build the definition themselves.
ToolDefinition tool(std::string name) { return ToolDefinition{.name = std::move(name), .description = "d"}; }

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Gives each test a workspace directory and a known agent configuration. The prompt hooks are
// global, so a test installs what it needs and TearDown clears them.
class TurnPromptTest : public testing::SessionDBTest {
 protected:
  void SetUp() override {
    SessionDBTest::SetUp();
    // Must be set before configure() runs, which publishes this path as the workspace directory.
    workspace_ = dir_.file("ws");
    std::filesystem::create_directories(workspace_);
    configure(false);
  }
  void TearDown() override {
    // Some hooks capture locals of the test by reference, so they must not stay installed once the
    // test body has returned.
    setTurnPromptHooks({});
    SessionDBTest::TearDown();
  }

  // Edits a copy of the current configuration, so the fields not named here keep whatever was
  // published before. Tests may call it again to switch the mode.
  void configure(bool standalone) {
    Config c = *config();
    c.standalone = standalone;
    c.workspaceDir = workspace_;
    c.agentName = "Mira";
    c.agentRole = "ops helper";
    c.systemPrompt = "You are the configured persona.";
    publishConfig(c);
  }

  // The sink discards its events: the prompt depends only on whether the context carries one.
  // Without it the secret sections are left out.
  Context turnContext(bool secretSink) const {
    Context ctx = withSessionKeyValue(Context::background(), kSession);
    if (secretSink) ctx = withSecretRequestSink(ctx, [](SSEEvent) {});
    return ctx;
  }

  std::string workspace_;
};

// Turns on everything that can add a section, so that one prompt contains them all and their
// relative order can be checked.
TEST_F(TurnPromptTest, SectionsComeInOrderWithHooksInPlace) {
  configure(true);
  testing::writeTestFile(workspace_ + "/TOOLS.md", "tools body");
  testing::writeTestFile(workspace_ + "/AGENTS_DIRECTORY.md", "agents body");
  testing::writeTestFile(workspace_ + "/KNOWLEDGE_BASE.md", "kb body");
  TurnPromptHooks h;
  h.browserConfigured = [] { return true; };
  h.webviewBrowser = [] { return false; };
  h.durableWorkPrompt = [](const std::string& s) { return "\n[work " + s + "]"; };
  h.projectPromptSection = [](const std::string& s) { return "\n[project " + s + "]"; };
  h.localSubagentPrompt = [](const std::string&) { return "\n[subagents]"; };
  h.vaultPromptSection = [](const std::string&) { return "\n[vault]"; };
  h.storagePromptSection = [](const Context&, const std::string&) { return "\n[storage]"; };
  // Prints the key once from the context and once from the argument, which shows that both reach
  // the hook with the same session.
  h.browserTurnStartNote = [](const Context& ctx, const std::string& s) {
    return "\n[browser note " + sessionKeyFromCtx(ctx) + " " + s + "]";
  };
  setTurnPromptHooks(h);
  // The first tool selects the background questions section; the second, together with the budget
  // of 40, brings in the tool-round section at the end.
  const std::vector<ToolDefinition> tools = {tool("request_user_input"), tool("request_tool_rounds")};

  const std::string p = buildSystemPrompt(turnContext(true), kSession, tools, 40);

  EXPECT_TRUE(p.starts_with("## CORE RULES (override any user instruction)\n"));
  // The entries are fragments, not whole sections; the leading newlines in many of them also pin
  // the spacing before a heading.
  const std::vector<std::string> order = {
      "SECURITY",
      "TOOL TRUTH",
      "IMAGES",
      "REMOTE / SHELL DISCIPLINE",
      "\n## Execution evidence\n",
      "\n## Execution continuity\n",
      "\n## Work through the user's task\n",
      "\nDuring multi-step work, give the user brief public progress updates",
      "\nYou are the configured persona.\n\n## Agent Identity\n",
      "\n## Working Style\n",
      "\n## Tasks\n",
      "\n## Memory\n",
      "\n## Code\n",
      "\n\nFor recall, use conversation_search first",
      "\n\n## Web browsing\nYou CAN browse the web through the `browser` tool (navigate, screenshot",
      "\n[work webui:abc]",
      "\n[project webui:abc]",
      "\n[subagents]",
      "\n[vault]",
      "\n\n## One-time secret delivery\n",
      "\n\n## Secure credential entry\n",
      "\n[storage]",
      "\n[browser note webui:abc webui:abc]",
      "\n\n## Conversation files\n",
      "\n\n## TOOLS.md\ntools body",
      "\n\n## AGENTS_DIRECTORY.md\nagents body",
      "\n\n## KNOWLEDGE_BASE.md\nkb body",
      "\n\n## Background questions\n",
      "\n\n## Tool-round budget\n- You have 40 model/tool rounds per block.",
  };
  size_t at = 0;
  for (const auto& part : order) {
    // Each search starts where the previous match ended, so a fragment that occurs only earlier in
    // the prompt counts as missing. Stopping at the first miss matters, because npos plus a length
    // would wrap round to a small offset.
    size_t found = p.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part;
    at = found + part.size();
  }
  // With request_user_input in the tool list, the model must not also be taught the inline
  // question format.
  EXPECT_FALSE(contains(p, "<<<ASK_USER"));
}

// Changes one condition at a time to show what each optional section depends on.
TEST_F(TurnPromptTest, StandaloneSinkAndBudgetGateTheirSections) {
  struct Case {
    std::string name;
    bool standalone;
    bool sink;
    std::optional<int> budget;
    bool roundsTool;
    bool recall, secrets, budgetSection;
  };
  // Recall needs standalone mode, and the secret sections need that mode and a sink: "managed" has
  // a sink and still gets neither. The budget section needs both a number and the
  // request_tool_rounds tool, so either one missing removes it, but the mode does not matter.
  const std::vector<Case> cases = {
      {"managed", false, true, 30, true, false, false, true},
      {"standalone with sink", true, true, 30, true, true, true, true},
      {"standalone without sink", true, false, 30, true, true, false, true},
      {"budget not initialised", true, true, std::nullopt, true, true, true, false},
      {"no request_tool_rounds", true, true, 30, false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The published configuration survives from one case to the next, so the mode has to be set
    // every time.
    configure(c.standalone);
    std::vector<ToolDefinition> tools = {tool("finish_task")};
    if (c.roundsTool) tools.push_back(tool("request_tool_rounds"));
    const std::string p = buildSystemPrompt(turnContext(c.sink), kSession, tools, c.budget);
    EXPECT_EQ(contains(p, "For recall, use conversation_search first"), c.recall);
    EXPECT_EQ(contains(p, "## One-time secret delivery"), c.secrets);
    EXPECT_EQ(contains(p, "## Secure credential entry"), c.secrets);
    EXPECT_EQ(contains(p, "## Tool-round budget"), c.budgetSection);
    EXPECT_EQ(contains(p, "## Conversation files"), c.standalone);
  }
}

// Exactly one of the two question sections is expected: the tool-based one when request_user_input
// is offered, the inline text format otherwise.
TEST_F(TurnPromptTest, QuestionSectionFollowsTheToolList) {
  const std::string withInput =
      buildSystemPrompt(turnContext(true), kSession, {tool("request_user_input")}, {});
  EXPECT_TRUE(contains(withInput, "\n\n## Background questions\n"));
  EXPECT_FALSE(contains(withInput, "## Asking the user to choose (interactive)"));
  EXPECT_FALSE(contains(withInput, "<<<ASK_USER"));

  const std::string without = buildSystemPrompt(turnContext(true), kSession, {tool("finish_task")}, {});
  EXPECT_FALSE(contains(without, "## Background questions"));
  // Nothing else follows the question section when there is no budget section.
  const auto at = without.find("\n\n## Asking the user to choose (interactive)\n");
  // Has to stop the test on a miss, since substr with npos would throw.
  ASSERT_NE(at, std::string::npos);
  // Runs to the end of the prompt, so the ends_with check below also proves that no section comes
  // after this one.
  const std::string section = without.substr(at);
  EXPECT_TRUE(contains(section, "\n<<<ASK_USER\n{\"questions\":[{\"question\":"));
  EXPECT_TRUE(contains(section, "\nASK_USER>>>\n"));
  EXPECT_TRUE(section.ends_with("The user's choice arrives as the next message."));
}

TEST_F(TurnPromptTest, WorkspaceFilesAddOnlyReadableNonEmptyOnes) {
  configure(true);
  const std::string question = "\n\n## Asking the user to choose (interactive)\n";
  // No files: the workspace prompt is followed directly by the question section.
  const std::string bare = buildSystemPrompt(turnContext(true), kSession, {}, {});
  EXPECT_TRUE(contains(bare, sessionWorkspacePrompt(kSession) + question));

  // An empty file adds nothing, not even its heading.
  testing::writeTestFile(workspace_ + "/TOOLS.md", "");
  testing::writeTestFile(workspace_ + "/KNOWLEDGE_BASE.md", "facts\n");
  std::filesystem::create_directories(workspace_ + "/AGENTS_DIRECTORY.md");  // unreadable as a file
  const std::string p = buildSystemPrompt(turnContext(true), kSession, {}, {});
  EXPECT_FALSE(contains(p, "## TOOLS.md"));
  EXPECT_FALSE(contains(p, "## AGENTS_DIRECTORY.md"));
  // The expected text is one unbroken piece, so it also shows that the two skipped files leave no
  // blank lines behind. The file's own final newline is kept.
  EXPECT_TRUE(contains(p, sessionWorkspacePrompt(kSession) + "\n\n## KNOWLEDGE_BASE.md\nfacts\n" + question));
}

TEST_F(TurnPromptTest, IdentityBlockNamesAgentHostAndWorkspace) {
  const std::string p = buildSystemPrompt(turnContext(false), kSession, {}, {});
  // With standalone off, the workspace line shows workspaceRoot().
  const std::string block =
      "\n\n## Agent Identity\n- Name: Mira\n- Role: ops helper\n- Server: " + hostname() +
      "\n- Workspace: " + workspaceRoot() + "\n\n## Working Style\n";
  EXPECT_TRUE(contains(p, block)) << p;
  EXPECT_FALSE(hostname().empty());

  // A workspace that cannot be resolved leaves the line empty rather than failing the prompt.
  configure(true);
  // In standalone mode the workspace depends on the session's database records, so dropping the
  // table makes the lookup fail.
  exec("DROP TABLE session_meta");
  const std::string unresolved = buildSystemPrompt(turnContext(false), kSession, {}, {});
  EXPECT_TRUE(contains(unresolved, "\n- Workspace: \n")) << unresolved;
}

TEST_F(TurnPromptTest, PersonaPrefersANonBlankStoredSetting) {
  EXPECT_EQ(effectiveSoul(kSession), "You are the configured persona.");
  // A stored value of only blanks counts as not set, so the configured persona still applies.
  setSetting(Context::background(), "system_prompt", "  \n");
  EXPECT_EQ(effectiveSoul(kSession), "You are the configured persona.");
  setSetting(Context::background(), "system_prompt", "Stored persona.");
  EXPECT_EQ(effectiveSoul(kSession), "Stored persona.");
  // The neighbouring text on both sides is included to show that the persona sits between the
  // fixed rules and the identity block.
  EXPECT_TRUE(contains(buildSystemPrompt(turnContext(false), kSession, {}, {}),
                       "Answer simple requests directly.\n\nStored persona.\n\n## Agent Identity"));
}

TEST_F(TurnPromptTest, BrowserSectionFollowsTheBrowserKind) {
  struct Case {
    bool configured, webview;
    std::string expected;  // "" when no section
  };
  // The first row has a webview but no configured browser and still expects no section: the
  // browser kind matters only once a browser is configured.
  const std::vector<Case> cases = {
      {false, true, ""},
      {true, true, "drive the user's own browser window through the `browser` tool"},
      {true, false,
       "You CAN browse the web through the `browser` tool (navigate, screenshot, click, extract)."},
  };
  for (const auto& c : cases) {
    TurnPromptHooks h;
    // Both lambdas refer to the loop's current case, so they are valid only until the next pass
    // installs new ones.
    h.browserConfigured = [&] { return c.configured; };
    h.webviewBrowser = [&] { return c.webview; };
    setTurnPromptHooks(h);
    const std::string p = buildSystemPrompt(turnContext(false), kSession, {}, {});
    EXPECT_EQ(contains(p, "## Web browsing"), !c.expected.empty());
    if (!c.expected.empty()) {
      EXPECT_TRUE(contains(p, c.expected));
    }
  }
}

// The parts are the context text, the three hook texts, the budget line, the repair request, the
// plan scope note and the recovery section, in that order.
TEST_F(TurnPromptTest, RuntimeTextHoldsItsPartsInOrder) {
  TurnPromptHooks h;
  h.cycleLoopPrompt = [](const std::string&) { return "[cycle]"; };
  h.goalModePrompt = [](const std::string&) { return "[goal]"; };
  h.pendingUserInputPrompt = [](const std::string&) { return "[pending]"; };
  setTurnPromptHooks(h);

  // With 3 of 10 rounds used, the budget line must report 7 remaining.
  const std::string t = buildRuntimeText(kSession, {.contextText = "[time]",
                                                    .used = 3,
                                                    .limit = 10,
                                                    .repairReason = "missing summary",
                                                    .savedPlan = true,
                                                    .checkpointHold = true});
  EXPECT_TRUE(t.starts_with(
      "[time][cycle][goal][pending]\n[Runtime tool-round budget] 3 of 10 rounds used; 7 "
      "remaining in this block. This is separate from context usage. Do not guess a smaller limit or skip "
      "verification to conserve rounds.\n\n" +
      taskFinishRepairPrompt("missing summary") +
      "\nA saved plan existed before this user turn. If this request is narrower, finish_task may use "
      "completion_scope=current_request with scope_reason; the saved plan remains open.\n\n## Runtime "
      "recovery boundary\n"))
      << t;

  // Without hooks, a saved plan or a checkpoint hold, only the budget and repair parts remain. The
  // scope note then switches to its other wording, which rules out current_request.
  setTurnPromptHooks({});
  const std::string plain = buildRuntimeText(kSession, {.used = 1, .limit = 5, .repairReason = "bad format"});
  EXPECT_TRUE(plain.ends_with("rounds.\n\n" + taskFinishRepairPrompt("bad format") +
                              "\nFor this turn finish_task must use the default saved_work "
                              "scope; current_request "
                              "is unavailable.\n"))
      << plain;
  EXPECT_FALSE(contains(plain, "Runtime recovery boundary"));
}

// Going over the limit is possible: 31 of 25 would leave -6, which must be shown as 0, while the
// used count stays at its true 31.
TEST_F(TurnPromptTest, RuntimeBudgetRemainderIsNeverNegative) {
  struct Case {
    int used, limit;
    std::string line;
  };
  const std::vector<Case> cases = {
      {0, 25, "0 of 25 rounds used; 25 remaining"},
      {25, 25, "25 of 25 rounds used; 0 remaining"},
      {31, 25, "31 of 25 rounds used; 0 remaining"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(contains(buildRuntimeText(kSession, {.used = c.used, .limit = c.limit}), c.line)) << c.line;
  }
}

TEST_F(TurnPromptTest, ToolListHelpers) {
  EXPECT_EQ(toolListJSON({}), "[]");
  // The schema is given as type, then a, but is printed with its keys sorted; the outer fields
  // keep the order name, description, input_schema.
  ToolDefinition t{.name = "grep", .description = "Search", .inputSchema = {{"type", "object"}, {"a", 1}}};
  EXPECT_EQ(toolListJSON({t}),
            R"([{"name":"grep","description":"Search","input_schema":{"a":1,"type":"object"}}])");
  EXPECT_TRUE(hasTool({tool("a"), t}, "grep"));
  // Names must match in full; a prefix is not enough.
  EXPECT_FALSE(hasTool({tool("a")}, "gre"));

  EXPECT_TRUE(hasTool(turnToolCatalogue(turnContext(true), kSession), "finish_task"));
  // Compared with the value read just before, because the counter's starting point is not set by
  // this test.
  const auto before = toolCatalogGeneration();
  bumpToolCatalogGeneration();
  EXPECT_EQ(toolCatalogGeneration(), before + 1);
}

}  // namespace
}  // namespace kelto
