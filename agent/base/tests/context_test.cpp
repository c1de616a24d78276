// Cancellation contexts: causes, propagation to children, deadlines, values and waits.
#include "base/context.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "base/clock.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

const ContextKey<std::string> kSessionKey{"session_key"};
const ContextKey<int> kOtherKey{"other"};

// A default context has nothing that could end it, so its token cannot be stopped and the wait
// simply runs out after 1 ms.
TEST(ContextTest, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err().has_value());
  EXPECT_FALSE(bg.stopToken().stop_possible());
  EXPECT_FALSE(bg.waitDone(1ms));
}

TEST(ContextTest, CancelWithCauseReachesChildrenNotParents) {
  auto parent = withCancel(Context::background());
  // The value layer between parent and child shows that cancellation also passes through contexts
  // that only carry a value.
  auto child = withCancel(withValue(parent.ctx, kSessionKey, std::string("agent:main:main")));
  auto grandchild = withTimeout(child.ctx, 1h);

  child.cancel(Error("Stopped by the user"));
  EXPECT_FALSE(parent.ctx.done());
  EXPECT_TRUE(child.ctx.done());
  EXPECT_TRUE(grandchild.ctx.done());
  // err() names the kind of ending and stays errCanceled; the caller's own text is found in
  // cause(), also from a grandchild.
  EXPECT_TRUE(errorIs(*grandchild.ctx.err(), errCanceled()));
  EXPECT_EQ(grandchild.ctx.cause()->text(), "Stopped by the user");

  // A second cancel keeps the first cause.
  child.cancel(Error("other"));
  EXPECT_EQ(child.ctx.cause()->text(), "Stopped by the user");

  // A child made from an ended parent starts ended.
  auto late = withCancel(child.ctx);
  EXPECT_TRUE(late.ctx.done());
  EXPECT_EQ(late.ctx.cause()->text(), "Stopped by the user");

  parent.cancel();
  // Cancelled without a reason, a context gives the cancellation error itself as its cause.
  EXPECT_TRUE(errorIs(*parent.ctx.cause(), errCanceled()));
}

TEST(ContextTest, DeadlineEndsWithItsOwnError) {
  auto ctx = withTimeout(Context::background(), 20ms);
  // The 5 s only keep a broken timer from hanging the test; the wait should end after about 20 ms.
  EXPECT_TRUE(ctx.ctx.waitDone(5s));
  EXPECT_TRUE(errorIs(*ctx.ctx.err(), errDeadlineExceeded()));
  EXPECT_FALSE(errorIs(*ctx.ctx.err(), errCanceled()));

  auto past = withDeadline(Context::background(), std::chrono::steady_clock::now() - 1s);
  // Checked without a wait: a deadline already past must end the context before withDeadline
  // returns.
  EXPECT_TRUE(past.ctx.done());

  // A later deadline than the parent's keeps the parent's.
  auto outer = withTimeout(Context::background(), 30ms);
  auto inner = withTimeout(outer.ctx, 1h);
  EXPECT_EQ(inner.ctx.deadline(), outer.ctx.deadline());
  EXPECT_TRUE(inner.ctx.waitDone(5s));
  EXPECT_TRUE(errorIs(*inner.ctx.err(), errDeadlineExceeded()));
}

TEST(ContextTest, ValuesAreFoundThroughTheChain) {
  Context c = withValue(Context::background(), kSessionKey, std::string("s1"));
  auto cc = withCancel(c);
  // The chain is now value, cancel, value. Lookup goes from the inside out, so d finds both keys,
  // while c knows nothing of the key added below it.
  Context d = withValue(cc.ctx, kOtherKey, 7);
  ASSERT_NE(d.value(kSessionKey), nullptr);
  EXPECT_EQ(*d.value(kSessionKey), "s1");
  EXPECT_EQ(*d.value(kOtherKey), 7);
  EXPECT_EQ(c.value(kOtherKey), nullptr);
  // The nearest value wins over the outer one with the same key.
  Context shadow = withValue(d, kSessionKey, std::string("s2"));
  EXPECT_EQ(*shadow.value(kSessionKey), "s2");

  // Cuts only the cancellation: d ends with cc, but the detached context lives on and still finds
  // its values.
  Context detached = withoutCancel(d);
  cc.cancel();
  EXPECT_TRUE(d.done());
  EXPECT_FALSE(detached.done());
  EXPECT_EQ(*detached.value(kOtherKey), 7);
}

TEST(ContextTest, SleepAndConditionWaitsWakeOnCancel) {
  auto ctx = withCancel(Context::background());
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Status s = sleepFor(ctx.ctx, 1h);
  stopper.join();
  EXPECT_FALSE(s.has_value());
  // Far below the hour asked for, yet wide enough for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  auto ctx2 = withTimeout(Context::background(), 20ms);
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // The predicate never holds, so only the end of the context can finish this wait, and the result
  // is false.
  EXPECT_FALSE(waitUntil(cv, lk, ctx2.ctx, [] { return false; }));
  EXPECT_TRUE(sleepFor(Context::background(), 1ms).has_value());
}

TEST(ContextTest, ManyShortLivedDeadlinesCleanUp) {
  // Contexts dropped before their deadline must not keep timers firing into freed memory.
  for (int i = 0; i < 2000; ++i) {
    // Runs through 0 to 49 microseconds, so some contexts may expire before they are dropped and
    // others after.
    auto c = withTimeout(Context::background(), std::chrono::microseconds(i % 50));
    (void)c.ctx.done();
  }
  // A new deadline must still fire after all that churn.
  auto last = withTimeout(Context::background(), 5ms);
  EXPECT_TRUE(last.ctx.waitDone(5s));
}

TEST(FakeClockTest, SleepAdvancesAndRecords) {
  FakeClock clock;
  auto t0 = clock.now();
  ASSERT_TRUE(clock.sleep(Context::background(), 5s).has_value());
  EXPECT_EQ(clock.now() - t0, 5s);
  auto cancelled = withCancel(Context::background());
  cancelled.cancel();
  EXPECT_FALSE(clock.sleep(cancelled.ctx, 1s).has_value());
  // Only the 5 s sleep was recorded; the one refused for its cancelled context left no entry.
  EXPECT_EQ(clock.sleeps().size(), 1u);
}

}  // namespace
}  // namespace kelto
