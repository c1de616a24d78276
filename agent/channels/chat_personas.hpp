// The persona a chat's turn answers in, and the commands that choose it: the chat's choice, else
// the user's, else "custom", else "default". The manager keeps the authoritative copy; a change it
// accepts applies to the live configuration at once, from the chat's next message.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "channels/chat_modes.hpp"
#include "core/config.hpp"

namespace kelto {

struct SelectedPersona {
  std::string name;
  PersonaConfig persona;
};

// userID 0: the chat's own choice, whoever wrote.
[[nodiscard]] std::optional<SelectedPersona> selectPersona(std::int64_t chatID, std::int64_t userID);

[[nodiscard]] Status callCorvSetChatPersona(std::int64_t chatID, std::string_view name, std::int64_t userID);
[[nodiscard]] Status callCorvClearChatPersona(std::int64_t chatID);

using OpenPersonas = std::set<std::string, std::less<>>;

// Switches the chat to a catalogue persona or "default"; names outside openPersonas need an
// administrator. Always handled.
bool setChatPersonaCmd(std::int64_t chatID, std::int64_t userID, std::string_view name, bool admin,
                       const OpenPersonas& openPersonas, const ChatReply& reply);
// "short", with the built-in short persona when the catalogue has none. Always handled.
bool setShortPersonaCmd(std::int64_t chatID, std::int64_t userID, bool admin, const OpenPersonas& openPersonas,
                        const ChatReply& reply);
[[nodiscard]] std::string showPersonaState(std::int64_t chatID, std::int64_t userID);

}  // namespace kelto
