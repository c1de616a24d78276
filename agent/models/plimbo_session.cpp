// Storage of the conversation session ids sent to Plimbo.
#include "models/plimbo_session.hpp"

#include "core/db/database.hpp"

namespace kelto {

Status ensurePlimboSessionSchema(Database& db) {
  TRY(db.exec(Context::background(),
              "CREATE TABLE IF NOT EXISTS conversation_affinity ("
              "session_key TEXT PRIMARY KEY, session_id TEXT NOT NULL)"));
  return {};
}

}  // namespace kelto
