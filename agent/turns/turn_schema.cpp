// Schema functions of the turn machinery: placeholders that create nothing until the subsystem is built.
#include "turns/turn_schema.hpp"

namespace kelto {

Status initToolAuditSchema(Database&) { return {}; }
Status initExecutionHistory(Database&) { return {}; }
Status ensureChatActivity(Database&) { return {}; }
Status ensureToolRoundRequests(Database&) { return {}; }
Status ensureMessageQueue(Database&) { return {}; }

}  // namespace kelto
