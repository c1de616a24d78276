// Schema functions of the web UI.
#include "webui/webui_schema.hpp"

#include <string>

#include "core/database.hpp"
#include "core/db/database.hpp"
#include "webui/internal/session_stamps.hpp"

namespace kelto {

// Adds the tables, columns and triggers that the web UI's history and session data need, in steps
// that can run again at a later start: CREATE uses IF NOT EXISTS, and a column that is there
// already counts as success. ensureSessionReadState writes session_meta.created_at, so
// ensureSessionCreatedAt must have added that column first.
Status ensureCompactionHistory(Database& db) {
  TRY(db.exec(Context::background(),
              "CREATE TABLE IF NOT EXISTS conversation_compactions ("
              "id INTEGER PRIMARY KEY AUTOINCREMENT, "
              "session_key TEXT NOT NULL, "
              "created_at TEXT NOT NULL, "
              "title TEXT NOT NULL, "
              "summary TEXT NOT NULL, "
              "compacted INTEGER NOT NULL, "
              "message_count INTEGER NOT NULL, "
              "snapshot TEXT NOT NULL);"
              "CREATE INDEX IF NOT EXISTS compaction_history_session "
              "ON conversation_compactions(session_key, id)"));
  return {};
}

Status ensureQuestionDismissal(Database& db) {
  auto added = db.exec(Context::background(),
                       "ALTER TABLE conversations ADD COLUMN question_dismissed INTEGER NOT NULL DEFAULT 0");
  // Every start after the first finds the column there.
  if (!added && added.error().text().find("duplicate column") == std::string::npos)
    return fail(added.error());
  return {};
}

namespace {

// SQLite's ADD COLUMN has no IF NOT EXISTS, so the error text tells a repeated run from a real
// failure.
bool duplicateColumn(const Error& err) { return err.text().find("duplicate column") != std::string::npos; }

}  // namespace

Status ensureSessionCreatedAt(Database& db) {
  const Context ctx = Context::background();
  auto added = db.exec(ctx, "ALTER TABLE session_meta ADD COLUMN created_at TEXT NOT NULL DEFAULT ''");
  if (!added && !duplicateColumn(added.error())) return failWrap("session creation time", added.error());
  // Fills blank stamps and leaves set ones alone, so a rerun is harmless. The trigger then stamps
  // rows inserted without a time.
  TRY(db.exec(
      ctx, "UPDATE session_meta SET created_at=" + earliestSessionStampSQL("session_meta.session_key") +
               " WHERE created_at='';"
               "CREATE TRIGGER IF NOT EXISTS session_created_at_insert AFTER INSERT ON session_meta "
               "WHEN NEW.created_at='' BEGIN "
               "UPDATE session_meta SET created_at=datetime('now') WHERE session_key=NEW.session_key; END"));
  return {};
}

// A conversation with message ids 3, 7 and 9 gets last_read_message_id 9. An existing session_meta
// row keeps its created_at. WHERE 1=1 stops SQLite from parsing ON CONFLICT as a join condition.
Status ensureSessionReadState(Database& db) {
  const Context ctx = Context::background();
  // Present already: the backfill ran when the column came, and must not run again.
  if (TRY(tableHasColumn(db, "session_meta", "last_read_message_id"))) return {};
  // The column's presence marks the backfill as done, so both commit together. A column left
  // without its backfill would make the next start skip it.
  DBTx tx = TRY(db.begin(ctx));
  auto added =
      tx.exec(ctx, "ALTER TABLE session_meta ADD COLUMN last_read_message_id INTEGER NOT NULL DEFAULT 0");
  if (!added) {
    // The column can appear between the check above and this ALTER; whoever added it also brings
    // the backfill.
    if (duplicateColumn(added.error())) return {};
    return fail(added.error());
  }
  // Conversations from before read receipts count as read.
  TRY(tx.exec(
      ctx,
      "INSERT INTO session_meta (session_key, last_read_message_id, created_at) "
      "SELECT c.session_key, MAX(c.id), " +
          earliestSessionStampSQL("c.session_key") +
          " FROM conversations c WHERE 1=1 GROUP BY c.session_key "
          "ON CONFLICT(session_key) DO UPDATE SET last_read_message_id=excluded.last_read_message_id"));
  TRY(tx.commit());
  return {};
}

}  // namespace kelto
