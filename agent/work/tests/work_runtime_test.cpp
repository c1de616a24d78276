// The turn side of saved work: budgets, evidence, yields, retry classification, the turn-end
// mapping, pause and clear, reactivation and start-up recovery.
#include "work/work_runtime.hpp"

#include <csignal>
#include <thread>

#include <gmock/gmock.h>

#include "base/process.hpp"
#include "base/shell_command.hpp"
#include "models/model_errors.hpp"
#include "turns/live_turn.hpp"
#include "turns/tool_rounds.hpp"
#include "turns/turn_outcome.hpp"
#include "work/work_dispatch.hpp"
#include "work/work_services.hpp"
#include "work/work_tools.hpp"
#include "work_fixture.hpp"

namespace kelto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Unlike the route tests, these run on the fixture's own database and not once for each back end.
// They call the runtime functions directly, so no model or agent loop is involved.
class WorkRuntimeTest : public WorkDBTest {
 protected:
  void TearDown() override {
    forgetLiveTurn("K");
    WorkDBTest::TearDown();
  }

  // An active plan whose checkpoint names the next action.
  void plan(std::string_view status = "active") {
    // The checkpoint is written by SQL after the start because yielding and recovery both demand a
    // next action. Tests about a missing checkpoint call work_start themselves instead of using
    // this helper.
    auto r = executeWorkTool(bg_, "K", "work_start", R"({"goal":"G","acceptance_criteria":"C"})");
    ASSERT_TRUE(r) << r.error().text();
    exec("UPDATE agent_work SET status=?, checkpoint='{\"next_action\":\"n\"}'", dbArgs(status));
  }

  // Status and reason joined by a bar, as in "paused|Stopped by the user". An empty reason leaves
  // the bar at the end, and at(0) throws when K has no plan.
  std::string state() { return rows("SELECT status || '|' || reason FROM agent_work WHERE session_key='K'").at(0); }

  // A registered turn of K that published the events, then the turn-end hook.
  void finishTurnWith(const std::vector<SSEEvent>& events) {
    // The order matters: the events must be published before the work hook reads the turn's
    // outcome. The hook is called by hand, so the turn then ends with its hooks off and the plan
    // is not handled twice.
    auto reg = registerTurn("K", RefuseRunning::kNo);
    ASSERT_TRUE(reg) << reg.error().text();
    for (const SSEEvent& ev : events) reg->turn->publish(ev);
    finishWorkTurn(*reg->turn);
    reg->turn->finishWithExecution(LiveTurn::RunHooks::kNo);
  }
};

TEST_F(WorkRuntimeTest, BudgetCarriesAcrossRuntimeTurnsOnly) {
  plan();
  ToolRoundBudget budget(10);
  budget.used = 4;
  budget.extensions = 2;
  budget.declined = true;
  ASSERT_TRUE(saveWorkBudget(bg_, "K", budget));
  // A new budget object stands for the next turn. With the last argument true it takes over the 4
  // used rounds, the 2 extensions and the refusal that were saved.
  ToolRoundBudget resumed(10);
  ASSERT_TRUE(beginWorkBudget(bg_, "K", resumed, true));
  EXPECT_EQ(resumed.used, 4);
  EXPECT_EQ(resumed.extensions, 2);
  EXPECT_TRUE(resumed.declined);
  // With false the count starts over. The 7 shows that old contents of the object are overwritten,
  // and the query below shows that the saved numbers are cleared as well.
  ToolRoundBudget fresh(10);
  fresh.used = 7;
  ASSERT_TRUE(beginWorkBudget(bg_, "K", fresh, false));
  EXPECT_EQ(fresh.used, 0);
  EXPECT_THAT(rows("SELECT rounds_used, extensions, budget_declined FROM agent_work"), ElementsAre("0|0|0"));
  // A conversation without a plan is not an error, so callers need not look for one first.
  ToolRoundBudget none(10);
  EXPECT_TRUE(beginWorkBudget(bg_, "nobody", none, true));
}

