// What the mesh heartbeat reads of the turn registry: whether a turn runs, and its mesh task id.
#pragma once

#include <optional>
#include <string>

namespace kelto {

// The mesh task id of the first registered turn found that is not done (in no particular order;
// the id may be empty); nullopt when no turn runs.
[[nodiscard]] std::optional<std::string> runningTurnTaskID();

}  // namespace kelto
