// Turn registry: registration and pre-emption, stopping, finishing and the restart wait.
#include "turns/live_turn.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "models/model_retry.hpp"
#include "support/log_capture.hpp"
#include "turns/turn_control.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

// Each test starts from an empty registry with hooks that record what they were asked.
class LiveTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetTurnRegistryForTesting();
    setTurnRemovalTimerForTesting([this](std::chrono::nanoseconds after, std::function<void()> fn) {
      std::lock_guard lk(mu);
      removals.push_back(std::move(fn));
      removalDelay = after;
    });
    setTurnControlHooks(recordingHooks());
  }
  void TearDown() override {
    setTurnRemovalTimerForTesting(nullptr);
    setTurnControlHooks({});
    resetTurnRegistryForTesting();
  }

  TurnControlHooks recordingHooks() {
    TurnControlHooks h;
    auto note = [this](std::string s) {
      std::lock_guard lk(mu);
      calls.push_back(std::move(s));
    };
    h.touchSessionActivity = [note](const std::string& k) { note("touch " + k); };
    h.cancelPendingUserInputs = [note](const std::string& k) { note("inputs " + k); };
    h.pauseWork = [note](const std::string& k, const std::string& r) { note("work " + k + " " + r); };
    h.meshTurnFinished = [note](LiveTurn& t, bool ok) { note("mesh " + t.Key + (ok ? " ok" : " fail")); };
    auto seesRunning = [](LiveTurn& t) { return t.isDone() ? " done" : " running"; };
    h.finishMessageQueue = [note, seesRunning](LiveTurn& t, bool) {
      note(std::string("queue") + seesRunning(t));
    };
    h.finishWorkTurn = [note, seesRunning](LiveTurn& t) { note(std::string("workturn") + seesRunning(t)); };
    h.finishCycleTurn = [note, seesRunning](LiveTurn& t) { note(std::string("cycle") + seesRunning(t)); };
    h.finishGoalTurn = [note, seesRunning](LiveTurn& t) { note(std::string("goal") + seesRunning(t)); };
    h.finishLocalSubagent = [note, seesRunning](LiveTurn& t) {
      note(std::string("subagent") + seesRunning(t));
    };
    return h;
  }

  void fireRemovals() {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lk(mu);
      due.swap(removals);
    }
    for (auto& fn : due) fn();
  }

  std::vector<std::string> takeCalls() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::function<void()>> removals;
  std::chrono::nanoseconds removalDelay{0};
};

TEST_F(LiveTurnTest, TurnContextIsItsOwnWithModelRecovery) {
  auto reg = registerTurn("s1", RefuseRunning::kYes);
  ASSERT_TRUE(reg);
  EXPECT_TRUE(modelRecoveryEnabled(reg->ctx));
  EXPECT_FALSE(reg->ctx.done());
  EXPECT_EQ(liveTurnFor("s1"), reg->turn);
  EXPECT_TRUE(liveTurnRunning("s1"));
  EXPECT_EQ(liveTurnCount(), 1);
  reg->turn->cancel();
  EXPECT_TRUE(reg->ctx.done());
  EXPECT_TRUE(errorIs(*reg->ctx.err(), errCanceled()));
}

TEST_F(LiveTurnTest, RefusalAndPreemption) {
  testing::LogCapture log;
  auto first = registerTurn("s1", RefuseRunning::kYes);
  ASSERT_TRUE(first);

  auto refused = registerTurn("s1", RefuseRunning::kYes);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errorIs(refused.error(), errSessionRunning()));
  EXPECT_EQ(liveTurnFor("s1"), first->turn);
  EXPECT_FALSE(first->ctx.done());

  auto second = registerTurn("s1", RefuseRunning::kNo);
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->ctx.done());
  EXPECT_TRUE(errorIs(*first->ctx.cause(), errCanceled()));
  EXPECT_EQ(log.containing("[chat] s1: preempting the in-flight turn for a new message").size(), 1u);
  EXPECT_EQ(liveTurnFor("s1"), second->turn);

  // The older turn finishes later; its removal leaves the newer entry alone.
  first->turn->finish();
  EXPECT_EQ(removalDelay, 90s);
  fireRemovals();
  EXPECT_EQ(liveTurnFor("s1"), second->turn);
  EXPECT_EQ(liveTurnCount(), 1);

  // Refusing only concerns running turns: a finished one is replaced.
  second->turn->finish();
  EXPECT_EQ(liveTurnCount(), 0);
  EXPECT_EQ(liveTurnFor("s1"), second->turn);
  auto third = registerTurn("s1", RefuseRunning::kYes);
  ASSERT_TRUE(third);
  EXPECT_EQ(log.containing("preempting").size(), 1u);
  fireRemovals();
  EXPECT_EQ(liveTurnFor("s1"), third->turn);

  third->turn->finish();
  fireRemovals();
  EXPECT_EQ(liveTurnFor("s1"), nullptr);
}