TEST_F(WorkRuntimeTest, EvidenceHoldsTheFinishedStepsNewestFirst) {
  plan();
  // The pending step lies between two finished ones, so it must be skipped and not just cut off at
  // an end. A failed step still counts as finished.
  const std::int64_t first = step("shell", "succeeded");
  step("file_write", "pending");
  const std::int64_t last = step("file_read", "failed");
  TurnEvidence evidence;
  ASSERT_TRUE(restoreWorkEvidence(bg_, "K", evidence));
  // The call ids are made from the step ids, so each restored result can be matched to its step.
  // With steps 1, 2 and 3 the list is saved-work-3, saved-work-1.
  EXPECT_THAT(evidence.callIDs, ElementsAre(fmt::format("saved-work-{}", last), fmt::format("saved-work-{}", first)));
  EXPECT_EQ(evidence.toolNames[fmt::format("saved-work-{}", first)], "shell");
  EXPECT_EQ(evidence.statuses[fmt::format("saved-work-{}", last)], "failed");
  EXPECT_EQ(evidence.results[fmt::format("saved-work-{}", first)], "ok");
  // A payload that does not open fails the restore.
  exec("UPDATE conversation_tool_steps SET payload='garbage' WHERE id=?", dbArgs(first));
  TurnEvidence broken;
  // One unreadable step fails the whole restore, so a turn does not go on with part of its
  // evidence unnoticed.
  EXPECT_FALSE(restoreWorkEvidence(bg_, "K", broken));
}

TEST_F(WorkRuntimeTest, YieldNeedsANextActionAndAFreeTurn) {
  const auto yield = [&](std::string_view mode, bool held = false) {
    auto st = prepareWorkYield(bg_, "K", mode, held);
    return st ? std::string("ok") : st.error().text();
  };
  // Started without the plan() helper, since that would save a next action and the first refusal
  // could not be reached.
  ASSERT_TRUE(executeWorkTool(bg_, "K", "work_start", R"({"goal":"G","acceptance_criteria":"C"})"));
  EXPECT_EQ(yield("continue"), "Save work_checkpoint with the next safe action before yielding");
  // The next action is present now, so only the blocker can refuse the yield.
  exec("UPDATE agent_work SET checkpoint='{\"next_action\":\"n\",\"blockers\":[\"key\"]}'");
  EXPECT_THAT(yield("continue"), StartsWith("Resolve checkpoint blockers"));
  exec("UPDATE agent_work SET checkpoint='{\"next_action\":\"n\"}'");
  // The checkpoint is in order again. The last argument says that the turn is held, and that alone
  // prevents an automatic continuation.
  EXPECT_EQ(yield("continue", true),
            "Cannot continue automatically while stopped or awaiting input/permission/budget approval");
  EXPECT_EQ(yield("later"), "mode must be children or continue");
  EXPECT_THAT(yield("children"), StartsWith("No active children or new undelivered results"));
  // The accepted yield comes last because it moves the plan to continuing. The same call was
  // refused above, so what changed the answer is the checkpoint and not the arguments.
  EXPECT_EQ(yield("continue"), "ok");
  EXPECT_EQ(state(), "continuing|context_rotation");
}

TEST_F(WorkRuntimeTest, RetriesOnlyTemporaryProviderFailures) {
  // Builds a stream error with a code and an optional retryable flag. No flag means that the
  // provider said nothing, which is not the same as false.
  const auto stream = [](std::string code, std::optional<bool> flag) {
    return openAIStreamErrorFrom({.message = "boom", .code = std::move(code), .retryable = flag});
  };
  const auto http = [](int status) {
    return modelHTTPErrorFrom({.provider = "OpenAI", .status = status, .requestID = "req-1"});
  };
  struct Case {
    std::string name;
    Error err;
    bool retried;
  };
  // An explicit flag beats the known codes both ways: quota_exceeded is retried when flagged true,
  // and upstream_timeout is not when flagged false. Without a flag the code decides, and an
  // unknown code with the text "boom" is not retried. For plain errors the status in the text
  // counts, so 503 is retried and 401 is not.
  const std::vector<Case> cases = {
      {"listed not retryable", stream("quota_exceeded", std::nullopt), false},
      {"flag wins", stream("quota_exceeded", true), true},
      {"listed retryable", stream("upstream_timeout", std::nullopt), true},
      {"flag false", stream("upstream_timeout", false), false},
      {"unlisted code, plain text", stream("weird", std::nullopt), false},
      {"HTTP 503", http(503), true},
      {"HTTP 401", http(401), false},
      {"status in text", Error("provider said: API error 503: busy"), true},
      {"refusal status in text", Error("HTTP status 401: denied"), false},
      {"timeout text", Error("read timeout after 30s"), true},
      {"cancelled", Error(errCanceled()), false},
      {"content filter", newModelContentFilteredError("m", "r"), false},
  };
  plan("running");
  for (const Case& c : cases) {
    // A scheduled retry changes the status and the count, so both are reset before each case.
    // Otherwise later cases would be refused for too many retries and not for their own error.
    exec("UPDATE agent_work SET status='running', retry_count=0");
    EXPECT_EQ(scheduleWorkRetry(bg_, "K", c.err), c.retried) << c.name;
  }

  exec("UPDATE agent_work SET status='running', retry_count=0, not_before=0");
  ASSERT_TRUE(scheduleWorkRetry(bg_, "K", http(503)));
  // The first wait ends 15 after the current work time and the second 30 after it, so the delay
  // doubles. Recovery is required because the failed turn may have left its work half done.
  EXPECT_THAT(rows("SELECT status, retry_count, not_before - ?, recovery_required, reason FROM agent_work",
                   dbArgs(workNow())),
              ElementsAre("retry_wait|1|15|1|Temporary provider failure; retry scheduled"));
  // Only the status is put back. The count stays at 1, which makes the next failure the second in
  // a row.
  exec("UPDATE agent_work SET status='running'");
  ASSERT_TRUE(scheduleWorkRetry(bg_, "K", http(503)));
  EXPECT_THAT(rows("SELECT retry_count, not_before - ? FROM agent_work", dbArgs(workNow())), ElementsAre("2|30"));
  exec("UPDATE agent_work SET status='running'");
  EXPECT_FALSE(scheduleWorkRetry(bg_, "K", http(503)));  // the third failure in a row

  // Never while a writing step's outcome is unknown, nor for a stopped plan.
  exec("UPDATE agent_work SET retry_count=0");
  // The count was just cleared, so the pending shell step is the only reason left to refuse.
  // Retrying could run its command a second time.
  step("shell", "pending");
  EXPECT_FALSE(scheduleWorkRetry(bg_, "K", http(503)));
}

