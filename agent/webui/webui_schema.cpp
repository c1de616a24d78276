// Schema functions of the web UI. Those of the parts not built yet are placeholders that create
// nothing.
#include "webui/webui_schema.hpp"

#include <string>

#include "core/db/database.hpp"

namespace kelto {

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

Status ensureSessionCreatedAt(Database&) { return {}; }
Status ensureSessionReadState(Database&) { return {}; }

}  // namespace kelto
