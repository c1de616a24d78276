// Schema functions of the web UI: placeholders that create nothing until the subsystem is built.
#include "webui/webui_schema.hpp"

namespace kelto {

Status ensureCompactionHistory(Database&) { return {}; }
Status ensureQuestionDismissal(Database&) { return {}; }
Status ensureSessionCreatedAt(Database&) { return {}; }
Status ensureSessionReadState(Database&) { return {}; }

}  // namespace kelto
