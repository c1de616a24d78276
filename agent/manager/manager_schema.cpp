// Schema functions of the SDK runtime: placeholders that create nothing until the subsystem is built.
#include "manager/manager_schema.hpp"

namespace kelto {

Status ensureSDKSchema(Database&) { return {}; }

}  // namespace kelto
