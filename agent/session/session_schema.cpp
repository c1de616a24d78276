// Schema functions of the per-session interaction state: placeholders that create nothing until the subsystem is built.
#include "session/session_schema.hpp"

namespace kelto {

Status ensureNotifications() { return {}; }
Status ensureScopedStorage() { return {}; }
Status ensureSecretRequests() { return {}; }
Status ensureSessionMessaging() { return {}; }
void ensureSessionPrefsColumns() {}
Status ensureSharedTasks() { return {}; }
Status ensureUserInputRequests() { return {}; }
void ensureVaultTable() {}

}  // namespace kelto
