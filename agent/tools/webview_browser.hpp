// The desktop app's browser tool: one visible step at a time in the user's own browser pane,
// each conversation on its own tabs, with a per-turn budget and a stop for repeated calls.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "models/message.hpp"

namespace kelto {

[[nodiscard]] ToolDefinition webviewBrowserToolDefinition();
[[nodiscard]] Result<std::string> executeWebviewBrowser(const Context& ctx, std::string_view input);

struct BrowserTabRef {
  std::string id;
  std::chrono::steady_clock::time_point at;
};
[[nodiscard]] std::optional<BrowserTabRef> bwLastTab(const std::string& conversation);
void bwSetLastTab(const std::string& conversation, const std::string& tab);
// The stop text for the third identical call in a row within 180 seconds; "" otherwise.
[[nodiscard]] std::string browserLoopCheck(const std::string& signature);
// Forgets last tabs, the loop history and scroll positions (tests).
void resetWebviewBrowserState();

}  // namespace kelto
