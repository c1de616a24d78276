// Demo mode's scripted model answers, which every model client returns instead of calling a
// provider while the demo flag is set.
#pragma once

#include <string>
#include <vector>

#include "models/message.hpp"
#include "models/model_retry.hpp"

namespace kelto {

// Where the script stands for this request.
enum class DemoStep { kCallBrowser = 0, kBrowserDone = 1, kBrowserFailed = 2, kNoBrowser = 3 };

// The step follows from the conversation alone: the results of the scripted call in the last user
// message, else whether the browser tool is offered.
[[nodiscard]] DemoStep demoNextStep(const std::vector<Message>& messages,
                                    const std::vector<ToolDefinition>& tools);

// The fixed text of steps 1 to 3.
[[nodiscard]] std::string demoStepText(DemoStep step);

// The scripted answer for a request of these messages and tools; only the first callback (the
// text one) is used.
[[nodiscard]] AnthropicResponse demoModelResponse(const std::vector<Message>& messages,
                                                  const std::vector<ToolDefinition>& tools,
                                                  const ModelStreamCallbacks& callbacks);

// The fixed answer of the one-shot model call in demo mode.
[[nodiscard]] std::string demoOneShotAnswer();

}  // namespace kelto
