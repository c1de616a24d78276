// Schema functions of local subagents: the child and delegation-context tables and their cleanup.
#include "subagents/subagent_schema.hpp"

#include "core/db/database.hpp"

namespace kelto {

namespace {

// One execution, so a database never holds the tables without their cleanup triggers.
constexpr std::string_view kLocalSubagents =
    "CREATE TABLE IF NOT EXISTS session_subagents (session_key TEXT PRIMARY KEY, parent_session TEXT NOT NULL, "
    "title TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'queued', result TEXT NOT NULL DEFAULT '', "
    "error TEXT NOT NULL DEFAULT '', timeout_seconds INTEGER NOT NULL DEFAULT 0, "
    "presented INTEGER NOT NULL DEFAULT 0, updated_at TEXT NOT NULL DEFAULT (datetime('now')));"
    "CREATE INDEX IF NOT EXISTS subagents_parent ON session_subagents(parent_session);"
    "CREATE TABLE IF NOT EXISTS session_subagent_context (session_key TEXT PRIMARY KEY, "
    "context TEXT NOT NULL DEFAULT '{}', report TEXT NOT NULL DEFAULT '', result_file TEXT NOT NULL DEFAULT '', "
    "file_error TEXT NOT NULL DEFAULT '');"
    "CREATE TRIGGER IF NOT EXISTS subagent_meta_cleanup AFTER DELETE ON session_meta BEGIN "
    "DELETE FROM session_subagents WHERE session_key = OLD.session_key; "
    "DELETE FROM agent_tasks WHERE owner_session = OLD.session_key; END;"
    "CREATE TRIGGER IF NOT EXISTS subagent_context_cleanup AFTER DELETE ON session_subagents BEGIN "
    "DELETE FROM session_subagent_context WHERE session_key = OLD.session_key; END;"
    // Databases from before the context table gain a row per child.
    "INSERT OR IGNORE INTO session_subagent_context (session_key) SELECT session_key FROM session_subagents";

}  // namespace

Status ensureLocalSubagents(Database& db) {
  TRY(db.exec(Context::background(), kLocalSubagents));
  return {};
}

}  // namespace kelto
