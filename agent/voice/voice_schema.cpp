// Schema functions of voice and answer helpers. The read-aloud, voice and push columns come with
// those features.
#include "voice/voice_schema.hpp"

#include <fmt/format.h>

#include "core/database.hpp"
#include "core/db/database.hpp"

namespace kelto {

Status ensureFollowupSuggestions(Database& db) {
  const Context ctx = Context::background();
  for (std::string_view column : {"followup_text", "followup_status"}) {
    // Asked first: a failing ALTER would count against the PostgreSQL schema audit.
    if (TRY(tableHasColumn(db, "conversations", column))) continue;
    auto added = db.exec(ctx, fmt::format("ALTER TABLE conversations ADD COLUMN {} TEXT NOT NULL DEFAULT ''", column));
    if (!added && added.error().text().find("duplicate column") == std::string::npos) return fail(added.error());
  }
  // A job of an earlier process can no longer finish its row.
  TRY(db.exec(ctx, "UPDATE conversations SET followup_status='unavailable' WHERE followup_status='pending'"));
  return {};
}

Status ensurePush(Database&) { return {}; }
Status ensureShortVoice(Database&) { return {}; }

}  // namespace kelto
