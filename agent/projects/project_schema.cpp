// Schema functions of projects (placeholders that create nothing until the subsystem is built)
// and the retention check.
#include "projects/project_schema.hpp"

#include "core/database.hpp"
#include "core/db/database.hpp"

namespace kelto {

Status ensureChatSnippets(Database&) { return {}; }
Status ensureProjectProcesses(Database&) { return {}; }
Status ensureProjectRetention(Database&) { return {}; }
void ensureProjectsTable(Database&) {}
void ensurePromptsTable(Database&) {}
Status ensureSessionTemplates(Database&) { return {}; }
Status ensureTemplateMessages(Database&) { return {}; }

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
