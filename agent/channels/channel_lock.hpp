// The agent lock on Telegram and Parlowick: the gates each bot runs before its own handling, and
// the lock and unlock commands. Replies go out through the bots' send calls (channels/chat_send).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "channels/chat_send.hpp"

namespace kelto {

inline constexpr std::string_view kLockSetupFileName = "lock-setup.png";

// Whether a "/" text goes on to the bot's command handler although the channel is not open: only
// the lock, unlock, two-factor and help commands (the word cut at "@", any case).
[[nodiscard]] bool lockBotCommandPasses(std::string_view trimmed);

// True when the lock answered the message (the bot stops there).
bool lockTelegramGate(std::int64_t chatID, std::string_view text, std::int64_t replyTo);
void lockTelegramHandleLock(std::int64_t chatID, std::int64_t replyTo);
void lockTelegramHandleUnlock(std::int64_t chatID, std::int64_t replyTo,
                              const std::vector<std::string>& args);

bool lockParlowickGate(ParlowickState* state, const std::string& channelID, std::string_view text,
                       const std::string& rootID);
void lockParlowickHandleLock(ParlowickState* state, const std::string& channelID, const std::string& rootID);
void lockParlowickHandleUnlock(ParlowickState* state, const std::string& channelID, const std::string& rootID,
                               const std::vector<std::string>& args);

}  // namespace kelto
