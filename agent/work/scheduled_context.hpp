// Context actions around scheduled messages: one record per queued occurrence, the phases the
// turn loop runs, their receipts and recovery, and the context reset with its generation.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "turns/turn_context.hpp"

namespace kelto {

class Database;
class DBTx;
struct ScheduleInput;

// The queue ids of scheduled prompts begin with it.
inline constexpr std::string_view kScheduledQueuePrefix = "schedule-";

// One phase as run history shows it; the detail left out when empty.
struct ContextActionReceipt {
  std::string action{};
  std::string state{};
  std::string detail{};
};

[[nodiscard]] Status ensureScheduledContextActions(Database& db);
// Nothing is written when neither action does anything.
[[nodiscard]] Status insertScheduledContextActions(DBTx& tx, std::int64_t runID, const std::string& queueID,
                                                   const std::string& session, const ScheduleInput& content);
// Runs the "before" or "after" phase of a scheduled turn; turns of other origins do nothing.
[[nodiscard]] Status scheduledContextAction(const Context& ctx, const std::string& queueID,
                                            const std::string& session, const std::string& phase,
                                            const TurnEventSink& sink);
[[nodiscard]] bool scheduledAfterActionConfigured(const std::string& queueID);
void finishScheduledContextActions(const std::string& queueID);
[[nodiscard]] Status recoverScheduledContextActions();
[[nodiscard]] Result<std::map<std::string, ContextActionReceipt>> scheduledContextReceipts(const std::string& queueID);

// Archives the conversation's history and starts a fresh model context; `hook` runs inside the
// reset's transaction.
[[nodiscard]] Status resetSessionContext(const Context& ctx, const std::string& session,
                                         const std::function<Status(DBTx&)>& hook = {});

}  // namespace kelto
