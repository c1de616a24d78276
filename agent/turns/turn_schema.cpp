// Schema functions of the turn machinery. Those of the parts not built yet are placeholders that
// create nothing.
#include "turns/turn_schema.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/db/database.hpp"

namespace kelto {

Status initToolAuditSchema(Database&) { return {}; }
Status initExecutionHistory(Database&) { return {}; }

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

Status ensureToolRoundRequests(Database&) { return {}; }
Status ensureMessageQueue(Database&) { return {}; }

}  // namespace kelto