TEST_F(LiveTurnTest, FinishRunsHooksInOrderOnce) {
  auto reg = registerTurn("s1", RefuseRunning::kNo);
  ASSERT_TRUE(reg);
  takeCalls();
  reg->turn->finish();
  EXPECT_EQ(takeCalls(),
            (std::vector<std::string>{"touch s1", "mesh s1 fail", "queue running", "workturn running",
                                      "cycle running", "goal running", "subagent running"}));
  EXPECT_TRUE(reg->turn->isDone());
  EXPECT_TRUE(reg->turn->finished().has_value());
  EXPECT_TRUE(reg->ctx.done());
  EXPECT_FALSE(liveTurnRunning("s1"));

  // A repeat only stamps the activity again.
  reg->turn->finish();
  reg->turn->finishWithExecution(LiveTurn::RunHooks::kNo);
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"touch s1"}));
  std::lock_guard lk(mu);
  EXPECT_EQ(removals.size(), 1u);
}

TEST_F(LiveTurnTest, AbandonedTurnSkipsTheEndHooks) {
  auto reg = registerTurn("s1", RefuseRunning::kNo);
  ASSERT_TRUE(reg);
  takeCalls();
  reg->turn->finishWithExecution(LiveTurn::RunHooks::kNo);
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"mesh s1 fail"}));
  EXPECT_TRUE(reg->turn->isDone());
}

TEST_F(LiveTurnTest, CancelTurnWithCause) {
  auto running = registerTurn("s1", RefuseRunning::kNo);
  ASSERT_TRUE(running);
  takeCalls();

  EXPECT_TRUE(cancelTurnWithCause("s1", Error("Budget reached")));
  EXPECT_EQ(running->ctx.cause()->text(), "Budget reached");
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"work s1 Budget reached", "inputs s1"}));
  // The canceller only cancels: the turn task sets done.
  EXPECT_FALSE(running->turn->isDone());

  // Idle and unknown conversations are still paused, but nothing counts as stopped.
  running->turn->finish();
  takeCalls();
  EXPECT_FALSE(cancelTurnWithCause("s1", std::nullopt));
  EXPECT_FALSE(cancelTurnWithCause("nobody", std::nullopt));
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"work s1 Stopped by the user", "inputs s1",
                                                   "work nobody Stopped by the user", "inputs nobody"}));
}

TEST_F(LiveTurnTest, CancelAllTurnsCountsRunningConversations) {
  auto a = registerTurn("a", RefuseRunning::kNo);
  auto b = registerTurn("b", RefuseRunning::kNo);
  auto c = registerTurn("c", RefuseRunning::kNo);
  ASSERT_TRUE(a && b && c);
  c->turn->finish();
  takeCalls();
  EXPECT_EQ(cancelAllTurns(), 2);
  EXPECT_TRUE(a->ctx.done());
  EXPECT_TRUE(b->ctx.done());
  EXPECT_FALSE(a->turn->isDone());
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"inputs "}));
}

TEST_F(LiveTurnTest, ActiveTurnCounterOverlaps) {
  markTurnActive("s1");
  markTurnActive("s1");
  markTurnDone("s1");
  EXPECT_TRUE(isTurnActive("s1"));
  markTurnDone("s1");
  EXPECT_FALSE(isTurnActive("s1"));
  markTurnDone("s1");
  EXPECT_FALSE(isTurnActive("s1"));
  markTurnActive("s1");
  EXPECT_TRUE(isTurnActive("s1"));
  markTurnDone("s1");
}

TEST_F(LiveTurnTest, RestartWaitsForRunningTurns) {
  int restarts = 0;
  auto hooks = recordingHooks();
  hooks.restartSelf = [&] { ++restarts; };
  int live = 0;
  hooks.geminiLiveCount = [&] { return live; };
  setTurnControlHooks(hooks);

  {
    testing::LogCapture log;
    FakeClock clock;
    waitIdleThenRestart(clock, "manager update", 1s, 20min);
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{1s}));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("[restart] manager update: restarting now"), std::string::npos);
  }
  {
    // A turn that never ends: the wait logs once a minute and gives up at the limit.
    auto reg = registerTurn("s1", RefuseRunning::kNo);
    ASSERT_TRUE(reg);
    live = 1;
    testing::LogCapture log;
    FakeClock clock;
    waitIdleThenRestart(clock, "auto-update v2", 2s, 5min);
    EXPECT_EQ(restarts, 2);
    auto waiting =
        log.containing("[restart] auto-update v2: waiting for 1 chat turn(s) and 1 Live session(s)");
    EXPECT_EQ(waiting.size(), 5u);
    EXPECT_EQ(log.containing("restarting now").size(), 1u);
  }
}

}  // namespace
}  // namespace kelto
