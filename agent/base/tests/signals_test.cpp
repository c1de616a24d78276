// The signal watcher, run in a fresh copy of this test program whose every thread blocks the signals.
#include "base/signals.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "support/eventually.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildEnv = "KELTO_SIGNAL_WATCHER_CHILD";

using kelto::testing::eventually;

bool pending(int sig) {
  sigset_t set;
  sigemptyset(&set);
  sigpending(&set);
  return sigismember(&set, sig) == 1;
}

std::atomic<int> gCalls{0};
std::atomic<int> gFirst{0};
std::atomic<bool> gRelease{false};

// Runs only inside the child started by SignalWatcherTest. Blocking here, in the only thread the
// fresh program has, covers every thread started later, so kill() can reach nothing but sigwait.
TEST(SignalWatcherChild, Run) {
  if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP() << "runs inside SignalWatcherTest";
  blockTerminationSignals();
  startSignalWatcher([](int sig) {
    gFirst = sig;
    ++gCalls;
    while (!gRelease) std::this_thread::sleep_for(1ms);
  });
  ::kill(::getpid(), SIGTERM);
  bool handled = eventually([] { return gCalls == 1; });
  // Both arrive while the first is still being handled, and must change nothing.
  ::kill(::getpid(), SIGINT);
  ::kill(::getpid(), SIGTERM);
  gRelease = true;
  bool drained = eventually([] { return !pending(SIGINT) && !pending(SIGTERM); });

  // SIGPIPE is ignored: a write to a pipe with no reader fails instead of killing us.
  int p[2];
  bool epipe = false;
  if (::pipe(p) == 0) {
    ::close(p[0]);
    epipe = ::write(p[1], "x", 1) == -1 && errno == EPIPE;
    ::close(p[1]);
  }
  // No newline: only exitProcess's flush gets this out of the pipe's stdio buffer.
  std::printf("handled=%d drained=%d calls=%d first=%d epipe=%d", handled, drained, gCalls.load(),
              gFirst.load(), epipe);
  exitProcess(42);
}

TEST(SignalWatcherTest, FirstTerminationSignalOnlyReachesTheCallback) {
  CommandOptions o;
  o.process.argv = {"/proc/self/exe", "--gtest_filter=SignalWatcherChild.Run"};
  o.process.env = editEnvironment(currentEnvironment(), {std::string(kChildEnv) + "=1"});
  o.combinedOutput = true;
  auto t = withTimeout(Context::background(), 60s);
  auto r = runCommand(t.ctx, std::move(o));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status.exitCode(), 42) << r->combined;
  EXPECT_NE(r->combined.find(fmt::format("handled=1 drained=1 calls=1 first={} epipe=1", SIGTERM)),
            std::string::npos)
      << r->combined;
}

TEST(InterruptScopeTest, CtrlCCancelsTheScopeAndTheOldDispositionReturns) {
  struct sigaction before {};
  sigaction(SIGINT, nullptr, &before);
  {
    InterruptScope scope;
    EXPECT_FALSE(scope.ctx().done());
    ::raise(SIGINT);
    ASSERT_TRUE(scope.ctx().waitDone(10s));
    EXPECT_TRUE(errorIs(*scope.ctx().err(), errCanceled()));
    ::raise(SIGINT);  // a second one still ends nothing
  }
  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace kelto
