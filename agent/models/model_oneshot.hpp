// One short, non-streaming answer from the configured provider for background helpers
// (summaries, titles, decisions); models routed to a coding CLI are refused.
#pragma once

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "models/message.hpp"

namespace kelto {

// Only the first entry of models is used; an empty list or entry means the configured model.
[[nodiscard]] Result<AnthropicResponse> modelOneShotResponse(const Context& ctx, const std::string& systemText,
                                                             const std::string& userText,
                                                             const std::vector<std::string>& models);
[[nodiscard]] Result<std::string> modelOneShot(const Context& ctx, const std::string& systemText,
                                               const std::string& userText,
                                               const std::vector<std::string>& models);
// The response's text blocks joined without separator, trimmed of blanks.
[[nodiscard]] std::string oneShotText(const AnthropicResponse& response);

}  // namespace kelto
