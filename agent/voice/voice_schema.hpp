// Schema functions of voice and answer helpers.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelto {

class Database;

// Adds the follow-up columns; follow-ups left pending by an earlier run become unavailable.
[[nodiscard]] Status ensureFollowupSuggestions(Database& db);
// Adds conversations.push_attempted and creates push_tokens.
[[nodiscard]] Status ensurePush(Database& db);
// Adds the read-aloud and voice columns; voice messages left pending become failed.
[[nodiscard]] Status ensureShortVoice(Database& db);

// "off", "prepare" or "autoplay"; "off" without a database or a row.
[[nodiscard]] std::string shortVoiceMode(std::string_view key);

}  // namespace kelto
