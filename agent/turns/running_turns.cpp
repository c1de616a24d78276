// The running-turn read of the turn registry.
#include "turns/running_turns.hpp"

#include <vector>

#include "turns/internal/turn_registry.hpp"

namespace kelto {

std::optional<std::string> runningTurnTaskID() {
  std::vector<LiveTurnPtr> turns;
  {
    auto& reg = turnRegistry();
    std::lock_guard lk(reg.mu);
    turns.reserve(reg.turns.size());
    for (const auto& [key, turn] : reg.turns) turns.push_back(turn);
  }
  // The id is read under the registry mutex by meshTaskID, which must not be held here.
  for (const LiveTurnPtr& turn : turns) {
    if (!turn->isDone()) return turn->meshTaskID();
  }
  return std::nullopt;
}

}  // namespace kelto
