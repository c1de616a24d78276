// The signal watcher thread over sigwait.
#include "base/signals.hpp"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace kelto {
namespace {

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::atomic<int> gInterruptPipe{-1};

constexpr char kInterrupted = 'i';
constexpr char kQuit = 'q';

void onInterrupt(int) {
  int fd = gInterruptPipe.load();
  if (fd < 0) return;
  int saved = errno;
  // A full pipe already holds a wake-up; losing this byte changes nothing.
  (void)!::write(fd, &kInterrupted, 1);
  errno = saved;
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

InterruptScope::InterruptScope() : cancel_(withCancel(Context::background())) {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;  // without a pipe Ctrl-C keeps its default
  ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
  watcher_ = std::thread([fd = pipe_[0], cancel = cancel_.cancel] {
    pthread_setname_np(pthread_self(), "interrupt");
    for (;;) {
      char c = 0;
      ssize_t n = ::read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == kQuit) return;
      cancel();
    }
  });
  gInterruptPipe.store(pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &previous_);
  sigaction(SIGTERM, &sa, &previousTerm_);
}

InterruptScope::~InterruptScope() {
  if (pipe_[0] < 0) return;
  sigaction(SIGINT, &previous_, nullptr);
  sigaction(SIGTERM, &previousTerm_, nullptr);
  gInterruptPipe.store(-1);
  // Blocking for this one write: the quit byte must reach the watcher even behind wake-ups.
  ::fcntl(pipe_[1], F_SETFL, 0);
  while (::write(pipe_[1], &kQuit, 1) < 0 && errno == EINTR) {
  }
  watcher_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
  cancel_.cancel();
}

}  // namespace kelto
