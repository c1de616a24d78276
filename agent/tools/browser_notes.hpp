// What the user did in the desktop app's tabs themself, as sentences for the model: a note after a
// browser result and a section of the turn's system prompt.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"

namespace kelto {

struct BrowserUserEvent {
  std::string at;  // RFC 3339 with offset
  std::string kind;
  std::string url;
  std::string from;
};

// The reply's user_activity; entries that are not objects, or have neither url nor kind, are dropped.
[[nodiscard]] std::vector<BrowserUserEvent> parseBrowserUserActivity(const nlohmann::json& reply);
[[nodiscard]] std::string sentence(const BrowserUserEvent& ev);
// "" when the reply has no event.
[[nodiscard]] std::string browserUserActivityNote(const nlohmann::json& reply);
// The tabs section for the start of a turn; "" unless the conversation used a desktop-app tab
// within 3 hours.
[[nodiscard]] std::string browserTurnStartNote(const Context& ctx, const std::string& conversation);
[[nodiscard]] std::string browserTabsPromptSection(const std::vector<nlohmann::json>& tabs, const std::string& lastTab);

}  // namespace kelto
