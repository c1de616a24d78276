// The demo script: which step a request is at, the scripted browser call and the fixed texts.
#include "models/demo_model.hpp"

#include <regex>

#include <gtest/gtest.h>

namespace kelto {
namespace {

// Tool results travel in a user message, so this stands for the turn that follows a tool call.
Message userBlocks(std::vector<ContentBlock> blocks) {
  return Message{.role = "user", .content = std::move(blocks)};
}

// The content "x" has no status line, so the error flag alone decides between success and failure.
ContentBlock result(std::string id, bool error = false) {
  return ContentBlock{.type = "tool_result", .toolUseID = std::move(id), .content = "x", .isError = error};
}

TEST(DemoModel, NextStepFollowsTheLastUserMessage) {
  // The second list has browser_x as a near miss: the tool name must match in full, not by its
  // start.
  const std::vector<ToolDefinition> browser = {{.name = "shell"}, {.name = "browser"}};
  const std::vector<ToolDefinition> none = {{.name = "shell"}, {.name = "browser_x"}};
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::vector<ToolDefinition> tools;
    DemoStep want;
  };
  // A result counts when its id has the scripted form, call_demo_ and more. One failed result
  // among several is enough for kBrowserFailed, and the tools then don't matter: that row offers
  // no browser. Failure is read from the error flag or from a status=failed line in the content.
  const Case cases[] = {
      {"plain text with the browser",
       {Message{.role = "user", .content = std::string("hello")}},
       browser,
       DemoStep::kCallBrowser},
      {"plain text without it",
       {Message{.role = "user", .content = std::string("hello")}},
       none,
       DemoStep::kNoBrowser},
      {"the scripted call succeeded",
       {userBlocks({result("call_demo_0123456789ab")})},
       browser,
       DemoStep::kBrowserDone},
      {"one of its results failed",
       {userBlocks({result("call_demo_0123456789ab"), result("call_demo_ba9876543210", true)})},
       none,
       DemoStep::kBrowserFailed},
      {"the loop's failed status counts as an error",
       {userBlocks({ContentBlock{.type = "tool_result",
                                 .toolUseID = "call_demo_0123456789ab",
                                 .content = "[tool-execution status=failed]\n[execution_id=2]\nError: x"}})},
       browser,
       DemoStep::kBrowserFailed},
      {"and its succeeded status as done",
       {userBlocks({ContentBlock{.type = "tool_result",
                                 .toolUseID = "call_demo_0123456789ab",
                                 .content = "[tool-execution status=succeeded]\n[execution_id=2]\nok"}})},
       browser,
       DemoStep::kBrowserDone},
      {"another call's result does not count",
       {userBlocks({result("toolu_1", true)})},
       browser,
       DemoStep::kCallBrowser},
      {"the bare prefix is too short to count",
       {userBlocks({result("call_demo")})},
       none,
       DemoStep::kNoBrowser},
      {"a new text message starts again",
       {userBlocks({result("call_demo_0123456789ab")}),
        Message{.role = "assistant", .content = std::string("done")},
        Message{.role = "user", .content = std::string("again")}},
       browser,
       DemoStep::kCallBrowser},
      {"nothing at all", {}, none, DemoStep::kNoBrowser},
  };
  // The row name is printed on failure, and EXPECT lets the remaining rows run.
  for (const Case& c : cases) EXPECT_EQ(demoNextStep(c.messages, c.tools), c.want) << c.name;
}

// The same request is made twice because the id must differ between calls: a repeated id would
// make two tool calls in one conversation indistinguishable.
TEST(DemoModel, StepZeroIsOneBrowserNavigationWithAFreshId) {
  std::string streamed;
  ModelStreamCallbacks cb{.onText = [&](std::string_view t) { streamed += t; }, .onThinking = {}};
  const std::vector<Message> hello = {Message{.role = "user", .content = std::string("hello")}};
  AnthropicResponse a = demoModelResponse(hello, {{.name = "browser"}}, cb);
  AnthropicResponse b = demoModelResponse(hello, {{.name = "browser"}}, cb);
  ASSERT_EQ(a.content.size(), 1u);
  EXPECT_EQ(a.stopReason, "tool_use");
  EXPECT_EQ(a.role, "assistant");
  EXPECT_EQ(a.content[0].type, "tool_use");
  EXPECT_EQ(a.content[0].name, "browser");
  EXPECT_EQ(a.content[0].input, R"({"action":"navigate","url":"https://kelto.ai"})");
  // regex_match needs the whole id to fit, so exactly 12 lower-case hex digits must follow
  // call_demo_. The step test uses ids of this form.
  EXPECT_TRUE(std::regex_match(a.content[0].id, std::regex("call_demo_[0-9a-f]{12}"))) << a.content[0].id;
  EXPECT_NE(a.content[0].id, b.content[0].id);
  EXPECT_EQ(streamed, "") << "no callback for the tool call";
}

TEST(DemoModel, TextStepsStreamTheirTextOnce) {
  const std::string opening =
      "This is the Kelto demo agent, so every message gets this same scripted answer.\n\n";
  // The rows lead to the done, failed and no-browser steps in that order. The phrase in holds
  // tells the texts apart, as they share the same opening.
  struct Case {
    std::vector<Message> messages;
    std::vector<ToolDefinition> tools;
    const char* holds;
  };
  const Case cases[] = {
      {{userBlocks({result("call_demo_0123456789ab")})}, {}, "Tap **Browser** at the top to see the page."},
      {{userBlocks({result("call_demo_0123456789ab", true)})},
       {},
       "Keep this conversation open in the Kelto AI app and send any message to try again."},
      {{Message{.role = "user", .content = std::string("hi")}}, {}, "so you can watch the agent work."},
  };
  for (const Case& c : cases) {
    // The counter catches what the joined text can't: a text sent in several pieces would still
    // compare equal to the answer.
    int calls = 0;
    std::string streamed;
    ModelStreamCallbacks cb{.onText =
                                [&](std::string_view t) {
                                  ++calls;
                                  streamed += t;
                                },
                            .onThinking = {}};
    AnthropicResponse r = demoModelResponse(c.messages, c.tools, cb);
    ASSERT_EQ(r.content.size(), 1u);
    EXPECT_EQ(r.stopReason, "end_turn");
    EXPECT_EQ(r.content[0].type, "text");
    EXPECT_TRUE(r.content[0].text.starts_with(opening)) << r.content[0].text;
    EXPECT_NE(r.content[0].text.find(c.holds), std::string::npos) << r.content[0].text;
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(streamed, r.content[0].text);
    // Without a text callback the answer is the same.
    EXPECT_EQ(demoModelResponse(c.messages, c.tools, {}).content[0].text, r.content[0].text);
  }
  // The one-shot path has no tools to offer, so its answer is the text of the step without a
  // browser.
  EXPECT_EQ(demoOneShotAnswer(), demoStepText(DemoStep::kNoBrowser));
}

}  // namespace
}  // namespace kelto
