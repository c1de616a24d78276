// Demo answers: a browser call that opens the maker's site, then one of three fixed texts. The
// script keeps no state; every request finds its step in the messages it carries.
#include "models/demo_model.hpp"

#include "base/crypto.hpp"
#include "core/demo.hpp"

namespace kelto {
namespace {

// Plays a scripted exchange across separate requests without storing anything. The first answer is
// a browser tool call whose id starts with kCallPrefix; when a later request ends with a result
// bearing that prefix, the script knows its call has run and picks the closing text by outcome.
// Without the browser tool it answers with text at once.
constexpr std::string_view kCallPrefix = "call_demo_";
constexpr std::string_view kStatusMark = "[tool-execution status=";
constexpr std::string_view kOpening =
    "This is the Kelto demo agent, so every message gets this same scripted answer.\n\n";

// The tool loop writes each call's outcome at the head of its result text rather than in the
// error flag, so both count.
bool failedResult(const ContentBlock& b) {
  if (b.isError) return true;
  // Text without the mark counts as success once the flag is clear. With it, "[tool-execution
  // status=failed]" leaves "failed]", which does not match, so the call failed. The closing
  // bracket is part of the match, so a longer status word starting the same way also fails.
  if (!b.content.starts_with(kStatusMark)) return false;
  return !std::string_view(b.content).substr(kStatusMark.size()).starts_with("succeeded]");
}

}  // namespace

DemoStep demoNextStep(const std::vector<Message>& messages, const std::vector<ToolDefinition>& tools) {
  // Only the last message is examined, so an older scripted result has no effect. A new user
  // message in plain text holds no blocks and falls through to the tool check, which starts the
  // browser call again.
  if (!messages.empty() && messages.back().role == "user") {
    if (const auto* blocks = std::get_if<std::vector<ContentBlock>>(&messages.back().content)) {
      bool seen = false;
      bool failed = false;
      for (const ContentBlock& b : *blocks) {
        if (b.type != "tool_result" || b.toolUseID.size() < 10 || !b.toolUseID.starts_with(kCallPrefix))
          continue;
        seen = true;
        // One failed result outweighs any number of successful scripted ones in the same message.
        failed = failed || failedResult(b);
      }
      if (seen) return failed ? DemoStep::kBrowserFailed : DemoStep::kBrowserDone;
    }
  }
  for (const ToolDefinition& t : tools) {
    if (t.name == "browser") return DemoStep::kCallBrowser;
  }
  return DemoStep::kNoBrowser;
}

std::string demoStepText(DemoStep step) {
  switch (step) {
    case DemoStep::kBrowserDone:
      return std::string(kOpening) +
             "I just opened the Kelto web site in the in-app browser. Tap **Browser** at the top to see the "
             "page. "
             "A real agent reads, clicks and types on any site for you, step by step, and you can take over "
             "at any "
             "moment.\n\n"
             "To use your own agent, sign in with your own Kelto Cloud account or connect to it by address.";
    case DemoStep::kBrowserFailed:
      return std::string(kOpening) +
             "I tried to open the Kelto web site in the in-app browser, but the app did not answer. Keep "
             "this "
             "conversation open in the Kelto AI app and send any message to try again.";
    // Serves kNoBrowser; demoModelResponse handles kCallBrowser itself and never asks for its
    // text.
    default:
      return std::string(kOpening) +
             "Open this conversation in the Kelto AI app on a phone and send any message: the Kelto web site "
             "then "
             "opens in the in-app browser there, so you can watch the agent work.";
  }
}

std::string demoOneShotAnswer() { return demoStepText(DemoStep::kNoBrowser); }

AnthropicResponse demoModelResponse(const std::vector<Message>& messages,
                                    const std::vector<ToolDefinition>& tools,
                                    const ModelStreamCallbacks& callbacks) {
  AnthropicResponse r;
  r.type = "message";
  r.role = "assistant";
  r.stopReason = "end_turn";
  const DemoStep step = demoNextStep(messages, tools);
  ContentBlock block;
  if (step == DemoStep::kCallBrowser) {
    block.type = "tool_use";
    // The prefix is what demoNextStep looks for in the result, so both must use the same constant;
    // the random part tells repeated calls in one conversation apart.
    block.id = std::string(kCallPrefix) + randomHex(6);
    block.name = "browser";
    // Written by hand so the keys keep this order.
    block.input = R"({"action":"navigate","url":")" + std::string(kDemoSiteURL) + "\"}";
    // Replaces the "end_turn" set above, because this answer ends in a tool call.
    r.stopReason = "tool_use";
  } else {
    block.type = "text";
    block.text = demoStepText(step);
    // The whole text goes out as a single piece; the tool call branch sends nothing to the
    // callback.
    if (callbacks.onText) callbacks.onText(block.text);
  }
  r.content.push_back(std::move(block));
  return r;
}

}  // namespace kelto
