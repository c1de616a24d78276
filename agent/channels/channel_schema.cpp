// Schema functions of the chat channels.
#include "channels/channel_schema.hpp"

#include "core/db/database.hpp"

namespace kelto {

Status ensureResilienceSchema(Database& db) {
  const Context ctx = Context::background();
  TRY(db.exec(ctx,
              "CREATE TABLE IF NOT EXISTS pending_replies ("
              "id INTEGER PRIMARY KEY AUTOINCREMENT, "
              "method TEXT NOT NULL, "
              "payload_json TEXT NOT NULL, "
              "attempts INTEGER NOT NULL DEFAULT 0, "
              "last_error TEXT NOT NULL DEFAULT '', "
              "queued_at DATETIME NOT NULL DEFAULT (datetime('now')), "
              "next_retry_at DATETIME NOT NULL DEFAULT (datetime('now')))"));
  TRY(db.exec(ctx, "CREATE INDEX IF NOT EXISTS idx_pending_replies_next ON pending_replies(next_retry_at)"));
  TRY(db.exec(ctx,
              "CREATE TABLE IF NOT EXISTS telegram_running_turns ("
              "id INTEGER PRIMARY KEY AUTOINCREMENT, "
              "chat_id INTEGER NOT NULL, "
              "message_id INTEGER NOT NULL, "
              "started_at DATETIME NOT NULL DEFAULT (datetime('now')))"));
  return {};
}

}  // namespace kelto
