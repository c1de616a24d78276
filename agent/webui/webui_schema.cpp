// Schema functions of the web UI: placeholders that create nothing until the subsystem is built.
#include "webui/webui_schema.hpp"

namespace kelto {

void ensureArchiveTable() {}
Status ensureCompactionHistory() { return {}; }
Status ensureQuestionDismissal() { return {}; }
Status ensureSessionCreatedAt() { return {}; }
Status ensureSessionReadState() { return {}; }

}  // namespace kelto
