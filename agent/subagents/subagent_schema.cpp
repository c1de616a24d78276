// Schema functions of local subagents: placeholders that create nothing until the subsystem is built.
#include "subagents/subagent_schema.hpp"

namespace kelto {

Status ensureLocalSubagents(Database&) { return {}; }

}  // namespace kelto
