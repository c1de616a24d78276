// Schema functions of the turn machinery. Those of the parts not built yet are placeholders that
// create nothing.
#include "turns/turn_schema.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/db/database.hpp"

namespace kelto {

Status initToolAuditSchema(Database& db) {
  TRY(db.exec(Context::background(),
              "CREATE TABLE IF NOT EXISTS tool_execution_audit (\n"
              " id INTEGER PRIMARY KEY AUTOINCREMENT, session_key TEXT NOT NULL,\n"
              " turn_id TEXT NOT NULL, tool_id TEXT NOT NULL, tool_name TEXT NOT NULL,\n"
              " status TEXT NOT NULL, input_sha256 TEXT NOT NULL, result_sha256 TEXT NOT NULL,\n"
              " started_at TEXT NOT NULL DEFAULT (datetime('now')), finished_at TEXT\n"
              " ); CREATE INDEX IF NOT EXISTS tool_audit_session ON tool_execution_audit(session_key,id);"));
  return {};
}
Status initExecutionHistory(Database& db) {
  TRY(db.exec(Context::background(),
              "CREATE TABLE IF NOT EXISTS conversation_tool_steps (\n"
              " id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
              " message_id INTEGER NOT NULL, tool_name TEXT NOT NULL, status TEXT NOT NULL,\n"
              " payload TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
              " );\n"
              " CREATE INDEX IF NOT EXISTS execution_message ON conversation_tool_steps(message_id,id);\n"
              " CREATE TRIGGER IF NOT EXISTS execution_delete_message AFTER DELETE ON conversations\n"
              " BEGIN DELETE FROM conversation_tool_steps WHERE message_id=OLD.id; END;"));
  return {};
}

// The archive of removed rows is made by a later step and may not exist yet; it gets the column
// once it does, on the next start.
Status ensureChatActivity(Database& db) {
  const Context ctx = Context::background();
  for (std::string_view table : {"conversations", "conversations_deleted"}) {
    if (table != "conversations") {
      std::int64_t present = 0;
      TRY(db.queryRow(ctx, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?", dbArgs(table),
                      present));
      if (present == 0) continue;
    }
    auto added =
        db.exec(ctx, fmt::format("ALTER TABLE {} ADD COLUMN activity_json TEXT NOT NULL DEFAULT ''", table));
    if (!added && added.error().text().find("duplicate column") == std::string::npos)
      return fail(added.error());
  }
  return {};
}

// Schema preparation runs at every start, so no card stays pending across a restart.
Status ensureToolRoundRequests(Database& db) {
  TRY(db.exec(
      Context::background(),
      "CREATE TABLE IF NOT EXISTS tool_round_requests (\n"
      " id TEXT PRIMARY KEY, session_key TEXT NOT NULL, message_id INTEGER NOT NULL,\n"
      " used INTEGER NOT NULL, round_limit INTEGER NOT NULL, extension INTEGER NOT NULL,\n"
      " reason TEXT NOT NULL, status TEXT NOT NULL, created_at TEXT NOT NULL\n"
      " );\n"
      " CREATE INDEX IF NOT EXISTS tool_round_requests_session ON "
      "tool_round_requests(session_key,message_id);\n"
      " CREATE TRIGGER IF NOT EXISTS tool_round_request_delete_message AFTER DELETE ON conversations\n"
      " BEGIN DELETE FROM tool_round_requests WHERE message_id=OLD.id; END;\n"
      " UPDATE tool_round_requests SET status='interrupted' WHERE status='pending';"));
  return {};
}
// Older databases lack the later columns; a duplicate column means an earlier start added it.
Status ensureMessageQueue(Database& db) {
  const Context ctx = Context::background();
  TRY(db.exec(
      ctx,
      "CREATE TABLE IF NOT EXISTS chat_message_queue (\n"
      " seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, session_key TEXT NOT NULL,\n"
      " body TEXT NOT NULL, image TEXT NOT NULL DEFAULT '', mode TEXT NOT NULL DEFAULT 'next',\n"
      " state TEXT NOT NULL DEFAULT 'pending', held INTEGER NOT NULL DEFAULT 0,\n"
      " created_at TEXT NOT NULL DEFAULT (datetime('now')), origin TEXT\n"
      " );\n"
      " CREATE INDEX IF NOT EXISTS chat_queue_pending ON chat_message_queue(session_key, state, seq);\n"
      " CREATE INDEX IF NOT EXISTS chat_queue_waiting ON chat_message_queue(state, session_key, seq);\n"
      " CREATE TABLE IF NOT EXISTS chat_queue_state (\n"
      " session_key TEXT PRIMARY KEY, paused INTEGER NOT NULL DEFAULT 0,\n"
      " manual_paused INTEGER NOT NULL DEFAULT 0, reason TEXT NOT NULL DEFAULT '',\n"
      " inflight INTEGER NOT NULL DEFAULT 0, verbose INTEGER NOT NULL DEFAULT 0\n"
      " );"));
  (void)db.exec(ctx, "ALTER TABLE chat_queue_state ADD COLUMN verbose INTEGER NOT NULL DEFAULT 0");
  for (std::string_view alter : {
           "ALTER TABLE chat_message_queue ADD COLUMN held INTEGER NOT NULL DEFAULT 0",
           "ALTER TABLE chat_queue_state ADD COLUMN manual_paused INTEGER NOT NULL DEFAULT 0",
           "ALTER TABLE chat_message_queue ADD COLUMN origin TEXT",
       }) {
    auto added = db.exec(ctx, alter);
    if (!added && added.error().text().find("duplicate column") == std::string::npos)
      return fail(added.error());
  }
  // While the user's pause stands no other writer can lift or relabel it. No FOR EACH ROW: SQLite
  // triggers are row triggers anyway, and the PostgreSQL translation refuses the clause.
  TRY(db.exec(
      ctx,
      "CREATE TRIGGER IF NOT EXISTS chat_queue_manual_pause AFTER UPDATE ON chat_queue_state\n"
      " WHEN NEW.manual_paused=1 AND (NEW.paused<>1 OR NEW.reason<>'user')\n"
      " BEGIN UPDATE chat_queue_state SET paused=1, reason='user' WHERE session_key=NEW.session_key; END;"));
  return {};
}

}  // namespace kelto
