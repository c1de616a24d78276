// Schema functions of projects (placeholders that create nothing until the subsystem is built)
// and the retention check.
#include "projects/project_schema.hpp"

#include "core/database.hpp"
#include "core/db/database.hpp"

namespace kelto {

Status ensureChatSnippets() { return {}; }
Status ensureProjectProcesses() { return {}; }
Status ensureProjectRetention() { return {}; }
void ensureProjectsTable() {}
void ensurePromptsTable() {}
Status ensureSessionTemplates() { return {}; }
Status ensureTemplateMessages() { return {}; }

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
