// Termination signals taken on one dedicated thread with sigwait, never in a signal handler.
#pragma once

#include <csignal>
#include <functional>
#include <thread>

#include "base/context.hpp"

namespace kelto {

// Blocks SIGINT and SIGTERM in the calling thread and ignores SIGPIPE process-wide (a write to a
// closed socket or pipe then fails with EPIPE instead of killing the agent). Call it first thing
// in main, before any thread starts, so that every thread inherits the mask and the signals reach
// only the watcher. Children get a clean mask and default dispositions (see SpawnOptions).
void blockTerminationSignals();

// Starts the thread that sigwait()s for SIGINT and SIGTERM and calls onSignal, on that thread,
// for the first one only; later signals, also those arriving while onSignal runs, have no
// effect. Requires blockTerminationSignals() first. Call once per process; the thread is never
// joined (onSignal typically ends with exitProcess).
void startSignalWatcher(std::function<void(int sig)> onSignal);

// For a command run in the foreground: while it lives, Ctrl-C (SIGINT) and SIGTERM cancel ctx()
// instead of ending the process, so the running operation fails with errCanceled() and cleans up. The
// handler only writes to a pipe; a thread of its own does the cancelling. One at a time; the
// previous dispositions come back on destruction.
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  const Context& ctx() const { return cancel_.ctx; }

 private:
  CancelableContext cancel_;
  int pipe_[2] = {-1, -1};
  struct sigaction previous_ {};
  struct sigaction previousTerm_ {};
  std::thread watcher_;
};

}  // namespace kelto
