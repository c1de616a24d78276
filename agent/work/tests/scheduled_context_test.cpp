// Context actions of scheduled prompts: the phases a scheduled turn runs, the reset they reach,
// the receipts, and what a restart leaves of them.
#include "work/scheduled_context.hpp"

#include <future>
#include <thread>

#include "core/store.hpp"
#include "turns/history_compaction.hpp"
#include "turns/turn_event.hpp"
#include "work/context_generation.hpp"
#include "work/tests/schedule_fixture.hpp"

namespace kelto::testing {
namespace {

// Drives the context actions of a scheduled prompt without a real turn. A schedule is created and
// run once, its queue row is marked claimed by hand, and scheduledContextAction is called with
// that queue id and a phase. Progress arrives in events_, while the outcome of a phase is stored
// in scheduled_context_actions and read back as a receipt. Finishing and recovery depend on the
// queue row's state, so tests set it by SQL before those calls.
class ScheduledContextTest : public ScheduleDBTest {
 protected:
  void SetUp() override {
    ScheduleDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The history archive is above this folder; its stand-in moves rows into a table of its own.
    exec("CREATE TABLE test_archive (id INTEGER, session_key TEXT, content TEXT, reason TEXT)");
    // Both statements go through the transaction the hook is given, so the copy and the deletion
    // take effect together or not at all.
    setSchedulerHooks({.sanitizeOutput = {},
                       .archiveConversationsTx = [](const Context& ctx, DBTx& tx, const std::string& session,
                                                    std::string_view reason, std::string_view) -> Result<std::int64_t> {
                         TRY(tx.exec(ctx,
                                     "INSERT INTO test_archive SELECT id, session_key, content, ? FROM conversations "
                                     "WHERE session_key=?",
                                     dbArgs(reason, session)));
                         // The rows must be copied before this deletion, whose count is returned
                         // as the number of archived messages.
                         auto r = TRY(tx.exec(ctx, "DELETE FROM conversations WHERE session_key=?", dbArgs(session)));
                         return r.rowsAffected;
                       }});
  }

  // A prompt schedule run once: its queue row claimed by a turn, as the queue loop leaves it.
  std::string queuedOccurrence(const std::string& json) {
    const LocalSchedule s = mustCreate(json);
    EXPECT_TRUE(controlLocalSchedule(kSession, s.id, "run", false));
    std::string id;
    // Looking up by schedule id is enough because the schedule has been run just once.
    EXPECT_TRUE(agentDB()->queryRow(Context::background(), "SELECT queue_id FROM local_schedule_runs WHERE schedule_id=?",
                                    dbArgs(s.id), id));
    exec("UPDATE chat_message_queue SET state='claimed' WHERE id=?", dbArgs(id));
    return id;
  }

  std::vector<SSEEvent> events_;
  TurnEventSink sink_ = [this](SSEEvent e) { events_.push_back(std::move(e)); };
};

TEST_F(ScheduledContextTest, BeforeResetArchivesHistoryAndChangesTheGeneration) {
  ASSERT_TRUE(insertMessageWithImage(Context::background(), kSession, "user", "earlier", ""));
  ASSERT_TRUE(insertMessageWithImage(Context::background(), kSession, "assistant", "reply", ""));
  // A conversation that was never reset has an empty generation; the reset below gives it a text
  // of 32 characters.
  EXPECT_EQ(sessionContextGeneration(kSession), "");
  const std::string q = queuedOccurrence(R"({"name":"n","every":"1h","prompt":"/reset confirm\nhello"})");
  // The command line was taken out when the schedule was stored, so the schedule and its queue row
  // both hold just the message.
  EXPECT_EQ(getLocalSchedule(kSession, 1)->content()->prompt, "hello");
  EXPECT_EQ(scalar<std::string>("SELECT body FROM chat_message_queue WHERE id=?", dbArgs(q)), "hello");
  EXPECT_FALSE(scheduledAfterActionConfigured(q));

  ASSERT_TRUE(scheduledContextAction(Context::background(), q, kSession, "before", sink_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversations WHERE session_key=?", dbArgs(kSession)), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM test_archive WHERE reason='context_reset'"), 2);
  const std::string generation = sessionContextGeneration(kSession);
  EXPECT_EQ(generation.size(), 32u);
  // The first event announces the phase and action, the second reports the result.
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].content, "before: reset");
  EXPECT_EQ(events_[1].status, "done");
  EXPECT_EQ(events_[1].content, "Context reset; history retained");
  auto receipts = scheduledContextReceipts(q);
  ASSERT_TRUE(receipts);
  EXPECT_EQ(receipts->at("before").state, "done");

  // The same message again does not repeat the action.
  events_.clear();
  // The receipt already says done, so the call succeeds without events and without another
  // generation.
  ASSERT_TRUE(scheduledContextAction(Context::background(), q, kSession, "before", sink_));
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(sessionContextGeneration(kSession), generation);
}

