// What the Telegram intake hands on: the button handlers after the question cards' (in their
// fixed order), the command dispatcher and the command menu, and the texts of the report commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "channels/telegram_api.hpp"

namespace kelto {

// Each returns true when the press was its own ("rg:", approvals; "model:" in telegram_model_menu).
bool handleRestartGuardCallback(const TGCallbackQuery& q);
bool handleApprovalCallback(const TGCallbackQuery& q);

// True when the text was a command and has been answered; an unknown word (letter case counts)
// is no command and becomes an ordinary turn.
bool handleChatCommand(std::string_view prompt, std::int64_t chatID, std::int64_t userID,
                       std::string_view displayName, std::int64_t messageID);

// The text with "@<bot user name>" (any letter case) removed from the command word, trimmed.
[[nodiscard]] std::string cleanChatCommand(std::string_view text, std::string_view botName);

// What /clear asks of the history archive above this folder; app fills it in.
struct TelegramCommandHooks {
  // Moves the conversation's rows into the archive with the reason.
  std::function<Status(const std::string& sessionKey, std::string_view reason)> archiveConversation;
};
void setTelegramCommandHooks(TelegramCommandHooks hooks);
// Through the installed hook, shared by both bots; an error without one.
[[nodiscard]] Status archiveChannelConversation(const std::string& sessionKey, std::string_view reason);

// The command menu shown by Telegram clients.
void registerBotCommands();

[[nodiscard]] std::string renderStatus(std::int64_t chatID, std::int64_t userID);
[[nodiscard]] std::string renderUsage(std::int64_t chatID);
[[nodiscard]] std::string renderHelp();

// The manager's usage summary of one conversation; /usage reads the cost and its source.
struct ManagerSessionUsage {
  std::string sessionID;
  std::int64_t messageCount = 0;
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
  std::int64_t cacheTokens = 0;
  double costUSD = 0;
  std::string costSource;
  std::string model;
};
// No record and no error without manager_host or gateway_token.
[[nodiscard]] Result<std::optional<ManagerSessionUsage>> fetchManagerSessionUsage(std::string_view sessionKey);

// "$0.5000", "$12.50", "$250".
[[nodiscard]] std::string formatUSD(double amount);
// "1d 1h 3m", "2h 0m", "59m".
[[nodiscard]] std::string formatUptime(std::chrono::seconds elapsed);
// The usage bar: one filled cell per 5 % of the window, 20 cells.
[[nodiscard]] std::string usageBar(double percent);

}  // namespace kelto
