// Work services (filled in with work mode, schedules, cycles and goals).
#include "work/work_services.hpp"

#include "subagents/subagent_runtime.hpp"
#include "turns/message_queue.hpp"
#include "work/work_results.hpp"
#include "work/schedule_tool.hpp"
#include "work/scheduler.hpp"
#include "work/work_runtime.hpp"
#include "work/work_tools.hpp"

namespace kelto {

// Cycle loops are not stored yet, so there are none to delete.
Status deleteCycleLoopsTx(const Context&, DBTx&, const std::optional<std::string>&) { return {}; }

Status recoverWorkRuntime() {
  TRY(recoverMessageQueue());
  TRY(recoverDurableWork());
  // After the work: a child whose own work resumes is queued again, the others interrupted.
  return recoverLocalSubagents();
}

Status recoverCycleLoops() { return {}; }
Status recoverGoalModes() { return {}; }

Status startLocalScheduler(TaskGroup& tasks) { return startLocalSchedulerIn(tasks); }

void registerWorkWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  mux.handle("/ui/api/work-results", wrap(uiHandleWorkResult));
  registerNotAvailable(mux, wrap, "work mode",
                       {"/ui/api/work", "/ui/api/shared-tasks", "/ui/api/cycles", "/ui/api/goal",
                        "/ui/api/schedules"});
}

std::optional<ToolDefinition> scheduledTaskToolDef() { return scheduleTaskDefinition(); }
std::optional<ToolDefinition> sharedTasksToolDefinition() { return std::nullopt; }
std::vector<ToolDefinition> workToolDefinitions() { return workToolDefinitionList(); }
std::optional<ToolDefinition> finishCycleToolDef() { return std::nullopt; }

}  // namespace kelto
