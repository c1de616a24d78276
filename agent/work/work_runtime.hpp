// What turns and start-up ask of a saved plan: the carried tool-round budget, the restored
// evidence, yields and automatic retries, the mapping of a finished turn, pause, clear,
// reactivation, restart and start-up recovery.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

class LiveTurn;
struct ToolRoundBudget;
struct TurnEvidence;

// With resume (a runtime-started turn) the plan's saved counters fill the budget; otherwise the
// budget starts at zero and is saved.
[[nodiscard]] Status beginWorkBudget(const Context& ctx, std::string_view session, ToolRoundBudget& budget,
                                     bool resume);
[[nodiscard]] Status saveWorkBudget(const Context& ctx, std::string_view session, const ToolRoundBudget& budget);
// The plan's finished steps, newest first (at most 128), as "saved-work-<id>" evidence.
[[nodiscard]] Status restoreWorkEvidence(const Context& ctx, std::string_view session, TurnEvidence& evidence);
// mode "children" or "continue"; `held`: a call of this turn waits for the user's permission.
[[nodiscard]] Status prepareWorkYield(const Context& ctx, std::string_view session, std::string_view mode,
                                      bool held);
// After a model call failed for good: whether a bounded automatic retry was scheduled.
[[nodiscard]] bool scheduleWorkRetry(const Context& ctx, std::string_view session, const Error& err);
// The turn-end hook: maps the finished turn's outcome onto the plan.
void finishWorkTurn(LiveTurn& turn);
// A paused or waiting-for-input plan becomes active again on the user's word.
void resumeWorkFromUser(const std::string& sessionKey);
// Before a restart the agent asked for itself.
void prepareWorkRestart();
[[nodiscard]] Status recoverDurableWork();

}  // namespace kelto
