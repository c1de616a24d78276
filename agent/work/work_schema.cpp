// Schema functions of cycle loops and goal modes: placeholders that create nothing until those
// parts are built.
#include "work/work_schema.hpp"

namespace kelto {

Status ensureCycleLoops(Database&) { return {}; }
Status ensureGoalModes(Database&) { return {}; }

}  // namespace kelto
