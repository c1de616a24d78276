// Schema functions of durable work, schedules, cycle loops, goal modes and tasks.
#pragma once

#include "base/error.hpp"

namespace kelto {

// Creates cycle_loops.
[[nodiscard]] Status ensureCycleLoops();
// Creates agent_work with its events, executions and recovery tables.
[[nodiscard]] Status ensureDurableWork();
// Creates goal_modes with its queue triggers.
[[nodiscard]] Status ensureGoalModes();
// Creates local_schedules and local_schedule_runs.
[[nodiscard]] Status ensureLocalSchedules();
// Creates agent_tasks; logs its own failure.
void initTaskSchema();

}  // namespace kelto
