// Schema functions of the SDK runtime.
#include "manager/manager_schema.hpp"

#include "core/db/database.hpp"

namespace kelto {

namespace {

// One execution, so a database never holds the tables without their cleanup trigger. Receipts
// are left alone: they keep answering repeats after the conversation is gone.
constexpr std::string_view kSDKSchema =
    "CREATE TABLE IF NOT EXISTS sdk_sessions (session_key TEXT PRIMARY KEY, namespace TEXT NOT NULL, "
    "project_id TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS sdk_receipts (namespace TEXT NOT NULL, request_id TEXT NOT NULL, "
    "fingerprint TEXT NOT NULL, response TEXT NOT NULL, PRIMARY KEY (namespace, request_id));"
    "CREATE TABLE IF NOT EXISTS sdk_events (id INTEGER PRIMARY KEY AUTOINCREMENT, session_key TEXT NOT NULL, "
    "payload TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT (datetime('now')));"
    "CREATE INDEX IF NOT EXISTS sdk_event_session ON sdk_events(session_key, id);"
    "CREATE TRIGGER IF NOT EXISTS sdk_delete_session AFTER DELETE ON session_meta BEGIN "
    "DELETE FROM sdk_sessions WHERE session_key = OLD.session_key; "
    "DELETE FROM sdk_events WHERE session_key = OLD.session_key; END";

}  // namespace

Status ensureSDKSchema(Database& db) {
  TRY(db.exec(Context::background(), kSDKSchema));
  return {};
}

}  // namespace kelto
