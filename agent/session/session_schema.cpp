// Schema functions of the per-session interaction state: placeholders that create nothing until the subsystem
// is built.
#include "session/session_schema.hpp"

namespace kelto {

Status ensureNotifications(Database&) { return {}; }
Status ensureScopedStorage(Database&) { return {}; }
Status ensureSecretRequests(Database&) { return {}; }
Status ensureSessionMessaging(Database&) { return {}; }
void ensureSessionPrefsColumns(Database&) {}
Status ensureSharedTasks(Database&) { return {}; }
Status ensureUserInputRequests(Database&) { return {}; }
void ensureVaultTable(Database&) {}

}  // namespace kelto
