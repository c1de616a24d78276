// The cards a conversation shows beside its transcript (secret entry, one-time reveal, input
// requests) and the origin of messages from other conversations. Each card is its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace kelto {

using CardJSON = nlohmann::ordered_json;

// The conversation's secret-entry cards.
[[nodiscard]] Result<std::vector<CardJSON>> listSecretRequests(const std::string& sessionKey);
// The conversation's input cards; only those still waiting when pendingOnly is set.
[[nodiscard]] Result<std::vector<CardJSON>> listUserInputRequests(const std::string& sessionKey,
                                                                  bool pendingOnly);
// The conversation's unexpired one-time reveal cards.
[[nodiscard]] std::vector<CardJSON> listSecretDeliveries(const std::string& sessionKey);

// For a row of kind "session_message": sets the recorded origin ({sender, recipient,
// message_id}) and strips the envelope from the display text.
void decorateSessionMessage(const std::string& sessionKey, std::int64_t messageID, std::string& text,
                            std::optional<nlohmann::ordered_json>& origin);

}  // namespace kelto
