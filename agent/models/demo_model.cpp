// Demo answers. The browser script is not built yet: every request gets the fixed text that a
// request without the browser tool gets.
#include "models/demo_model.hpp"

namespace kelto {

std::string demoOneShotAnswer() {
  return "This is the Kelto demo agent, so every message gets this same scripted answer.\n\n"
         "Open this conversation in the Kelto AI app on a phone and send any message: the Kelto web "
         "site then opens in the in-app browser there, so you can watch the agent work.";
}

AnthropicResponse demoModelResponse(const std::vector<Message>&, const std::vector<ToolDefinition>&,
                                    const ModelStreamCallbacks& callbacks) {
  AnthropicResponse r;
  r.type = "message";
  r.role = "assistant";
  r.stopReason = "end_turn";
  ContentBlock block;
  block.type = "text";
  block.text = demoOneShotAnswer();
  if (callbacks.onText) callbacks.onText(block.text);
  r.content.push_back(std::move(block));
  return r;
}

}  // namespace kelto
