// Schema functions of the tool framework: placeholders that create nothing until the subsystem is built.
#include "tools/tool_schema.hpp"

namespace kelto {

void initWebSearchSchema(Database&) {}

}  // namespace kelto
