// Turn registry services (the registry itself arrives with the turn machinery).
#include "turns/turn_control.hpp"

namespace kelto {

// Until the turn registry exists no turn can be registered, so there is nothing to count or stop.
int liveTurnCount() { return 0; }
int cancelAllTurns() { return 0; }
bool cancelTurnWithCause(const std::string&, std::optional<Error>) { return false; }

std::mutex& dispatchLock() {
  static std::mutex* m = new std::mutex();
  return *m;
}

}  // namespace kelto
