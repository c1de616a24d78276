// The durable-work dispatcher: which plans a pass starts, the stop rules, the start hook's
// re-check and the back-off of starts that met a busy database.
#include <mutex>

#include <gmock/gmock.h>

#include "core/db/database.hpp"
#include "session/session_prefs.hpp"
#include "support/eventually.hpp"
#include "turns/live_turn.hpp"
#include "turns/message_queue.hpp"
#include "turns/turn_context.hpp"
#include "turns/turn_control.hpp"
#include "turns/turn_schema.hpp"
#include "turns/turn_start.hpp"
#include "work/work_dispatch.hpp"
#include "work/work_tools.hpp"
#include "work_fixture.hpp"

namespace kelto::testing {
namespace {

using ::testing::ElementsAre;

// Puts a recording stub in place of the real chat stream, so a test can run a dispatch pass and
// read which turns it started. The hooks and registries it changes are global, so SetUp and
// TearDown must mirror each other.
class WorkDispatchTest : public WorkDBTest {
 protected:
  void SetUp() override {
    WorkDBTest::SetUp();
    // All three schema steps run while the list is built; the loop then checks their results one
    // by one.
    for (auto st : {ensureMessageQueue(*agentDB()), ensureToolRoundRequests(*agentDB()),
                    ensureSessionTemplates(*agentDB())}) {
      ASSERT_TRUE(st) << st.error().text();
    }
    // Live turns and start retries are kept outside the test object, so leftovers of an earlier
    // test could make a session look busy or delay its start.
    resetTurnRegistryForTesting();
    resetWorkStartRetriesForTesting();
    // The replacement timer drops its callback, so no delayed removal of a turn fires during or
    // after a test.
    setTurnRemovalTimerForTesting([](std::chrono::nanoseconds, std::function<void()>) {});
    // Records the start and answers at once with a finished stream, so each turn ends by itself
    // and liveTurnCount returns to zero.
    setStreamChatForTesting([this](const Context& ctx, http::ResponseWriter& w, const std::string& key,
                                   const std::string& message, const ImageAttachments&) {
      std::lock_guard lk(mu_);
      // An entry reads like "K work:7 prompt": session, input id, and the last word only if the
      // message was exactly the continuation prompt.
      starts_.push_back(key + " " + queueInputID(ctx) + (message == kWorkContinuationPrompt ? " prompt" : ""));
      (void)w.write("data: {\"type\":\"done\",\"status\":\"answer\"}\n\n");
    });
  }
  // Waits for live turns first, because the chat stub captures this test object and writes to its
  // members. Only then are the hooks removed and the registry cleared.
  void TearDown() override {
    (void)eventually([] { return liveTurnCount() == 0; });
    setStreamChatForTesting({});
    setMessageQueueHooks({});
    setTurnRemovalTimerForTesting(nullptr);
    resetTurnRegistryForTesting();
    WorkDBTest::TearDown();
  }

  // Creates a plan through the real tool, then sets its status by SQL together with a checkpoint
  // that names a next action. The status is free, so tests also use it for plans that must not
  // start.
  std::int64_t due(const std::string& key, std::string_view status) {
    auto r = executeWorkTool(bg_, key, "work_start", R"({"goal":"G","acceptance_criteria":"C"})");
    EXPECT_TRUE(r) << r.error().text();
    exec("UPDATE agent_work SET status=?, checkpoint='{\"next_action\":\"n\"}' WHERE session_key=?",
         dbArgs(status, key));
    return planID(key);
  }

  // Waits until no turn is live, so starts still under way are included, and returns a copy so
  // that the caller needs no lock.
  std::vector<std::string> started() {
    (void)eventually([] { return liveTurnCount() == 0; });
    std::lock_guard lk(mu_);
    return starts_;
  }

  // Joins status and reason with a bar, so a plan without a reason reads "running|". It throws if
  // the conversation has no plan.
  std::string state(const std::string& key = "K") {
    return rows("SELECT status || '|' || reason FROM agent_work WHERE session_key=?", dbArgs(key)).at(0);
  }

