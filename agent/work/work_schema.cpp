// Schema functions of durable work, schedules, cycle loops, goal modes and tasks: placeholders that create
// nothing until the subsystem is built.
#include "work/work_schema.hpp"

namespace kelto {

Status ensureCycleLoops(Database&) { return {}; }
Status ensureGoalModes(Database&) { return {}; }
Status ensureLocalSchedules(Database&) { return {}; }

}  // namespace kelto
