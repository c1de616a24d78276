// The Telegram bot: long polling, the access lists, the mention rule of groups, the two-factor
// and lock gates, photos and voice notes, the typing pulse and the chat memory.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "channels/telegram_api.hpp"

namespace kelto {

inline constexpr std::chrono::seconds kTypingPulseEvery{4};

// The access test of messages and button presses. An empty telegram_allowed_users admits no
// one ("*" admits every user); a chat whose audience is "everyone" admits every user.
[[nodiscard]] bool isTGAllowed(std::int64_t userID, std::int64_t chatID);

// Whether a group message addresses the bot: "@<bot>" in the text, a mention entity over
// "@<bot>" (UTF-16 offsets), a text mention of the bot, or a reply to one of its messages.
[[nodiscard]] bool tgAddressesBot(const TGMessage& m, std::string_view botName);

// The bot's user name from getMe; empty before.
[[nodiscard]] std::string telegramBotName();
void setTelegramBotNameForTesting(std::string name);

void handleTGMessage(const TGUpdate& update);
void handleTGCallback(const std::optional<TGCallbackQuery>& query);

// Sends "typing" now and every 4 s until stop(); stop may be called from any task, any number
// of times, and so may the destructor.
class TypingPulse {
 public:
  struct State;
  explicit TypingPulse(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~TypingPulse() { stop(); }
  TypingPulse(const TypingPulse&) = delete;
  TypingPulse& operator=(const TypingPulse&) = delete;
  void stop();

 private:
  std::shared_ptr<State> state_;
};
[[nodiscard]] std::shared_ptr<TypingPulse> startTypingPulse(std::int64_t chatID);

struct TGChatMeta {
  std::string title;
  std::string type;
  std::string username;
};
void rememberTelegramChat(std::int64_t chatID, std::string_view type, std::string_view title,
                          std::string_view username, std::string_view firstName);
// Three empty texts for a chat never seen.
[[nodiscard]] TGChatMeta lookupTelegramChat(std::int64_t chatID);

}  // namespace kelto
