// When a conversation is compacted automatically, how much context a running turn may still use,
// the byte budget of one tool result, and which provider errors mean the prompt was too long.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "models/message.hpp"
#include "turns/turn_context.hpp"

namespace kelto {

struct CompactTrigger {
  bool cacheAware = false;  // raised for a prompt-cache hit
  double automatic = 0.55;  // fraction of the window
};
[[nodiscard]] CompactTrigger compactTriggerFor(const std::string& session);

// Each publishes "running", then "done" or "failed" on the sink when one is given; true when a
// compaction was stored.
bool runAutomaticCompaction(const Context& ctx, const std::string& session, const TurnEventSink& sink);
bool maybeCompactBeforeTurn(const Context& ctx, const std::string& session, const TurnEventSink& sink,
                            std::int64_t tokens);
bool maybeUrgentCompactContext(const Context& ctx, const std::string& session, const TurnEventSink& sink,
                               const std::vector<std::int64_t>& extra = {});
// Nothing when ctx has already ended.
bool compactAfterTurnIfDue(const Context& ctx, const std::string& session, const TurnEventSink& sink);

// The compaction before a turn: runtime work at the automatic threshold, a person's turn only
// past the urgent one. estimate: the incoming message's tokens. True when it compacted.
bool compactBeforeTurn(const Context& ctx, const std::string& session, const std::string& queueInputID,
                       const TurnEventSink& sink, std::int64_t estimate);

[[nodiscard]] bool runtimeStartedTurn(const std::string& session, const std::string& queueInputID);
// A conversation without a process_runs table or row is no process run.
[[nodiscard]] bool sessionIsProcessRun(const std::string& session);

struct LoopBudget {
  int level = 0;  // 0 within budget, 1 warn (72%), 2 compact (88%)
  std::int64_t used = 0;
  std::int64_t window = 0;
};
[[nodiscard]] LoopBudget checkLoopBudget(const std::vector<Message>& messages, std::int64_t extra,
                                         const std::optional<std::string>& session = std::nullopt);
[[nodiscard]] std::string renderBudgetWarning(std::int64_t used, std::int64_t window);

// 0: no budget (unknown window).
[[nodiscard]] std::int64_t toolResultByteBudget(std::int64_t used,
                                                const std::optional<std::string>& session = std::nullopt);
// Over budget: the head that fits, cut back to the start of a character, and a notice.
[[nodiscard]] std::string truncateToolResultByTokens(std::string_view text, std::int64_t used,
                                                     const std::optional<std::string>& session = std::nullopt);

// Only the providers' overflow texts count; "File name too long" and the like do not.
[[nodiscard]] bool isContextLengthError(std::string_view text);

}  // namespace kelto
