// Schema functions of the turn machinery: placeholders that create nothing until the subsystem is built.
#include "turns/turn_schema.hpp"

namespace kelto {

Status initToolAuditSchema() { return {}; }
Status initExecutionHistory() { return {}; }
Status ensureChatActivity() { return {}; }
Status ensureToolRoundRequests() { return {}; }
Status ensureMessageQueue() { return {}; }

}  // namespace kelto
