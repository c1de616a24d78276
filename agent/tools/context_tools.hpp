// The context tools: the conversation's context meter, and the requests for a compaction or a
// fresh context that the end of the turn carries out once the answer is saved.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "turns/compaction_status.hpp"
#include "turns/turn_context.hpp"

namespace kelto {

// The context meter of a conversation.
struct SessionContextUsage {
  std::string session{};
  std::string model{};
  std::int64_t windowTokens = 0;
  std::string windowSource{};
  std::int64_t usedTokens = 0;
  double usedPercent = 0;
  std::string usageSource{};  // last_model_request, request_estimate, provider or history_estimate
  CompactionStatus compaction{};
  bool compactRequested = false;
};
[[nodiscard]] nlohmann::ordered_json toJSON(const SessionContextUsage& usage);

// The meter of the context's conversation; the turn's own figures win when ctx carries its state.
[[nodiscard]] SessionContextUsage currentSessionContextUsage(const Context& ctx);

// context_usage, compact_context and reset_context: a JSON result, or the refusal.
[[nodiscard]] Result<std::string> executeContextTool(const Context& ctx, std::string_view tool,
                                                     std::string_view input);

// After the turn's answer is saved: runs what the turn asked for (a reset over a compaction), when
// the outcome is an answer and the tool is still allowed; true when the context was replaced.
[[nodiscard]] bool compactAfterAnswer(const Context& ctx, SessionContextTurn& turn, const std::string& outcome,
                                      const TurnEventSink& sink);

}  // namespace kelto
