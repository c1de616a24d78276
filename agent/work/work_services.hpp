// Durable work, cycle loops, goal modes and the local scheduler: what the entry and control
// routes call.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "core/base_routes.hpp"
#include "models/message.hpp"

namespace kelto {

class DBTx;

// Deletes all durable work, events, executions and tasks of one conversation in one transaction.
// Both retry on contention and serialisation failures, log a failure and return it.
[[nodiscard]] Status clearWork(const std::string& sessionKey);
// Pauses the open durable work of one conversation with the reason.
[[nodiscard]] Status pauseWork(const std::string& sessionKey, const std::string& reason);
// Deletes the cycle loops of one conversation (every conversation's without a key) inside the
// caller's transaction, when its history goes to the archive.
[[nodiscard]] Status deleteCycleLoopsTx(const Context& ctx, DBTx& tx,
                                        const std::optional<std::string>& sessionKey);

// Refuses tools with side effects while the conversation's durable work awaits reconciliation.
[[nodiscard]] Status checkWorkRecovery(const Context& ctx, std::string_view tool);

// Records the process group that the command of the call's saved-work step runs in, so that a
// start after a crash ends it; nothing for a call outside saved work.
void recordWorkStepProcess(const Context& ctx, std::int64_t group, const std::string& identity);

// Start-up recovery: message queue, durable work and local subagents, in that order.
[[nodiscard]] Status recoverWorkRuntime();
[[nodiscard]] Status recoverCycleLoops();
[[nodiscard]] Status recoverGoalModes();

class TaskGroup;
// Recovers stored schedules and starts the scheduler that checks them every second, as a task of
// the service's group.
[[nodiscard]] Status startLocalScheduler(TaskGroup& tasks);
// Stops the running scheduler, pausing and cancelling runs in progress (waits up to 3 s).
void stopLocalScheduler();

// The web UI routes of work mode, shared tasks, cycles, goals and schedules, each wrapped by `wrap` (the web
// UI sign-in wrapper).
void registerWorkWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap);

// The schedule, task, shared-task, work and cycle tools.
std::optional<ToolDefinition> scheduledTaskToolDef();
std::vector<ToolDefinition> taskToolDefinitions();
std::optional<ToolDefinition> sharedTasksToolDefinition();
std::vector<ToolDefinition> workToolDefinitions();
std::optional<ToolDefinition> finishCycleToolDef();

}  // namespace kelto