TEST_F(WorkRuntimeTest, TurnEndMapsTheOutcomeOntoThePlan) {
  struct Case {
    std::string name;
    std::string before;
    std::vector<SSEEvent> events;
    std::string after;
  };
  // A plain final answer. What it does to the plan depends on the saved tasks: with one open the
  // plan needs input, with none open it is completed.
  const SSEEvent answer{.status = "answer", .type = "done", .content = "all done"};
  // Each case gives the status before the turn, the published events and the expected start of
  // "status|reason". An error wins even after a done event. A plan already paused by the user
  // stays paused although the turn ended with an answer.
  const std::vector<Case> cases = {
      {"open tasks", "running", {answer}, "needs_input|Plan is unfinished: 1 saved task(s) remain"},
      {"error after done",
       "running",
       {answer, SSEEvent{.type = "error", .content = "provider broke"}},
       "paused|provider broke"},
      {"no done at all", "running", {}, "paused|Turn ended without a verified completion"},
      {"narrower request while waiting",
       "waiting_children",
       {SSEEvent{.status = "completed", .completionScope = "current_request", .type = "done"}},
       "waiting_children|"},
      {"narrower request while active",
       "active",
       {SSEEvent{.status = "completed", .completionScope = "current_request", .type = "done"}},
       "paused|Current request answered; saved plan remains open"},
      {"continuing", "running", {SSEEvent{.status = "work_continuing", .type = "done"}}, "continuing|context_rotation"},
      {"stopped by the user first", "paused", {answer}, "paused|"},
  };
  plan();
  // The open task keeps the answer from completing the plan in the cases that follow.
  ASSERT_TRUE(create(R"({"subject":"step"})"));
  for (const Case& c : cases) {
    // The reason is emptied each time, so a reason left by the previous case cannot pass for this
    // one's.
    exec("UPDATE agent_work SET status=?, reason=''", dbArgs(c.before));
    ASSERT_NO_FATAL_FAILURE(finishTurnWith(c.events));
    EXPECT_THAT(state(), StartsWith(c.after)) << c.name;
  }
  // The same answer event as in the first case now completes the plan, so the open task alone made
  // the difference.
  exec("UPDATE agent_tasks SET status='completed'");
  exec("UPDATE agent_work SET status='running'");
  ASSERT_NO_FATAL_FAILURE(finishTurnWith({answer}));
  EXPECT_EQ(state(), "completed|");
}

