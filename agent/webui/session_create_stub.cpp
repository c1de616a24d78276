// Stand-in for web conversation creation until its real implementation lands.
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "webui/session_create.hpp"

namespace kelto {

// Creates the row with a single statement: the insert skips a key that is taken, and the
// affected-row count then tells a new conversation from an existing one, so no separate lookup can
// race with the insert.
Status createWebUISession(std::string_view key, std::string_view projectID) {
  auto db = agentDB();
  if (!db) return fail("history database unavailable");
  auto r = db->exec(Context::background(),
                    "INSERT INTO session_meta(session_key, archived, model, project_id) VALUES(?, 0, ?, ?) "
                    "ON CONFLICT(session_key) DO NOTHING",
                    dbArgs(std::string(key), config()->anthropicModel, std::string(projectID)));
  if (!r) return fail(r.error());
  if (r->rowsAffected == 0) return fail("conversation already exists");
  return {};
}

}  // namespace kelto
