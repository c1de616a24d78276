// Schema functions of projects (the template tables; the others are placeholders that create
// nothing until the subsystem is built) and the retention check.
#include "projects/project_schema.hpp"

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "core/database.hpp"
#include "core/db/database.hpp"

namespace kelto {

Status ensureChatSnippets(Database&) { return {}; }
Status ensureProjectProcesses(Database&) { return {}; }
Status ensureProjectRetention(Database&) { return {}; }
void ensureProjectsTable(Database&) {}
void ensurePromptsTable(Database&) {}

// The template-management tables are to be prepared right after this batch once they are built.
Status ensureSessionTemplates(Database& db) {
  TRY(db.exec(Context::background(),
              "CREATE TABLE IF NOT EXISTS session_templates ("
              "id TEXT PRIMARY KEY, definition TEXT NOT NULL, updated_at TEXT NOT NULL);"
              "CREATE TABLE IF NOT EXISTS session_template_runs ("
              "request_id TEXT PRIMARY KEY, session_key TEXT NOT NULL UNIQUE, template_id TEXT NOT NULL, "
              "prompt_id TEXT NOT NULL, snapshot TEXT NOT NULL, values_json TEXT NOT NULL, "
              "initial_message TEXT NOT NULL, created_at TEXT NOT NULL);"
              "CREATE TABLE IF NOT EXISTS session_template_locks ("
              "session_key TEXT PRIMARY KEY, policy TEXT NOT NULL);"
              "CREATE TRIGGER IF NOT EXISTS session_template_locks_cleanup AFTER DELETE ON session_meta "
              "BEGIN DELETE FROM session_template_locks WHERE session_key = OLD.session_key; END;"));
  return {};
}

// Rows written before these columns existed read as ordinary messages (kind and input id '').
Status ensureTemplateMessages(Database& db) {
  const Context ctx = Context::background();
  for (std::string_view table : {"conversations", "conversations_deleted"}) {
    if (table != "conversations") {  // the archive of deleted conversations may be missing
      std::int64_t present = 0;
      TRY(db.queryRow(ctx, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?", dbArgs(table),
                      present));
      if (present == 0) continue;
    }
    for (std::string_view column : {"message_kind", "template_input_id"}) {
      auto added =
          db.exec(ctx, fmt::format("ALTER TABLE {} ADD COLUMN {} TEXT NOT NULL DEFAULT ''", table, column));
      if (!added && added.error().text().find("duplicate column") == std::string::npos)
        return fail(added.error());
    }
  }
  return {};
}

bool sessionRemovedByRetention(std::string_view sessionKey) {
  auto db = agentDB();
  if (!db) return false;
  bool removed = false;
  auto st = db->queryRow(Context::background(),
                         "SELECT EXISTS(SELECT 1 FROM session_retention_events WHERE session_key=? "
                         "AND action IN ('delete','purge'))",
                         dbArgs(sessionKey), removed);
  // A failed read must not block writers: retention only refuses what it recorded.
  return st && removed;
}

}  // namespace kelto