TEST_F(WorkRuntimeTest, NoProgressCountsTurnEndsWithoutTaskChanges) {
  plan();
  ASSERT_TRUE(create(R"({"subject":"step"})"));
  const SSEEvent continuing{.status = "work_continuing", .type = "done"};
  // Both versions start out equal, so the first turn already counts as one without progress.
  exec("UPDATE agent_work SET start_version=progress_version");
  for (int i = 0; i < 3; ++i) {
    // Each turn end moves the plan to continuing, so it is set to running again as if the next
    // turn had begun. Three rounds without a task change bring the count to 1, 2 and 3.
    exec("UPDATE agent_work SET status='running'");
    ASSERT_NO_FATAL_FAILURE(finishTurnWith({continuing}));
  }
  EXPECT_THAT(rows("SELECT no_progress FROM agent_work"), ElementsAre("3"));
  // A completed milestone counts as progress even though the task itself is still open. The next
  // turn end therefore sets the count from 3 back to 0.
  auto done = update(R"({"id":1,"milestones":[{"id":"m1","title":"first","status":"completed","result":"checked"}]})");
  ASSERT_TRUE(done) << done.error().text();
  exec("UPDATE agent_work SET status='running'");
  ASSERT_NO_FATAL_FAILURE(finishTurnWith({continuing}));
  EXPECT_THAT(rows("SELECT no_progress FROM agent_work"), ElementsAre("0"));
}

TEST_F(WorkRuntimeTest, AReplacedTurnLeavesThePlanToItsSuccessor) {
  plan("running");
  auto old = registerTurn("K", RefuseRunning::kNo);
  ASSERT_TRUE(old);
  // This outcome would turn a running plan into continuing|context_rotation if the old turn still
  // had a say.
  old->turn->publish({.status = "work_continuing", .type = "done"});
  auto newer = registerTurn("K", RefuseRunning::kNo);
  ASSERT_TRUE(newer);
  // The second registration has taken over K, so the old turn's end must not touch the plan that
  // the newer turn is working on.
  finishWorkTurn(*old->turn);
  EXPECT_EQ(state(), "running|");
  // Both turns end with their hooks off, so nothing runs on the plan after the check.
  newer->turn->finishWithExecution(LiveTurn::RunHooks::kNo);
  old->turn->finishWithExecution(LiveTurn::RunHooks::kNo);
}

TEST_F(WorkRuntimeTest, PauseClearAndReactivation) {
  plan();
  step("shell", "succeeded");
  ASSERT_TRUE(pauseWork("K", "Stopped by the user"));
  EXPECT_EQ(state(), "paused|Stopped by the user");
  // Stands for a plan that stalled and was refused more budget. The progress version of 4 is there
  // to be copied.
  exec("UPDATE agent_work SET no_progress=3, budget_declined=1, progress_version=4");
  resumeWorkFromUser("K");
  // The resume clears the counters and takes 4 as the new start version, so earlier progress is
  // not credited to the next turn. Recovery is required, so the saved state is looked over first.
  EXPECT_THAT(rows("SELECT status, no_progress, budget_declined, start_version, recovery_required FROM agent_work"),
              ElementsAre("active|0|0|4|1"));
  resumeWorkFromUser("K");  // an active plan is left as it is
  EXPECT_EQ(state(), "active|");

  ASSERT_TRUE(create(R"({"subject":"step"})"));
  // Clearing removes the plan with its tasks and execution records. The query joins the three
  // counts into one string, so "000" means that all three tables are empty.
  ASSERT_TRUE(clearWork("K"));
  EXPECT_THAT(rows("SELECT (SELECT COUNT(*) FROM agent_work) || (SELECT COUNT(*) FROM agent_tasks) || "
                   "(SELECT COUNT(*) FROM agent_work_execution)"),
              ElementsAre("000"));
}

TEST_F(WorkRuntimeTest, RecoveryNeverReplaysAnUnknownOutcome) {
  // Each conversation gets a plan in a different state, so a single recovery run covers them all.
  const auto planFor = [&](const std::string& key, std::string_view status, std::string_view checkpoint) {
    ASSERT_TRUE(executeWorkTool(bg_, key, "work_start", R"({"goal":"G","acceptance_criteria":"C"})"));
    exec("UPDATE agent_work SET status=?, checkpoint=? WHERE session_key=?", dbArgs(status, checkpoint, key));
  };
  planFor("K", "running", R"({"next_action":"n"})");
  const std::int64_t pending = step("shell", "pending");
  planFor("c", "continuing", R"({"next_action":"n"})");
  planFor("w", "waiting_children", R"({"next_action":"n"})");
  planFor("b", "retry_wait", R"({"next_action":"n","blockers":["key"]})");
  planFor("e", "active", "{}");
  ASSERT_TRUE(recoverDurableWork());
  // K has a step with an unknown outcome and is paused instead of resumed. Plan c has a next
  // action and no blocker, so it recovers. Plan w still waits for its children and is left alone.
  // A blocker pauses b, and the missing next action pauses e.
  EXPECT_THAT(rows("SELECT session_key, status, reason, recovery_required FROM agent_work ORDER BY id"),
              ElementsAre(fmt::format("K|paused|Unknown outcome for execution IDs [{}]. Inspect their effects before "
                                      "resuming; they will not be replayed automatically|0",
                                      pending),
                          "c|recovering|Restart: reconcile saved progress and execution history before further "
                          "actions|1",
                          "w|waiting_children||0",
                          "b|paused|Saved work requires input or budget approval before continuing|0",
                          "e|paused|Restart without a saved next action. Review the task board and history, then "
                          "resume explicitly|0"));
  // Before a planned restart the recovering plan c is marked restart_pending, while w keeps
  // waiting for its children.
  prepareWorkRestart();
  EXPECT_THAT(rows("SELECT status FROM agent_work WHERE session_key IN ('c','w') ORDER BY id"),
              ElementsAre("restart_pending", "waiting_children"));
}

