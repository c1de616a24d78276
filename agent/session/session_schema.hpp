// Schema functions of the per-session interaction state.
#pragma once

#include "base/error.hpp"

namespace kelto {

// Creates the operator notification tables and their triggers.
[[nodiscard]] Status ensureNotifications();
// Creates scoped_values.
[[nodiscard]] Status ensureScopedStorage();
// Creates secret_requests; requests left pending by an earlier run become interrupted.
[[nodiscard]] Status ensureSecretRequests();
// Adds session slugs and creates session_messages.
[[nodiscard]] Status ensureSessionMessaging();
// Adds the preference columns of session_meta; logs its own failures.
void ensureSessionPrefsColumns();
// Creates shared_tasks and shared_task_events.
[[nodiscard]] Status ensureSharedTasks();
// Creates user_input_requests.
[[nodiscard]] Status ensureUserInputRequests();
// Creates vault_items; logs its own failures.
void ensureVaultTable();

}  // namespace kelto
