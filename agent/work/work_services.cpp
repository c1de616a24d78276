// Work services (filled in with work mode, schedules, cycles and goals).
#include "work/work_services.hpp"

#include "turns/message_queue.hpp"

namespace kelto {

class LocalScheduler {};

void clearWork(const std::string&) {}
void pauseWork(const std::string&, const std::string&) {}
// Cycle loops are not stored yet, so there are none to delete.
Status deleteCycleLoopsTx(const Context&, DBTx&, const std::optional<std::string>&) { return {}; }
// No durable work is stored yet, so none needs reconciling.
Status checkWorkRecovery(const Context&, std::string_view) { return {}; }

Status recoverWorkRuntime() {
  TRY(recoverMessageQueue());
  return {};
}

Status recoverCycleLoops() { return {}; }
Status recoverGoalModes() { return {}; }

Result<std::shared_ptr<LocalScheduler>> startLocalScheduler() { return std::make_shared<LocalScheduler>(); }

void stopLocalScheduler() {}

void registerWorkWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  registerNotAvailable(mux, wrap, "work mode",
                       {"/ui/api/work", "/ui/api/work-results", "/ui/api/shared-tasks", "/ui/api/cycles",
                        "/ui/api/goal", "/ui/api/schedules"});
}

std::optional<ToolDefinition> scheduledTaskToolDef() { return std::nullopt; }
std::vector<ToolDefinition> taskToolDefinitions() { return {}; }
std::optional<ToolDefinition> sharedTasksToolDefinition() { return std::nullopt; }
std::vector<ToolDefinition> workToolDefinitions() { return {}; }
std::optional<ToolDefinition> finishCycleToolDef() { return std::nullopt; }

}  // namespace kelto
