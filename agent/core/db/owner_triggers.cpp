/*
 * Looks each owner table up in sqlite_master, runs the trigger's statement only when the table is
 * there, and stops at the first query or statement that fails.
 */
#include "core/db/owner_triggers.hpp"

#include <cstdint>

#include "core/db/database.hpp"

namespace kelto {

Status createOwnerTriggers(Database& db, std::span<const OwnerTrigger> triggers) {
  const Context ctx = Context::background();
  for (const OwnerTrigger& t : triggers) {
    std::int64_t present = 0;
    TRY(db.queryRow(ctx, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?", dbArgs(t.table),
                    present));
    if (present > 0) TRY(db.exec(ctx, t.trigger));
  }
  return {};
}

}  // namespace kelto
