// A step that must not outlive its turn's place in the registry: the end of a child's turn.
#pragma once

#include <functional>

namespace kelto {

class LiveTurn;

// Runs fn under the registry mutex while the conversation's registered turn is still `turn`, so
// the finish of an old turn never overwrites what a newer one decided; whether it ran. fn must
// not look up the registry itself, and its caller holds no transaction.
bool whileTurnCurrent(const LiveTurn& turn, const std::function<void()>& fn);

}  // namespace kelto
