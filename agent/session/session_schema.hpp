// Schema functions of the per-session interaction state.
#pragma once

#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

class Database;

// Runs a PostgreSQL script as written, past the dialect, in one transaction of its own.
[[nodiscard]] Status execPostgresScript(const Context& ctx, Database& db, std::string_view script);
// Creates the operator notification tables and their triggers.
[[nodiscard]] Status ensureNotifications(Database& db);
// Creates scoped_values.
[[nodiscard]] Status ensureScopedStorage(Database& db);
// Creates secret_requests; requests left pending by an earlier run become interrupted.
[[nodiscard]] Status ensureSecretRequests(Database& db);
// Adds session slugs and creates session_messages.
[[nodiscard]] Status ensureSessionMessaging(Database& db);
// Adds the preference columns of session_meta; logs its own failures.
void ensureSessionPrefsColumns(Database& db);
// Creates shared_tasks and shared_task_events with their indexes and the triggers that follow
// conversations and projects.
[[nodiscard]] Status ensureSharedTasks(Database& db);
// Creates user_input_requests.
[[nodiscard]] Status ensureUserInputRequests(Database& db);
// Creates vault_items; logs its own failures.
void ensureVaultTable(Database& db);

}  // namespace kelto
