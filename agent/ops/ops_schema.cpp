// Schema functions of operations and security: placeholders that create nothing until the subsystem is built.
#include "ops/ops_schema.hpp"

namespace kelto {

Status ensureMFA(Database&) { return {}; }
Status ensureLockSchema(Database&) { return {}; }

}  // namespace kelto
