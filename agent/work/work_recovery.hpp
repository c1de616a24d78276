// The recovery state of a saved plan and its two gates: the checkpoint hold of the turn loop and
// the recovery gate the tool gate asks before every tool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "work/work_record.hpp"

namespace kelto {

class Database;

// The recovery columns, their backfill and the two triggers made anew at every start.
[[nodiscard]] Status ensureWorkRecovery(Database& db);
[[nodiscard]] Result<WorkRecovery> loadWorkRecovery(const Context& ctx, std::int64_t workID);
// Whether the conversation's open plan must save a checkpoint before further actions.
[[nodiscard]] Result<bool> workCheckpointDue(const Context& ctx, std::string_view session);
// Whether a tool may run while a checkpoint is due.
[[nodiscard]] bool workCheckpointTool(std::string_view tool);
// Tools that never count as actions.
[[nodiscard]] bool workBookkeepingTool(std::string_view tool);

}  // namespace kelto
