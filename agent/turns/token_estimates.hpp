// Context usage without a tokenizer: byte-ratio estimates corrected per conversation by what
// providers report, the remembered prompt sizes, and the usage columns of session_meta.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "models/message.hpp"

namespace kelto {

[[nodiscard]] std::int64_t tokensFromChars(std::int64_t bytes);
[[nodiscard]] std::int64_t estimateBlockTokens(const ContentBlock& block);
[[nodiscard]] std::int64_t estimateContentTokens(const MessageContent& content);
[[nodiscard]] std::int64_t estimateMessagesTokens(const std::vector<Message>& messages);
// A running turn's own figure (see SessionContextTurn::historyTokens) when ctx carries one for
// the session; else the conversation's model history read and estimated.
[[nodiscard]] std::int64_t estimateHistoryTokens(const Context& ctx, const std::string& session);
// One text message of that many bytes, as estimateMessagesTokens counts it.
[[nodiscard]] std::int64_t estimateTextMessageTokens(std::size_t bytes);

void recordTokenCalibration(const std::string& session, std::int64_t reported, std::int64_t estimated);
[[nodiscard]] double tokenCalibrationFor(const std::string& session);
void clearTokenCalibration(const std::string& session);

void rememberCacheHit(const std::string& session, std::int64_t input, std::int64_t cacheCreation,
                      std::int64_t cacheRead);
[[nodiscard]] bool sessionCacheHit(const std::string& session);

// The fixed prompt part the turn loop measured for the conversation.
void rememberSystemOverhead(const std::string& session, std::int64_t tokens);
[[nodiscard]] std::int64_t sessionSystemOverhead(const std::string& session);

// Input tokens of the last provider-reported prompt; 0 when unknown or larger than the window.
[[nodiscard]] std::int64_t lastProviderPrompt(const std::string& session);
void forgetLastProviderPrompt(const std::string& session);

class DBTx;

struct ContextUsage {
  std::int64_t tokens = 0;
  std::string source{};  // provider, estimate, calibrated_estimate, cli_unknown, cli_provider, ...
};
[[nodiscard]] ContextUsage contextUsageEstimate(const Context& ctx, const std::string& session);

void persistTurnUsage(const std::string& session, std::int64_t input, std::int64_t output);
[[nodiscard]] std::pair<std::int64_t, std::int64_t> loadTurnUsage(const std::string& session);
// Writes the pair in the caller's transaction (the answer's) instead of a commit of its own: true
// when it was, and `rememberTurnUsage` then needs only `kStored`. Only on SQLite: on PostgreSQL a
// failed statement would take the answer's commit with it.
[[nodiscard]] bool writeTurnUsage(DBTx& tx, const std::string& session, std::int64_t input,
                                  std::int64_t output);
enum class TurnUsageStored { kNo, kStored };
// Keeps the pair as the conversation's latest usage and persists it unless `stored` says it was
// written already; nothing when both are below 1.
void rememberTurnUsage(const std::string& session, std::int64_t input, std::int64_t output,
                       TurnUsageStored stored = TurnUsageStored::kNo);
// The remembered pair, else the stored one when its input is above 0 (then remembered), else 0, 0.
[[nodiscard]] std::pair<std::int64_t, std::int64_t> lastTurnUsage(const std::string& session);

// What the estimates ask of the model history, the persona and the tool catalogue.
struct TokenEstimateHooks {
  // The tool definitions offered to the conversation, as JSON; empty: no tools.
  std::function<std::string(const std::string& session)> toolDefinitionsJSON{};
  // Tests: the model's view of the whole conversation (default: the model history); failing: the
  // stored rows.
  std::function<Result<std::vector<Message>>(const Context& ctx, const std::string& session)> modelHistory{};
  // Tests: the conversation's persona (default: effectiveSoul).
  std::function<std::string(const std::string& session)> effectiveSoul{};
};
void setTokenEstimateHooks(TokenEstimateHooks hooks);

// Tests: the four memories empty.
void resetTokenMemoriesForTesting();

}  // namespace kelto
