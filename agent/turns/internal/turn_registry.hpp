// The process-wide map of live turns, shared by registration and turn control.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "turns/live_turn.hpp"

namespace kelto {

// Lock order: the registry mutex before any turn's own mutex, never the other way.
struct TurnRegistry {
  std::mutex mu;
  std::unordered_map<std::string, LiveTurnPtr> turns;
};

TurnRegistry& turnRegistry();

}  // namespace kelto
