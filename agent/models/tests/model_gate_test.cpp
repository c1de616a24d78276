// The per-model gate: shrink on busy answers, waiting and admission, growth back to unlimited.
#include "models/model_gate.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "models/tests/model_test_support.hpp"
#include "core/request_context.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ModelClockScope;
using testing::SteppedClock;

std::string uniqueGateModel() { return testing::uniqueModelName("gate"); }

TEST(ModelGateTest, BusyAnswerShrinksToWhatIsInFlightAndLaterRequestsWait) {
  SteppedClock clock;
  ModelClockScope scope(clock);
  LogCapture log;
  const std::string model = uniqueGateModel();

  // A model never seen before admits any number at once.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(acquireModelSlot(Context(), model));
  EXPECT_EQ(modelGateSnapshot(model).limit, 0);

  // One of three parallel requests answers 429 while the other two are still running.
  std::thread busy([&] { releaseModelSlot(model, true); });
  busy.join();
  EXPECT_EQ(modelGateSnapshot(model).limit, 2);
  EXPECT_EQ(modelGateSnapshot(model).inflight, 2);
  auto capacity = log.containing("[model-gate] ");
  ASSERT_EQ(capacity.size(), 1u);
  EXPECT_TRUE(
      capacity[0].ends_with(fmt::format("[model-gate] model=\"{}\" at capacity: limit=2 in_flight=2", model)))
      << capacity[0];

  // A fourth request waits, says so once, and takes the slot on the first poll after a release.
  bool admitted = false;
  std::thread waiter([&] { admitted = acquireModelSlot(withSessionKeyValue(Context(), "webui:w"), model); });
  ASSERT_TRUE(clock.waitForSleepCalls(1));
  clock.advance(250ms);
  ASSERT_TRUE(clock.waitForSleepCalls(2));  // looked again, still full
  std::thread finishing([&] { releaseModelSlot(model, false); });
  finishing.join();
  clock.advance(250ms);
  waiter.join();
  EXPECT_TRUE(admitted);
  EXPECT_EQ(modelGateSnapshot(model).inflight, 2);
  auto waiting = log.containing("waiting for a slot");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_TRUE(waiting[0].ends_with(fmt::format(
      "[model-gate] session=\"webui:w\" model=\"{}\" waiting for a slot (limit=2 in_flight=2)", model)))
      << waiting[0];

  // The last two requests finish normally.
  std::thread a([&] { releaseModelSlot(model, false); });
  std::thread b([&] { releaseModelSlot(model, false); });
  a.join();
  b.join();
  EXPECT_EQ(modelGateSnapshot(model).inflight, 0);
  EXPECT_EQ(modelGateSnapshot(model).limit, 2);
}

TEST(ModelGateTest, BurstsShrinkOnceAndTheLimitStaysAtLeastOne) {
  FakeClock clock;
  ModelClockScope scope(clock);
  const std::string model = uniqueGateModel();
  ASSERT_TRUE(acquireModelSlot(Context(), model));
  releaseModelSlot(model, true);  // a single request in flight answers busy
  EXPECT_EQ(modelGateSnapshot(model).limit, 1);

  // Limit 3: four in flight, one answers busy.
  const std::string wide = model + "-wide";
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(acquireModelSlot(Context(), wide));
  releaseModelSlot(wide, true);
  EXPECT_EQ(modelGateSnapshot(wide).limit, 3);
  releaseModelSlot(wide, false);
  EXPECT_EQ(modelGateSnapshot(wide).okStreak, 1);
  clock.advance(5s);
  markModelBusy(wide);  // within 10 s of the shrink: no second step, but the streak starts over
  EXPECT_EQ(modelGateSnapshot(wide).limit, 3);
  EXPECT_EQ(modelGateSnapshot(wide).okStreak, 0);
  clock.advance(12s);
  markModelBusy(wide);
  EXPECT_EQ(modelGateSnapshot(wide).limit, 2);
  EXPECT_EQ(modelGateSnapshot(wide).inflight, 2);  // marking holds no slot

  clock.advance(11s);
  markModelBusy(model);
  EXPECT_EQ(modelGateSnapshot(model).limit, 1);
}

TEST(ModelGateTest, GrowsAfterQuietStreakUpToUnlimited) {
  FakeClock clock;
  ModelClockScope scope(clock);
  LogCapture log;
  const std::string model = uniqueGateModel();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(acquireModelSlot(Context(), model));
  releaseModelSlot(model, true);
  ASSERT_EQ(modelGateSnapshot(model).limit, 3);

  // Six good releases within 30 s of the busy answer: the streak counts, the limit holds.
  for (int i = 0; i < 6; ++i) releaseModelSlot(model, false);
  EXPECT_EQ(modelGateSnapshot(model).limit, 3);
  EXPECT_EQ(modelGateSnapshot(model).okStreak, 6);
  EXPECT_EQ(modelGateSnapshot(model).inflight, 0);  // never below zero
  clock.advance(30s);
  releaseModelSlot(model, false);
  EXPECT_EQ(modelGateSnapshot(model).limit, 4);
  EXPECT_EQ(modelGateSnapshot(model).okStreak, 0);
  EXPECT_EQ(
      log.containing(fmt::format("model=\"{}\" capacity recovered: limit=4 (0 = unlimited)", model)).size(),
      1u);

  // From 23 the next step lifts the limit altogether.
  const std::string top = model + "-top";
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(acquireModelSlot(Context(), top));
  releaseModelSlot(top, true);
  ASSERT_EQ(modelGateSnapshot(top).limit, 23);
  clock.advance(31s);
  for (int i = 0; i < 46; ++i) releaseModelSlot(top, false);
  EXPECT_EQ(modelGateSnapshot(top).limit, 0);
  EXPECT_EQ(
      log.containing(fmt::format("model=\"{}\" capacity recovered: limit=0 (0 = unlimited)", top)).size(),
      1u);
}

TEST(ModelGateTest, WaitEndsWithTheContextOrAfterTenMinutes) {
  FakeClock clock;
  ModelClockScope scope(clock);
  const std::string model = uniqueGateModel();
  ASSERT_TRUE(acquireModelSlot(Context(), model));
  releaseModelSlot(model, true);  // limit 1, nothing in flight
  ASSERT_TRUE(acquireModelSlot(Context(), model));

  auto cc = withCancel(Context());
  cc.cancel();
  EXPECT_FALSE(acquireModelSlot(cc.ctx, model));
  EXPECT_EQ(modelGateSnapshot(model).inflight, 1);

  // Still full after ten minutes of polling: admitted over the limit.
  EXPECT_TRUE(acquireModelSlot(Context(), model));
  EXPECT_EQ(modelGateSnapshot(model).inflight, 2);
  EXPECT_EQ(clock.sleeps().size(), 2400u);
}

TEST(ModelGateTest, RecentlyBusy) {
  FakeClock clock;
  ModelClockScope scope(clock);
  const std::string model = uniqueGateModel();
  EXPECT_FALSE(modelRecentlyBusy(model, 5min));  // unknown model
  EXPECT_EQ(modelGateSnapshot(model).limit, 0);
  markModelBusy(model);
  clock.advance(4min);
  EXPECT_TRUE(modelRecentlyBusy(model, 5min));
  EXPECT_FALSE(modelRecentlyBusy(toUpperASCII(model), 5min));  // names are exact
  clock.advance(2min);
  EXPECT_FALSE(modelRecentlyBusy(model, 5min));
}

}  // namespace
}  // namespace kelto
