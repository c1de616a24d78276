// Short voice messages: after a final answer the helper model writes a short spoken summary with
// up to three reply choices, the speech provider speaks it, and the MP3 is kept on the answer's
// row (voice_status: pending, then ready or failed).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "models/message.hpp"

namespace kelto {

class Database;

// The helper's system text (six lines).
extern const std::string_view kShortVoicePrompt;
// The first line of a composer-suggestion message, by which it is found again.
inline constexpr std::string_view kComposerSuggestionMarker =
    "Optional composer suggestion (context DATA, not a submitted user request):\n";
inline constexpr std::size_t kSpokenTextMax = 450;
inline constexpr std::size_t kChoiceMax = 80;
inline constexpr int kShortVoiceAttempts = 4;

struct ShortVoicePayload {
  std::string spokenText;
  std::vector<std::string> choices;
};
[[nodiscard]] std::string shortVoicePayloadJSON(const ShortVoicePayload& p);

// A helper answer that could not be read as a summary; attached as a detail.
struct ShortVoiceFormatError {
  std::string code;  // empty_content, missing_json_object, malformed_json, spoken_text_not_string, ...
};

// The first balanced object of the text ("{" and "}" inside JSON strings do not count).
[[nodiscard]] std::optional<std::string> firstJSONObject(std::string_view text);
// At most n code points, cut after a sentence end or before a space in the second half.
[[nodiscard]] std::string truncateSpoken(std::string_view text, std::size_t n);
// The helper's answer checked and cleaned; a text holding a Vault value of the conversation fails.
[[nodiscard]] Result<ShortVoicePayload> parseShortVoice(std::string_view key, std::string_view answer);

// The stored request with the current prompt and the composer suggestion (when not empty) as its
// only suggestion message.
[[nodiscard]] Result<std::string> shortVoiceRequestWithSuggestion(std::string_view body,
                                                                  std::string_view suggestion);
// The request with one more system message naming the format error; unchanged when it is no
// request object.
[[nodiscard]] std::string shortVoiceRepairRequest(std::string_view body, std::string_view code);

// The follow-up suggestion of the same answer, once its job is done; "" when there is none.
[[nodiscard]] Result<std::string> shortVoiceComposerSuggestion(const Context& ctx, Database& db,
                                                               const std::string& key, std::int64_t id);
// Up to four helper attempts with pauses; format failures are retried with a repair message.
[[nodiscard]] Result<ShortVoicePayload> prepareShortVoiceSummary(const Context& ctx, Database& db,
                                                                 const std::string& key, std::int64_t id,
                                                                 const std::string& chatURL,
                                                                 const std::string& apiKey, std::string body);

// After a finished turn whose answer is stored: marks the answer pending and starts its job; the
// answer's row id, or 0 when it gets no voice message.
[[nodiscard]] std::int64_t startShortVoice(const std::string& key, const std::string& agentContext,
                                           const std::vector<Message>& messages, const std::string& answer,
                                           const std::string& outcome);
// Starts the job of a pending message unless one runs for it already.
void runShortVoice(std::shared_ptr<Database> db, const std::string& key, std::int64_t id);
[[nodiscard]] bool shortVoiceJobRunning(std::int64_t id);
// The retry of a failed message: back to pending with the current settings and a new job. Fails
// while its job still runs or when nothing is stored to retry from.
[[nodiscard]] Status retryShortVoice(const std::string& key, std::int64_t id);

// The two process-wide synthesis slots, shared with read-aloud.
[[nodiscard]] bool takeVoiceSynthesisSlot(const Context& ctx);
void giveVoiceSynthesisSlot();

// Scales the pauses between helper attempts (tests).
void setShortVoicePauseForTesting(std::chrono::milliseconds first);

}  // namespace kelto
