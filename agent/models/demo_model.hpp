// Demo mode's scripted model answers, which every model client returns instead of calling a
// provider while the demo flag is set.
#pragma once

#include <string>
#include <vector>

#include "models/message.hpp"
#include "models/model_retry.hpp"

namespace kelto {

// The scripted answer for a request of these messages and tools; only the first callback (the
// text one) is used.
[[nodiscard]] AnthropicResponse demoModelResponse(const std::vector<Message>& messages,
                                                  const std::vector<ToolDefinition>& tools,
                                                  const ModelStreamCallbacks& callbacks);

// The fixed answer of the one-shot model call in demo mode.
[[nodiscard]] std::string demoOneShotAnswer();

}  // namespace kelto
