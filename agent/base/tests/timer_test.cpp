// The process-wide timer thread: each callback at its time, whatever timer the thread sleeps
// until when it is scheduled.
#include "base/timer.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "support/eventually.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Fired {
  std::mutex mu;
  std::map<std::string, Clock::time_point> at;

  std::function<void()> note(std::string name) {
    return [this, name] {
      std::lock_guard lk(mu);
      at[name] = Clock::now();
    };
  }
  bool has(const std::string& name) {
    std::lock_guard lk(mu);
    return at.contains(name);
  }
};

TEST(TimerServiceTest, EachTimerFiresAtItsTimeWhateverTheThreadSleepsUntil) {
  TimerService& timers = TimerService::instance();
  auto fired = std::make_shared<Fired>();
  const auto start = Clock::now();
  // The thread sleeps until a far timer: an earlier one wakes it.
  const auto far = timers.schedule(start + 1h, fired->note("far"));
  timers.schedule(start + 50ms, fired->note("early"));
  // Cancelled, its time still wakes the thread, which then sleeps on until the next one.
  const auto dropped = timers.schedule(start + 100ms, fired->note("dropped"));
  EXPECT_TRUE(timers.cancel(dropped));
  timers.schedule(start + 300ms, fired->note("after"));
  ASSERT_TRUE(testing::eventually([&] { return fired->has("early") && fired->has("after"); }));

  // Scheduled once the thread sleeps until the far one again, and once that is cancelled too.
  const auto again = Clock::now();
  timers.schedule(again + 50ms, fired->note("again"));
  ASSERT_TRUE(testing::eventually([&] { return fired->has("again"); }));
  EXPECT_TRUE(timers.cancel(far));
  const auto last = Clock::now();
  timers.schedule(last + 50ms, fired->note("last"));
  ASSERT_TRUE(testing::eventually([&] { return fired->has("last"); }));

  std::lock_guard lk(fired->mu);
  EXPECT_GE(fired->at["early"], start + 50ms);
  EXPECT_GE(fired->at["after"], start + 300ms);
  EXPECT_GE(fired->at["again"], again + 50ms);
  EXPECT_GE(fired->at["last"], last + 50ms);
  EXPECT_FALSE(fired->at.contains("dropped"));
  EXPECT_FALSE(fired->at.contains("far"));
}

}  // namespace
}  // namespace kelto
