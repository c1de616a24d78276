// Turn start: the refusals before and after registration, and a started turn's task.
#include "turns/turn_start.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "session/tests/session_db_fixture.hpp"
#include "turns/turn_control.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

// Replaces the model stream with a stub and counts end hooks, so a turn runs its real start and
// finish path without a model. The registry and all hooks are global and are reset on both sides
// of a test.
class TurnStartTest : public testing::SessionDBTest {
 protected:
  void SetUp() override {
    SessionDBTest::SetUp();
    resetTurnRegistryForTesting();
    // Drops the callback instead of scheduling it, so no delayed removal can run in the middle of
    // a test.
    setTurnRemovalTimerForTesting([](std::chrono::nanoseconds, std::function<void()>) {});
    TurnControlHooks control;
    // Runs when a turn ends, possibly on the turn's own thread, hence the lock around the counter.
    control.finishMessageQueue = [this](LiveTurn&, bool) {
      std::lock_guard lk(mu);
      ++endHooks;
    };
    setTurnControlHooks(control);
    // Echoes the message back in a single "done" frame; the message "boom" throws instead, to
    // reach the path for unexpected exceptions.
    setStreamChatForTesting([](const Context&, http::ResponseWriter& w, const std::string&,
                               const std::string& message, const ImageAttachments&) {
      if (message == "boom") throw std::runtime_error("bad state");
      std::string frame = "data: {\"type\":\"done\",\"content\":\"" + message + "\"}\n\n";
      (void)w.write(frame);
    });
  }
  void TearDown() override {
    setStreamChatForTesting({});
    setTurnLoopHooks({});
    setTurnControlHooks({});
    setTurnRemovalTimerForTesting(nullptr);
    resetTurnRegistryForTesting();
    SessionDBTest::TearDown();
  }

