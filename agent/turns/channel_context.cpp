// The channel turns' history, overflow recovery and token bookkeeping.
#include "turns/channel_context.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "core/store.hpp"
#include "models/context_window.hpp"
#include "session/session_prefs.hpp"
#include "session/tool_result_carrier.hpp"
#include "turns/compaction_budget.hpp"
#include "turns/history_compaction.hpp"
#include "turns/model_history.hpp"
#include "turns/token_estimates.hpp"
#include "turns/turn_prompt.hpp"

namespace kelto {
namespace {

// Builds the message list a channel turn sends to the model and books the tokens each call
// reports. Stored rows are loaded, system rows are recast as user messages, and the oldest are
// dropped until the scaled estimate fits the window. If the model still reports an overflow, one
// compaction and reload rebuilds the list around the turn's own messages. The conversation key
// ties these steps together: usage is recorded under it, and trimming reads its calibration ratio
// from it.
constexpr int kFallbackRows = 100;
constexpr double kWindowShare = 0.88;
// Per-message framing the estimate of a content leaves out.
constexpr std::int64_t kMessageOverhead = 6;
constexpr std::int64_t kRecoveryKeep = 4;

// Integer division rounds down, so 11 bytes count as 2, while 1 to 3 bytes are lifted from 0 to 1.
std::int64_t quarterAtLeastOne(size_t bytes) {
  if (bytes == 0) return 0;
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(bytes / 4));
}

}  // namespace

std::vector<Message> channelTurnHistory(const Context& ctx, const std::string& key) {
  compactBeforeTurn(ctx, key, "", {}, 0);
  return trimHistoryToWindow(key, channelStoredHistory(ctx, key));
}

std::vector<Message> channelStoredHistory(const Context& ctx, const std::string& key) {
  std::vector<Message> messages;
  if (auto history = modelConversationHistory(ctx, key, -1)) {
    messages = std::move(*history);
  } else {
    KLOG("[channel-context] {}: model history unavailable ({}) — falling back to the recent rows", key,
         history.error().text());
    messages = getConversationHistory(ctx, key, kFallbackRows);
  }
  for (Message& m : messages) {
    if (m.role != "system") continue;
    m.role = "user";
    // Content that is not plain text changes role as well but gets no label.
    if (auto* text = std::get_if<std::string>(&m.content)) *text = "[prior conversation summary]\n" + *text;
  }
  return messages;
}

std::vector<Message> trimHistoryToWindow(const std::string& key, std::vector<Message> messages) {
  const std::int64_t window = modelContextWindow(effectiveModel(key));
  // Without a known window there is no budget to compare with, so the history goes out whole.
  if (window <= 0 || messages.empty()) return messages;
  const double ratio = tokenCalibrationFor(key);
  // Rounds to the nearest token: an estimate of 7 at ratio 1.5 is 10.5 and becomes 11. Zero and
  // negative estimates pass unscaled.
  auto scaled = [ratio](std::int64_t e) {
    return e > 0 ? static_cast<std::int64_t>(static_cast<double>(e) * ratio + 0.5) : e;
  };
  const std::int64_t overhead = scaled(sessionSystemOverhead(key));
  std::int64_t history = scaled(estimateMessagesTokens(messages));
  const auto budget = static_cast<std::int64_t>(static_cast<double>(window) * kWindowShare);

  size_t first = 0;
  // With a window of 200000 the budget is 176000. An overhead of 20000 and a history of 170000
  // exceed it; dropping a message scaled to 15000 leaves 175000, and the loop stops.
  while (messages.size() - first > 1 && overhead + history > budget) {
    const std::int64_t dropped = estimateContentTokens(messages[first].content) + kMessageOverhead;
    history -= dropped > 0 ? scaled(dropped) : dropped;
    ++first;
  }
  // Taken before the orphan skip, so the log counts only the messages dropped for size.
  const size_t cut = first;
  if (cut > 0) {
    // A result whose call was cut away would open the request with an orphan.
    while (messages.size() - first >= 2 && messages[first].role == "user" &&
           isToolResultCarrier(messages[first].localID, messages[first].role, messages[first].content)) {
      ++first;
    }
    KLOG("[channel-context] {}: history trimmed to the model window ({} message(s) left out of this request; "
         "enable Auto compact to summarize instead)",
         key, cut);
  }
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(first));
  return messages;
}

std::optional<std::vector<Message>> channelRecoverContext(const Context& ctx, const std::string& key,
                                                         std::string_view error, bool* retried,
                                                         const std::vector<Message>& current) {
  if (retried == nullptr || *retried || !isContextLengthError(error)) return std::nullopt;
  if (!getSessionPrefs(key).autoCompact) return std::nullopt;
  *retried = true;
  // The retry is spent before compaction starts, so a failed compaction uses it up too; the early
  // returns above leave it available.
  KLOG("[channel-context] {}: context overflowed — compacting and retrying once", key);
  if (auto compacted = automaticCompactHistory(ctx, key, kRecoveryKeep); !compacted) {
    KLOG("[channel-context] {}: recovery compaction failed: {}", key, compacted.error().text());
    return std::nullopt;
  }
  std::vector<Message> messages = channelStoredHistory(ctx, key);
  if (!current.empty() && current.front().localID > 0) {
    // The reload may already contain this turn's stored rows. With reloaded ids 40, 41, 42 and a
    // turn starting at 42, row 42 is cut here and comes back once through current.
    const std::int64_t firstOwn = current.front().localID;
    auto own = std::find_if(messages.begin(), messages.end(),
                            [firstOwn](const Message& m) { return m.localID >= firstOwn; });
    messages.erase(own, messages.end());
  }
  messages.insert(messages.end(), current.begin(), current.end());
  if (messages.empty()) return std::nullopt;
  return messages;
}

void channelRecordUsage(const std::string& key, const AnthropicResponse* response,
                        const std::vector<Message>& messages, std::int64_t systemTokens) {
  if (response == nullptr) return;
  const AnthropicUsage& u = response->usage;
  // The three counts are disjoint parts of one prompt: 200 uncached, 1000 written to the cache and
  // 8000 read from it make 9200.
  const std::int64_t prompt = u.inputTokens + u.cacheCreationInputTokens + u.cacheReadInputTokens;
  if (prompt < 1) return;
  // The estimate goes in unscaled, so an earlier ratio is not compounded into the new one.
  recordTokenCalibration(key, prompt, estimateMessagesTokens(messages) + systemTokens);
  rememberCacheHit(key, u.inputTokens, u.cacheCreationInputTokens, u.cacheReadInputTokens);
  rememberTurnUsage(key, prompt, u.outputTokens);
}

std::int64_t channelSystemTokens(std::string_view system, const std::vector<ToolDefinition>& tools) {
  return quarterAtLeastOne(system.size()) + quarterAtLeastOne(toolListJSON(tools).size());
}

}  // namespace kelto
