// A Telegram chat's turn run by the Claude Code CLI: one status message that shows the tools used
// and the answer being written, edited at most every 3 s, and finally replaced by the answer in
// Telegram's Markdown (or a friendly error). The run is the chat's live turn, so "/stop" ends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace kelto {

class TypingPulse;

inline constexpr std::chrono::seconds kCLIStatusEditEvery{3};
inline constexpr size_t kCLIStatusMaxBytes = 3500;
inline constexpr size_t kCLIStatusSteps = 6;
inline constexpr size_t kCLIStatusTextBytes = 1500;
inline constexpr size_t kCLIStatusWritingAfter = 2500;
inline constexpr size_t kCLIMessageBytes = 4000;
inline constexpr size_t kCLILongMessageBytes = 2500;
inline constexpr std::string_view kCLIStopped = "⏹️ Stopped.";

// The state of one run's status message; every Bot API call of it runs under mu, so edits of one
// message never overlap. Scheduled flushes hold it weakly and do nothing once it is closed.
class TelegramClaudeStreamSink : public std::enable_shared_from_this<TelegramClaudeStreamSink> {
 public:
  TelegramClaudeStreamSink(std::int64_t chatID, std::int64_t replyTo) : chatID_(chatID), replyTo_(replyTo) {}

  void setTyping(std::shared_ptr<TypingPulse> typing);
  [[nodiscard]] std::string renderStatus() const;  // caller holds mu, or the sink is not shared yet
  void addStep(const std::string& text);
  // The newest step, when it is still running, becomes done.
  void markStepDone();
  void addText(const std::string& text);
  void finish(const std::string& text);
  void fail(const std::string& message);
  // Ends the run with a notice as it is (a stop).
  void closeWith(std::string_view notice);

  [[nodiscard]] bool closed() const;
  [[nodiscard]] std::int64_t statusID() const;

 private:
  void flush(bool force);  // caller holds mu_
  void scheduleFlush();    // caller holds mu_
  void closeLocked();
  void changed();  // caller holds mu_

  const std::int64_t chatID_;
  const std::int64_t replyTo_;
  mutable std::mutex mu_;
  std::int64_t statusID_ = 0;
  std::vector<std::string> steps_;
  std::string textBuf_;
  std::chrono::steady_clock::time_point lastEdit_{};
  bool pending_ = false;
  bool closed_ = false;
  std::shared_ptr<TypingPulse> typing_;
};

// The prompt's run for the chat; "" when the sink delivered the answer, "Error: ..." when the run
// could not start.
[[nodiscard]] std::string runClaudeCodeForTelegramInner(const std::string& prompt, std::int64_t chatID,
                                                        std::int64_t messageID);

// Telegram's answer asks to wait: (true, the seconds it names, else 1).
[[nodiscard]] std::pair<bool, int> tgIsRateLimit(const Error& err);
// tgCall, once more after a rate-limit wait of at most maxWaitSeconds.
[[nodiscard]] Result<nlohmann::json> tgCallWithRateLimitRetry(std::string_view method,
                                                              const nlohmann::json& payload,
                                                              int maxWaitSeconds);

// A CLI error in words a chat user can act on; other texts unchanged.
[[nodiscard]] std::string friendlyClaudeError(std::string_view text);
// Double-asterisk and double-underscore emphasis in Telegram's legacy Markdown, code blocks kept.
[[nodiscard]] std::string telegramMarkdownify(std::string_view text);

// The last bytes of a text, at most maxBytes, starting on a character.
[[nodiscard]] std::string_view tailBytes(std::string_view s, size_t maxBytes);

// Tests: the waits of the edit throttle and the rate-limit retry.
void setTelegramCLITimingForTesting(std::chrono::milliseconds editEvery,
                                    std::chrono::milliseconds secondUnit);

}  // namespace kelto
