// Turn registry services used by control routes: counting, stopping and the dispatch lock.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace kelto {

// Registered turns that are not done yet.
int liveTurnCount();
// Stops goal modes and cancels every running turn with "Stopped by the user"; how many turns.
int cancelAllTurns();
// Stops everything running for one conversation; whether anything was stopped.
bool cancelTurnWithCause(const std::string& sessionKey, std::optional<Error> cause);

// Serialises turn starts by the dispatchers with control actions (stop, clear, card answers).
std::mutex& dispatchLock();

}  // namespace kelto
