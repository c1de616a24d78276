// The signal watcher thread over sigwait.
#include "base/signals.hpp"

#include <atomic>
#include <cassert>
#include <csignal>
#include <pthread.h>
#include <thread>

namespace kelto {
namespace {

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void blockTerminationSignals() {
  sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, nullptr);
}

void startSignalWatcher(std::function<void(int sig)> onSignal) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) {
    assert(false && "startSignalWatcher called twice");
    return;
  }
  std::thread([onSignal = std::move(onSignal)] {
    pthread_setname_np(pthread_self(), "signals");
    sigset_t set = terminationSet();
    bool handled = false;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // Taken and dropped: a second Ctrl-C during shutdown must not start another one.
      if (handled) continue;
      handled = true;
      onSignal(sig);
    }
  }).detach();
}

}  // namespace kelto
