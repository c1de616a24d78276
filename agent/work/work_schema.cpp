// Schema functions of durable work, schedules, cycle loops, goal modes and tasks: placeholders that create nothing until the subsystem is built.
#include "work/work_schema.hpp"

namespace kelto {

Status ensureCycleLoops() { return {}; }
Status ensureDurableWork() { return {}; }
Status ensureGoalModes() { return {}; }
Status ensureLocalSchedules() { return {}; }
void initTaskSchema() {}

}  // namespace kelto