  // Guards starts_, which the chat stub fills while turns run and the test reads.
  std::mutex mu_;
  std::vector<std::string> starts_;
};

TEST_F(WorkDispatchTest, StartsOneContinuationPerDuePlan) {
  const std::int64_t id = due("K", "continuing");
  // An active plan is not picked up by the dispatcher, and neither is a retry_wait plan whose
  // not_before is still ten seconds ahead.
  due("idle", "active");
  due("later", "retry_wait");
  exec("UPDATE agent_work SET not_before=? WHERE session_key='later'", dbArgs(workNow() + 10));
  dispatchDurableWork();
  EXPECT_THAT(started(), ElementsAre(fmt::format("K work:{} prompt", id)));
  // The plan is marked running by the start itself; the stub chat does nothing to it afterwards.
  EXPECT_EQ(state(), "running|");
  EXPECT_THAT(rows("SELECT status FROM agent_work WHERE session_key IN ('idle','later') ORDER BY id"),
              ElementsAre("active", "retry_wait"));
}

// Gives each plan one possible obstacle and runs a single pass. Four must stay as they were;
// "held" shows that a held message does not count as one.
TEST_F(WorkDispatchTest, WhatHoldsAPlanBack) {
  due("queued", "continuing");
  exec("INSERT INTO chat_message_queue(id, session_key, body) VALUES('m1', 'queued', 'hi')");
  due("held", "recovering");
  exec("INSERT INTO chat_message_queue(id, session_key, body, held) VALUES('m2', 'held', 'hi', 1)");
  due("archived", "continuing");
  exec("UPDATE session_meta SET archived=1 WHERE session_key='archived'");
  due("paused_queue", "continuing");
  exec("INSERT INTO chat_queue_state(session_key, manual_paused, paused) VALUES('paused_queue', 1, 1)");
  due("busy", "continuing");
  // Occupies the session with a live turn. It must be there during the pass and be finished before
  // started(), which waits for the live count to reach zero.
  auto live = registerTurn("busy", RefuseRunning::kYes);
  ASSERT_TRUE(live);
  dispatchDurableWork();
  live->turn->finishWithExecution(LiveTurn::RunHooks::kNo);
  EXPECT_THAT(started(), ElementsAre(fmt::format("held work:{} prompt", planID("held"))));
  // Plans that are held back keep their status, so a later pass can pick them up again.
  EXPECT_THAT(rows("SELECT session_key, status FROM agent_work WHERE session_key<>'held' ORDER BY id"),
              ElementsAre("queued|continuing", "archived|continuing", "paused_queue|continuing", "busy|continuing"));

  // Once the message is delivered, the plan goes on.
  exec("UPDATE chat_message_queue SET state='delivered' WHERE id='m1'");
  dispatchDurableWork();
  EXPECT_EQ(state("queued"), "running|");
}

// Each plan meets one stop rule. Stopping means the status paused plus a reason text, in contrast
// to being held back, which changes nothing.
TEST_F(WorkDispatchTest, StopRulesPauseWithAReason) {
  due("codex", "recovering");
  exec("UPDATE session_meta SET model='codex-cli/gpt-5-codex' WHERE session_key='codex'");
  // The model was written by SQL, past the session preferences, so what is remembered of them has
  // to be dropped for the new value to be seen.
  forgetSessionPrefs("codex");
  due("stuck", "recovering");
  exec("UPDATE agent_work SET no_progress=3 WHERE session_key='stuck'");
  due("declined", "continuing");
  exec("UPDATE agent_work SET budget_declined=1 WHERE session_key='declined'");
  // A waiting plan whose wake is due starts whatever its count, and the count starts anew.
  due("waiting", "waiting_children");
  exec("UPDATE agent_work SET no_progress=3, wake_at=? WHERE session_key='waiting'", dbArgs(workNow() - 1));
  dispatchDurableWork();
  EXPECT_EQ(state("codex"), "paused|This engine manages its own context; continue manually");
  EXPECT_EQ(state("stuck"), "paused|Three continuations made no verified task progress. Review the plan before resuming");
  EXPECT_EQ(state("declined"), "paused|Tool-round extension was declined");
  // The waiting plan also has no_progress=3, the count that paused "stuck", yet it is the only one
  // started.
  EXPECT_THAT(started(), ElementsAre(fmt::format("waiting work:{} prompt", planID("waiting"))));
  EXPECT_THAT(rows("SELECT status, no_progress FROM agent_work WHERE session_key='waiting'"), ElementsAre("running|0"));

  // With the agent locked every due plan stops; an unreadable lock leaves it for later.
  due("locked", "retry_wait");
  due("unknown", "continuing");
  MessageQueueHooks lock;
  lock.agentLocked = [](const std::string& key) -> Result<bool> {
    if (key == "unknown") return fail("lock state unavailable");
    return true;
  };
  // Installed only now, so the first pass above ran without a lock; TearDown clears it.
  setMessageQueueHooks(std::move(lock));
  dispatchDurableWork();
  EXPECT_EQ(state("locked"), "paused|Agent is locked");
  EXPECT_EQ(state("unknown"), "continuing|");
}

// Calls the hook directly with a plan as the dispatcher saw it, after the row has changed in
// between.
TEST_F(WorkDispatchTest, TheStartHookRunsOnlyAnUnchangedPlan) {
  const std::int64_t id = due("K", "continuing");
  exec("UPDATE agent_work SET status='paused', reason='Paused by the user'");
  // The plan was picked as continuing but is paused by now. The hook compares the two, refuses
  // with the error for a running session and leaves the user's pause in place.
  auto st = prepareDurableWorkStart({.id = id, .session = "K", .status = "continuing"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(errorIs(st.error(), errSessionRunning()));
  EXPECT_EQ(state(), "paused|Paused by the user");
  exec("UPDATE agent_work SET status='continuing'");
  // Adds a completed event and then a running one. The cursor must stop at the first, the lower
  // id, so the running event does not move it.
  exec("INSERT INTO agent_work_events(work_id, kind) VALUES(?, 'completed'), (?, 'running')", dbArgs(id, id));
  ASSERT_TRUE(prepareDurableWorkStart({.id = id, .session = "K", .status = "continuing"}));
  EXPECT_THAT(rows("SELECT status, wake_event_cursor = (SELECT MIN(id) FROM agent_work_events) FROM agent_work"),
              ElementsAre("running|1"));
}

TEST_F(WorkDispatchTest, BusyStartsBackOffUpToThirtySeconds) {
  const std::int64_t id = due("K", "continuing");
  // Only the id, session and status seen at selection are filled in; the retry count comes from
  // the repeated calls.
  const DuePlan plan{.id = id, .session = "K", .status = "continuing"};
  std::vector<std::int64_t> delays;
  {
    // The deferrals are made with the dispatch lock held, and the block releases it before the
    // dispatch pass further down.
    std::lock_guard lk(dispatchLock());
    for (int i = 0; i < 7; ++i) delays.push_back(deferWorkStart(plan, workNow()).count());
  }
  // The delay doubles from one second: 1, 2, 4, 8, 16. The next would be 32 and is capped at 30,
  // where it stays.
  EXPECT_THAT(delays, ElementsAre(1, 2, 4, 8, 16, 30, 30));
  // The test clock has not moved, so the stored time is exactly the last delay, 30 seconds ahead.
  // The status stays continuing, so the plan remains eligible once that time comes.
  EXPECT_THAT(rows("SELECT status, wake_retry_count, wake_retry_at - ?, reason FROM agent_work", dbArgs(workNow())),
              ElementsAre("continuing|7|30|Temporary storage contention; wake will retry"));
  // The stored time holds the plan back as well.
  dispatchDurableWork();
  EXPECT_TRUE(started().empty());

  // Builds an error that carries a SQLite code or an SQLSTATE; the unused one is 0 or empty.
  const auto dbError = [](int sqlite, std::string sqlstate) {
    return Error("db").withDetail(DBErrorDetail{sqlite, std::move(sqlstate)});
  };
  EXPECT_TRUE(retryableWorkStart(dbError(5, "")));
  EXPECT_TRUE(retryableWorkStart(dbError(6, "")));
  // The database detail must be found through a wrapping error as well.
  EXPECT_TRUE(retryableWorkStart(Error::wrap("start", dbError(0, "40001"))));
  EXPECT_TRUE(retryableWorkStart(dbError(0, "55P03")));
  EXPECT_TRUE(retryableWorkStart(dbError(0, "08006")));
  EXPECT_FALSE(retryableWorkStart(dbError(0, "23505")));
  // An error without database detail is not retried here, even if its text speaks of a running
  // session.
  EXPECT_FALSE(retryableWorkStart(Error("Session is already running")));
}

}  // namespace
}  // namespace kelto::testing