TEST_F(ScheduledContextTest, RefusalsBeforeTheActionRuns) {
  const std::string q = queuedOccurrence(R"({"name":"n","every":"1h","prompt":"/reset confirm\nhello"})");
  // The pause is checked before the phase is marked as started, so this refusal leaves the action
  // free to run later.
  exec("UPDATE chat_queue_state SET manual_paused=1 WHERE session_key=?", dbArgs(kSession));
  auto paused = scheduledContextAction(Context::background(), q, kSession, "before", sink_);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().text(), "Queue paused; resume it to send waiting messages");
  exec("UPDATE chat_queue_state SET manual_paused=0 WHERE session_key=?", dbArgs(kSession));

  auto phase = scheduledContextAction(Context::background(), q, kSession, "during", sink_);
  ASSERT_FALSE(phase);
  EXPECT_EQ(phase.error().text(), "invalid context action phase");
  // Turns of other origins have nothing to do.
  EXPECT_TRUE(scheduledContextAction(Context::background(), "user-1", kSession, "before", sink_));

  // A compaction that holds the conversation makes the reset fail, and the failure is final.
  {
    // Held by another thread, as a running compaction would.
    std::promise<void> locked, release;
    std::thread holder([&] {
      auto lock = tryCompactionLock(kSession);
      locked.set_value();
      release.get_future().wait();
    });
    locked.get_future().wait();
    auto busy = scheduledContextAction(Context::background(), q, kSession, "before", sink_);
    release.set_value();
    // The join comes before the assertions, since a failed ASSERT would leave the block and
    // destroy a thread that is still joinable, which ends the process.
    holder.join();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().text(), "Session is already running");
  }
  EXPECT_EQ(events_.back().status, "failed");
  // The lock is free by now, yet the stored failure comes back with its first cause.
  auto again = scheduledContextAction(Context::background(), q, kSession, "before", sink_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "before context action failed: Session is already running; inspect schedule history before retrying");
}

TEST_F(ScheduledContextTest, AfterPhaseEndsSkippedWithoutAnswerAndRecoveryFailsRunningPhases) {
  const std::string q = queuedOccurrence(R"({"name":"n","every":"1h","prompt":"hello\n/compact confirm"})");
  EXPECT_TRUE(scheduledAfterActionConfigured(q));
  finishScheduledContextActions(q);  // not consumed yet: left pending
  EXPECT_EQ(scalar<std::string>("SELECT after_state FROM scheduled_context_actions WHERE queue_id=?", dbArgs(q)),
            "pending");
  exec("UPDATE chat_message_queue SET state='delivered' WHERE id=?", dbArgs(q));
  // The prompt was delivered but no successful answer was recorded, so the after phase closes as
  // skipped instead of staying pending.
  finishScheduledContextActions(q);
  auto receipts = scheduledContextReceipts(q);
  ASSERT_TRUE(receipts);
  EXPECT_EQ(receipts->at("after").state, "skipped");
  EXPECT_EQ(receipts->at("after").detail, "No successful final answer; action was not run");

  // Commands at both edges give this occurrence a before reset and an after compact around the
  // message hi.
  const std::string r = queuedOccurrence(R"({"name":"m","every":"1h","prompt":"/reset confirm\nhi\n/compact confirm"})");
  // This is the state a restart finds when it cuts into the before action.
  exec("UPDATE scheduled_context_actions SET before_state='running' WHERE queue_id=?", dbArgs(r));
  exec("UPDATE chat_message_queue SET state='delivered' WHERE id=?", dbArgs(r));
  ASSERT_TRUE(recoverScheduledContextActions());
  receipts = scheduledContextReceipts(r);
  ASSERT_TRUE(receipts);
  // Whether the cut action took effect is unknown, so it is marked failed and not repeated; the
  // after phase had not begun and is skipped.
  EXPECT_EQ(receipts->at("before").state, "failed");
  EXPECT_EQ(receipts->at("before").detail,
            "Interrupted during context maintenance; outcome may be unknown. Not replayed automatically.");
  EXPECT_EQ(receipts->at("after").state, "skipped");
  EXPECT_EQ(receipts->at("after").detail, "Agent restarted before after action; prompt was not replayed");
  // Id 2 is the second schedule created in this test; its history shows the same receipts as JSON.
  auto history = scheduleHistory(kSession, 2, 0);
  ASSERT_TRUE(history);
  EXPECT_EQ(toJSON(history->front())["context_actions"]["before"]["state"], "failed");
}

TEST_F(ScheduledContextTest, ResetOfAnEmptyConversationStillStartsAFreshContext) {
  exec("INSERT INTO settings (key, value) VALUES (?, 'old')", dbArgs("cli-session:codex-cli:" + kSession));
  // With no messages there is nothing to archive, but the generation still changes and the saved
  // CLI session entry is removed, so the old context is not carried on.
  ASSERT_TRUE(resetSessionContext(Context::background(), kSession));
  EXPECT_EQ(sessionContextGeneration(kSession).size(), 32u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key LIKE 'cli-session:%'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM test_archive"), 0);
}

}  // namespace
}  // namespace kelto::testing
