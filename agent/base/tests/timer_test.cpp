// The timer thread: due timers run whatever the thread was sleeping for, cancel and repeating timers.
#include "base/timer.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(TimerService, RunsADueTimerWhateverTheThreadSleepsFor) {
  auto& timers = TimerService::instance();
  // The thread sleeps until the far timer; cancelled, it still wakes for it only then. A timer due
  // before either must run at its own time, one due after it must run too.
  const auto far = timers.schedule(Steady::now() + 60s, [] {});
  std::atomic<bool> settled{false};
  (void)timers.schedule(Steady::now(), [&] { settled = true; });  // after it, the far deadline
  ASSERT_TRUE(testing::eventually([&] { return settled.load(); }));
  std::atomic<int> ran{0};
  const auto later = timers.schedule(Steady::now() + 120s, [&] { ran += 100; });
  EXPECT_TRUE(timers.cancel(far));
  (void)timers.schedule(Steady::now() + 10ms, [&] { ran += 1; });
  (void)timers.schedule(Steady::now() + 30ms, [&] { ran += 1; });
  EXPECT_TRUE(testing::eventually([&] { return ran.load() == 2; }, 20s));
  EXPECT_TRUE(timers.cancel(later));
  EXPECT_FALSE(timers.cancel(later));
  EXPECT_EQ(ran.load(), 2);
}

TEST(TimerService, CancelWaitsForARunningCallback) {
  auto& timers = TimerService::instance();
  std::atomic<bool> entered{false}, left{false};
  const auto id = timers.schedule(Steady::now(), [&] {
    entered = true;
    std::this_thread::sleep_for(100ms);
    left = true;
  });
  ASSERT_TRUE(testing::eventually([&] { return entered.load(); }));
  EXPECT_FALSE(timers.cancel(id));
  EXPECT_TRUE(left.load());
}

TEST(RepeatingTimer, RepeatsUntilStoppedOrDeclined) {
  std::atomic<int> calls{0};
  {
    RepeatingTimer t;
    t.start(5ms, [&] {
      ++calls;
      return true;
    });
    EXPECT_TRUE(testing::eventually([&] { return calls.load() >= 3; }));
    t.stop();
    const int seen = calls.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls.load(), seen);  // nothing runs after stop() returned
  }

  std::atomic<int> declined{0};
  RepeatingTimer once;
  once.start(5ms, [&] {
    ++declined;
    return false;
  });
  EXPECT_TRUE(testing::eventually([&] { return declined.load() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(declined.load(), 1);
}

TEST(RepeatingTimer, StopWaitsForACallInProgress) {
  std::atomic<bool> inCall{false}, finished{false};
  RepeatingTimer t;
  t.start(1ms, [&] {
    inCall = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
    return true;
  });
  ASSERT_TRUE(testing::eventually([&] { return inCall.load(); }));
  t.stop();
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace kelto
