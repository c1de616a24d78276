// Work services: what the entry, the archive and the route table call of work, schedules, cycles and goals.
#include "work/work_services.hpp"

#include "subagents/subagent_runtime.hpp"
#include "core/db/database.hpp"
#include "turns/message_queue.hpp"
#include "work/cycle_loops.hpp"
#include "work/goal_mode.hpp"
#include "work/schedule_routes.hpp"
#include "work/work_results.hpp"
#include "work/work_routes.hpp"
#include "work/schedule_tool.hpp"
#include "work/scheduler.hpp"
#include "work/shared_tasks_api.hpp"
#include "work/work_runtime.hpp"
#include "work/work_tools.hpp"

namespace kelto {

Status deleteCycleLoopsTx(const Context& ctx, DBTx& tx, const std::optional<std::string>& sessionKey) {
  // A database made before loops existed has no table to clear.
  std::int64_t tables = 0;
  TRY(tx.queryRow(ctx, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='cycle_loops'", {},
                  tables));
  if (tables == 0) return {};
  if (sessionKey) {
    TRY(tx.exec(ctx, "DELETE FROM cycle_loops WHERE session_key=?", dbArgs(*sessionKey)));
  } else {
    TRY(tx.exec(ctx, "DELETE FROM cycle_loops"));
  }
  return {};
}

Status recoverWorkRuntime() {
  TRY(recoverMessageQueue());
  TRY(recoverDurableWork());
  // After the work: a child whose own work resumes is queued again, the others interrupted.
  return recoverLocalSubagents();
}

Status recoverCycleLoops() { return recoverCycleLoopRows(); }
Status recoverGoalModes() { return recoverGoalModeRows(); }

Status startLocalScheduler(TaskGroup& tasks) { return startLocalSchedulerIn(tasks); }

void registerWorkWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  mux.handle("/ui/api/work-results", wrap(uiHandleWorkResult));
  mux.handle("/ui/api/schedules", wrap(uiHandleSchedules));
  mux.handle("/ui/api/cycles", wrap(uiHandleCycles));
  mux.handle("/ui/api/goal", wrap(uiHandleGoal));
  mux.handle("/ui/api/shared-tasks", wrap(uiHandleSharedTasks));
  mux.handle("/ui/api/work", wrap(uiHandleWork));
}

std::optional<ToolDefinition> scheduledTaskToolDef() {
  return toolDefinitionBuiltOnce<scheduleTaskDefinition>();
}
std::optional<ToolDefinition> sharedTasksToolDefinition() {
  return toolDefinitionBuiltOnce<sharedTasksTool>();
}
std::vector<ToolDefinition> workToolDefinitions() { return workToolDefinitionList(); }
std::optional<ToolDefinition> finishCycleToolDef() {
  return toolDefinitionBuiltOnce<finishCycleDefinition>();
}

}  // namespace kelto
