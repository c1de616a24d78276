// One turn at a time per Telegram chat: messages that arrive meanwhile wait in the chat's queue
// and run together as one more turn; "/queue" and "/clearqueue" show and empty it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelto {

inline constexpr std::string_view kTurnCutOffNotice =
    "⚠️ The answer to this message was cut off by a restart. Please send it again.";

struct QueuedMsg {
  std::string text;
  std::int64_t replyTo = 0;
  std::chrono::system_clock::time_point time;
};

// The entries of both turn paths (one queue per chat, whichever path runs); each returns the
// reply of the last turn it ran, "" when the message was queued.
[[nodiscard]] std::string runStandardTelegramWithQueue(const std::string& sessionKey, const std::string& prompt,
                                                       std::int64_t chatID, std::int64_t messageID);
[[nodiscard]] std::string runClaudeCodeForTelegram(const std::string& prompt, std::int64_t chatID,
                                                   std::int64_t messageID);

// The prompt of a drain: one message's own text, or a header and each message with its time.
[[nodiscard]] std::string mergedQueuePrompt(const std::vector<QueuedMsg>& queued);

// At start, before the first turn: every turn a killed process left running is closed, and its
// chat is told once, through the reply journal, that the answer was cut off.
void closeInterruptedTelegramTurns();

void handleQueueCommand(std::int64_t chatID);
void handleClearQueueCommand(std::int64_t chatID);

// Tests: the turns the entries run (empty members: the real ones).
struct TelegramQueueTurns {
  std::function<std::string(const std::string& sessionKey, const std::string& prompt, std::int64_t chatID,
                            std::int64_t messageID)>
      standard;
  std::function<std::string(const std::string& prompt, std::int64_t chatID, std::int64_t messageID)> claudeCode;
};
void setTelegramQueueTurnsForTesting(TelegramQueueTurns turns);

}  // namespace kelto
