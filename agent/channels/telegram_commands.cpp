// Telegram button handlers and commands: the agent lock's and the chat queue's commands so far.
#include "channels/telegram_commands.hpp"

#include <string>
#include <vector>

#include "base/text.hpp"
#include "channels/channel_lock.hpp"
#include "channels/telegram_queue.hpp"

namespace kelto {

bool handleModelCallback(const TGCallbackQuery&) { return false; }
bool handleRestartGuardCallback(const TGCallbackQuery&) { return false; }

bool handleChatCommand(std::string_view prompt, std::int64_t chatID, std::int64_t, std::string_view,
                       std::int64_t messageID) {
  std::vector<std::string> words = fields(prompt);
  if (words.empty() || !words[0].starts_with("/")) return false;
  std::string command = toLowerASCII(words[0].substr(0, words[0].find('@')));
  if (command == "/lock" || command == "/qv-lock") {
    lockTelegramHandleLock(chatID, messageID);
    return true;
  }
  if (command == "/unlock" || command == "/qv-unlock") {
    lockTelegramHandleUnlock(chatID, messageID, std::vector<std::string>(words.begin() + 1, words.end()));
    return true;
  }
  if (command == "/queue") {
    handleQueueCommand(chatID);
    return true;
  }
  if (command == "/clearqueue") {
    handleClearQueueCommand(chatID);
    return true;
  }
  return false;
}

void registerBotCommands() {}

}  // namespace kelto
