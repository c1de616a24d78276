// The checkpoint hold and the recovery gate over the plan's recovery columns.
#include "work/work_recovery.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/database.hpp"
#include "core/request_context.hpp"
#include "turns/execution_history.hpp"
#include "work/work_services.hpp"

namespace kelto {
namespace {

// Decides whether a tool may run, from the conversation's open plan and fixed lists of tool names.
// Both checks start from currentWork and leave a conversation without an open plan unrestricted,
// while any other read error is passed on. checkWorkRecovery applies the checkpoint list when
// recovery is required and a second list when earlier steps have unknown outcomes, so a tool may
// have to pass both.
template <size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view tool) {
  return std::find(names.begin(), names.end(), tool) != names.end();
}

// The array size has to equal the number of names: a larger one would pad the list with empty
// names, which match an empty tool name.
constexpr std::array<std::string_view, 17> kCheckpointTools = {
    "glob",          "grep",          "task_get",       "file_list",       "file_read",         "task_list",
    "finish_task",   "task_update",   "work_status",    "notify_admin",    "shared_tasks",      "context_usage",
    "file_read_lines", "work_checkpoint", "execution_history", "compact_and_resume", "request_user_input"};

// While outcomes are uncertain: reads, bookkeeping and the subagent inspection tools.
constexpr std::array<std::string_view, 19> kUncertainTools = {
    "glob",           "grep",           "task_get",          "file_list",          "file_read",
    "task_list",      "task_update",    "work_status",       "notify_admin",       "shared_tasks",
    "context_usage",  "check_subagent", "list_subagents",    "file_read_lines",    "work_checkpoint",
    "execution_history", "request_user_input", "subagent_templates", "read_subagent_result"};

// Not a subset of the checkpoint list: work_start and task_create are bookkeeping, yet
// checkWorkRecovery refuses them while recovery is required.
constexpr std::array<std::string_view, 10> kBookkeepingTools = {
    "work_start", "work_checkpoint", "work_status", "task_create",       "task_update",
    "task_get",   "task_list",       "shared_tasks", "execution_history", "request_user_input"};

}  // namespace

bool workCheckpointTool(std::string_view tool) { return listed(kCheckpointTools, tool); }
bool workBookkeepingTool(std::string_view tool) { return listed(kBookkeepingTools, tool); }

Result<bool> workCheckpointDue(const Context& ctx, std::string_view session) {
  auto work = currentWork(ctx, session);
  if (!work) {
    if (errorIs(work.error(), errNoRows())) return false;
    return fail(work.error());
  }
  // A paused, waiting or declined plan owes no checkpoint, whatever recovery.due says.
  if (work->status == "paused" || work->status == "needs_input" || work->declined) return false;
  return work->recovery.due;
}

Status checkWorkRecovery(const Context& ctx, std::string_view tool) {
  const std::string session = sessionKeyFromCtx(ctx);
  auto work = currentWork(ctx, session);
  if (!work) {
    if (errorIs(work.error(), errNoRows())) return {};
    // An unreadable plan may hide unknown outcomes: refuse rather than run unchecked.
    return fail(work.error());
  }
  // Comes before the outcome check, so with both conditions present check_subagent is refused here
  // although kUncertainTools has it, and finish_task passes here but is refused below.
  if (work->recovery.required && !workCheckpointTool(tool))
    return fail("Reconcile execution_history and actual state, then save work_checkpoint before further execution");
  // The step now running is left out, or its own open outcome could block it; 0 or less means
  // there is none to exclude.
  const std::int64_t running = runningExecutionStep(ctx);
  auto ids = unresolvedWorkExecutions(ctx, work->id, running > 0 ? std::vector<std::int64_t>{running}
                                                                 : std::vector<std::int64_t>{});
  if (!ids) return fail(ids.error());
  if (!ids->empty() && !listed(kUncertainTools, tool)) {
    return failf(
        "Uncertain execution outcomes {}: inspect history and effects with read tools, then ask the user to "
        "reconcile/resume in Tasks. No further changes run before that review",
        workIDList(*ids));
  }
  return {};
}

}  // namespace kelto
