// Who the team-chat bot answers and which persona it answers in, read from the live configuration
// at every call, and the report of a channel's override to the manager.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "channels/chat_personas.hpp"

namespace kelto {

inline constexpr std::string_view kShortPersonaLabel = "Short replies (built-in fallback)";
// The "short" persona a channel gets when the catalogue has none of that name.
[[nodiscard]] std::string_view builtInShortPersonaPrompt();

// May the user's post in the channel be answered. With both lists empty nobody is admitted: the
// turns run shell and file tools. "*" in the user list admits every user; a channel whose audience
// is exactly "everyone" is open to all its members.
[[nodiscard]] bool isAllowedOn(std::string_view channel, std::string_view userID, std::string_view channelID);
// parlowick_admin_users when it is not blank, else the allowed users; listed ids only ("*" never
// makes an administrator).
[[nodiscard]] bool isAdminUserOn(std::string_view channel, std::string_view userID);
// Whether both access lists are empty, so the bot answers no one.
[[nodiscard]] bool parlowickAnswersNoOne();

// The channel's persona, else "custom", else "default"; none when the catalogue has neither.
[[nodiscard]] std::optional<SelectedPersona> selectPersonaForChannel(std::string_view channel,
                                                                     std::string_view channelID);

// POST <manager>/api/agents/<agent id><path> with the body, 8 s for the whole exchange.
[[nodiscard]] Status corvChatOverridePost(std::string_view path, const nlohmann::json& body);

}  // namespace kelto
