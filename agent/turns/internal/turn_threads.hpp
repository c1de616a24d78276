// Threads for the turn path's detached work (the turn task, its keepalives, titles), kept after
// their work for the next one: starting and ending a thread per piece flushed the TLB of every
// core the process runs on, several times a turn.
#pragma once

#include <functional>

namespace kelto {

// Runs fn on an idle kept thread, or on a new one when none is idle; never waits for a thread.
// A thread with nothing to do for a while ends.
void runOnTurnThread(std::function<void()> fn);

// Threads idle now, and threads alive (idle or working); for tests.
int idleTurnThreadsForTesting();
int turnThreadsForTesting();

}  // namespace kelto
