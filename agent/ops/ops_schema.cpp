// Schema functions of operations and security.
#include "ops/ops_schema.hpp"

#include "core/db/database.hpp"

namespace kelto {

Status ensureMFA(Database& db) {
  TRY(db.exec(
      Context::background(),
      "CREATE TABLE IF NOT EXISTS agent_mfa ("
      "id INTEGER PRIMARY KEY CHECK (id = 1), "
      "enabled INTEGER NOT NULL DEFAULT 0, "
      "secret BLOB, "
      "hours INTEGER NOT NULL DEFAULT 8, "
      "last_step INTEGER NOT NULL DEFAULT -1, "
      "failures INTEGER NOT NULL DEFAULT 0, "
      "blocked_until INTEGER NOT NULL DEFAULT 0, "
      "pending BLOB, "
      "pending_actor TEXT NOT NULL DEFAULT '', "
      "pending_until INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE IF NOT EXISTS agent_mfa_grants (actor TEXT PRIMARY KEY, expires INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS agent_mfa_recovery (hash TEXT PRIMARY KEY);"
      "INSERT INTO agent_mfa (id) VALUES (1) ON CONFLICT(id) DO NOTHING"));
  return {};
}
Status ensureLockSchema(Database& db) {
  static constexpr std::string_view kStatements[] = {
      "CREATE TABLE IF NOT EXISTS agent_lock_state ("
      "id INTEGER PRIMARY KEY CHECK (id = 1), "
      "secret_enc BLOB, "
      "enabled INTEGER NOT NULL DEFAULT 0, "
      "locked INTEGER NOT NULL DEFAULT 0, "
      "updated_at DATETIME DEFAULT (datetime('now')))",
      "CREATE TABLE IF NOT EXISTS agent_lock_channels ("
      "session_key TEXT PRIMARY KEY, "
      "unlocked_at DATETIME DEFAULT (datetime('now')))",
      "INSERT INTO agent_lock_state (id, enabled, locked) VALUES (1, 0, 0) ON CONFLICT(id) DO NOTHING",
  };
  for (std::string_view sql : kStatements) {
    if (auto r = db.exec(Context::background(), sql); !r) return failf("lock schema: {}", r.error().text());
  }
  return {};
}

}  // namespace kelto