  // Waits until the turn's task has finished it.
  static void waitDone(const LiveTurnPtr& turn) {
    // Polls for up to 500 × 10 ms, about five seconds. The ASSERT below leaves only this helper,
    // so the calling test carries on after a timeout.
    for (int i = 0; i < 500 && !turn->isDone(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(turn->isDone());
  }

  // Guards endHooks and also the list that the approval test fills from the stream stub.
  std::mutex mu;
  int endHooks = 0;
};

// Each case arranges a single reason to refuse. Whatever the reason, no turn may be left running
// under the key and no end hook may fire.
TEST_F(TurnStartTest, RefusalsLeaveNoRunningTurnAndSkipTheEndHooks) {
  const LocalChild archived{.archived = true};
  struct Case {
    std::string name;
    std::function<void(TurnLoopHooks&, TurnStart&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"archived child",
       [&](TurnLoopHooks& h, TurnStart&) {
         h.localChild = [&](const std::string&) { return std::optional<LocalChild>(archived); };
       },
       "Subagent is archived; restore it before continuing"},
      {"template model lock",
       [this](TurnLoopHooks&, TurnStart& s) {
         // Only the model is locked, to "locked-1", so asking for "other-2" below is what triggers
         // the refusal.
         exec(
             "INSERT INTO session_template_locks VALUES ('k', "
             "'{\"locks\":{\"model\":true,\"effort\":false,\"storage\":false},\"model\":\"locked-1\"}')");
         s.model = "other-2";
       },
       "Locked by this conversation's template: model (locked-1)"},
      {"retention",
       [](TurnLoopHooks& h, TurnStart&) { h.removedByRetention = [](const std::string&) { return true; }; },
       "This conversation was removed by its project retention policy. Start a new conversation."},
      {"live voice",
       [](TurnLoopHooks& h, TurnStart&) { h.liveVoiceRunning = [](const std::string&) { return true; }; },
       "Session is already running: End Gemini Live before sending a normal chat message in this "
       "conversation."},
      {"reservation",
       [](TurnLoopHooks& h, TurnStart&) {
         h.reserveProcessTurn = [](const std::string&) -> Result<std::optional<std::function<void()>>> {
           return fail("process slots are full");
         };
       },
       "process slots are full"},
      {"claim",
       [](TurnLoopHooks&, TurnStart& s) { s.claim = [] { return Status(fail("already claimed")); }; },
       "already claimed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lock row would outlive its case and refuse the later ones for the wrong reason. The
    // hooks are built afresh on each pass for the same purpose.
    exec("DELETE FROM session_template_locks");
    TurnLoopHooks hooks;
    TurnStart start{.key = "k", .message = "hi"};
    c.arrange(hooks, start);
    setTurnLoopHooks(hooks);
    auto turn = startAgentTurnPreparedInput(std::move(start));
    ASSERT_FALSE(turn);
    // Only the beginning is compared, so an error may carry further text after the expected part.
    EXPECT_EQ(turn.error().text().substr(0, c.error.size()), c.error);
    EXPECT_FALSE(liveTurnRunning("k"));
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(endHooks, 0);
}

TEST_F(TurnStartTest, RefusingStartLeavesTheRunningTurnAndADirectStartPreemptsIt) {
  // Registered directly, so no task is running behind it; its context shows whether another start
  // has cancelled it.
  auto first = registerTurn("k", RefuseRunning::kNo);
  ASSERT_TRUE(first);
  auto refused = startAgentTurnPreparedInput({.key = "k", .message = "hi", .refuse = RefuseRunning::kYes});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errorIs(refused.error(), errSessionRunning()));
  EXPECT_FALSE(first->ctx.err());

  // This route does not refuse a running turn: it cancels the first turn's context and takes over
  // the key.
  auto second = startAgentTurnWithTemplateInput("k", "hi", {}, "", "");
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->ctx.err());
  waitDone(*second);
  // No task will finish this turn, so the test has to do it.
  first->turn->finish();
}

TEST_F(TurnStartTest, OnlyAStartThatMayApproveLetsItsMessageApprove) {
  std::vector<bool> seen;
  setStreamChatForTesting([&](const Context& ctx, http::ResponseWriter&, const std::string&,
                              const std::string&, const ImageAttachments&) {
    std::lock_guard lk(mu);
    seen.push_back(approvalAllowed(ctx));
  });
  // Each turn is waited for before the next starts, which keeps the order of the recorded values
  // fixed.
  for (const bool may : {true, false}) {
    auto turn = startAgentTurnPreparedInput({.key = "k", .message = "Approve", .mayApprove = may});
    ASSERT_TRUE(turn) << turn.error().text();
    waitDone(*turn);
  }
  // This route has no approval argument, so the same word "Approve" must not count as an approval.
  auto relayed = startAgentTurnWithTemplateInput("k", "Approve", {}, "", "");
  ASSERT_TRUE(relayed);
  waitDone(*relayed);
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, (std::vector<bool>{true, false, false}));
}

// The reservation must be held until the turn is done, both when the stream ends normally and when
// it throws.
TEST_F(TurnStartTest, TheTaskFinishesTheTurnAndReleasesItsReservationAfter) {
  std::atomic<bool> releasedAfterDone = false;
  // The release may come before this thread has the started turn in hand: it waits for it.
  std::atomic<LiveTurn*> seen = nullptr;
  TurnLoopHooks hooks;
  hooks.reserveProcessTurn = [&](const std::string&) -> Result<std::optional<std::function<void()>>> {
    return std::optional<std::function<void()>>([&] {
      // Waits at most 2500 × 2 ms, about five seconds; if the pointer never arrives, the flag
      // stays false and the test fails rather than hangs.
      for (int i = 0; i < 2500 && seen.load() == nullptr; ++i) std::this_thread::sleep_for(2ms);
      LiveTurn* t = seen.load();
      releasedAfterDone = t != nullptr && t->isDone();
    });
  };
  setTurnLoopHooks(hooks);
  for (const std::string message : {"fine", "boom"}) {
    SCOPED_TRACE(message);
    releasedAfterDone = false;
    // Must be cleared before the next start: a pointer to the previous, finished turn would make
    // the release look correctly timed.
    seen = nullptr;
    auto turn = startAgentTurnPreparedInput({.key = "k", .message = message});
    ASSERT_TRUE(turn) << turn.error().text();
    seen = turn->get();
    waitDone(*turn);
    // The release comes after the turn is done, so waitDone alone does not cover it; this allows
    // about 30 seconds more.
    for (int i = 0; i < 3000 && !releasedAfterDone; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(releasedAfterDone);
    const auto events = (*turn)->events();
    ASSERT_FALSE(events.empty());
    if (message == "boom") {
      // The exception does not escape the task: its text becomes the turn's last event, behind the
      // prefix "internal error: ".
      EXPECT_EQ(events.back()->type, "error");
      EXPECT_EQ(events.back()->content, "internal error: bad state");
    } else {
      EXPECT_EQ(events.back()->content, "fine");
    }
  }
  std::lock_guard lk(mu);
  // One for each of the two turns, so the end hook also runs for the turn that threw.
  EXPECT_EQ(endHooks, 2);
}

}  // namespace
}  // namespace kelto