TEST_F(WorkRuntimeTest, RecoveryEndsTheCommandAPendingStepLeftRunning) {
  plan("running");
  // Three commands in groups of their own, recorded as a crash would leave them.
  auto sleeper = [] {
    // The sleep is far longer than the test, so a process that has ended was killed and did not
    // simply finish.
    ProcessOptions o;
    o.argv = {"sleep", "600"};
    auto p = Process::spawn(o);
    EXPECT_TRUE(p) << p.error().text();
    return std::move(*p);
  };
  Process pending = sleeper(), finished = sleeper(), reused = sleeper();
  // The three records differ in one point each. The first has a pending step and the right process
  // identity, so it is to be killed. The second has the pid of a live process but a different
  // identity, as when a number is used again. The third matches, but its step is finished.
  const std::int64_t pendingStep = step("shell", "pending");
  recordWorkStepProcess(sessionCtx("K", pendingStep), pending.pid(), processIdentity(pending.pid()));
  const std::int64_t reusedStep = step("shell", "pending");
  recordWorkStepProcess(sessionCtx("K", reusedStep), reused.pid(), "another process");
  const std::int64_t finishedStep = step("shell", "pending");
  recordWorkStepProcess(sessionCtx("K", finishedStep), finished.pid(), processIdentity(finished.pid()));
  ASSERT_TRUE(finishExecutionStep(bg_, finishedStep, "shell", "{}", "succeeded", "ok"));
  // Had this call been recorded, the right identity would make the second process a target, and
  // the check on it below would fail.
  recordWorkStepProcess(sessionCtx("K"), reused.pid(), processIdentity(reused.pid()));  // no step: nothing

  ASSERT_TRUE(recoverDurableWork());
  // The time limit turns a command that was not killed into a failed test instead of a long wait.
  const CancelableContext limit = withTimeout(Context::background(), std::chrono::seconds(20));
  auto ended = pending.wait(limit.ctx);
  ASSERT_TRUE(ended) << ended.error().text();
  // The signal shows that recovery ended the command by force.
  EXPECT_EQ(ended->signal, SIGKILL);
  // An empty poll means that the process is still running, so recovery spared both the finished
  // step's command and the one whose identity did not match.
  EXPECT_FALSE(finished.poll());
  EXPECT_FALSE(reused.poll());
  EXPECT_THAT(rows("SELECT status FROM agent_work"), ElementsAre("paused"));
  // The recorded group is cleared on all the steps, so a later recovery does not aim at a number
  // that may belong to another process by then.
  EXPECT_THAT(rows("SELECT COUNT(*) FROM agent_work_execution WHERE process_group<>0"), ElementsAre("0"));
}

TEST_F(WorkRuntimeTest, AStopRacingTheStartHookAlwaysWins) {
  plan("continuing");
  // The due plan is a copy made while the status was continuing. The start hook has to compare it
  // with the stored row, because the pause may have come in between.
  const DuePlan due{.id = planID(), .session = "K", .status = "continuing"};
  // The two threads may run in either order, so many rounds are needed to meet both. The status is
  // put back to continuing each time, or later rounds would begin already paused.
  for (int i = 0; i < 200; ++i) {
    exec("UPDATE agent_work SET status='continuing'");
    std::thread starter([&] { (void)prepareDurableWorkStart(due); });
    ASSERT_TRUE(pauseWork("K", "Stopped by the user"));
    // The state is read only after the start hook has finished, so a late write by it would be
    // seen.
    starter.join();
    // Whichever ran first, the pause is the last word: a start after it finds the status changed.
    ASSERT_EQ(state(), "paused|Stopped by the user") << "round " << i;
  }
}

}  // namespace
}  // namespace kelto::testing
