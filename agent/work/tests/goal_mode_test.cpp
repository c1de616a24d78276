// Goal mode: the supervisor's answer, start and stop, the commit of a decision (a user's pause
// stands), recovery of cut decisions and the view's masking.
#include <gmock/gmock.h>

#include "base/json.hpp"
#include "core/db/database.hpp"
#include "turns/live_turn.hpp"
#include "turns/message_queue.hpp"
#include "turns/turn_schema.hpp"
#include "work/goal_mode.hpp"
#include "work_fixture.hpp"

namespace kelto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Follows goal mode from the supervisor's raw answer to the stored goal. The first test calls
// parseGoalDecision alone; the others use a database fixture that starts a goal for conversation K
// while a turn is held, releases that turn and claims a decision. The claimed GoalMode is a copy
// that goes to commitGoalDecision or runGoalDecision, and the result is read back from goal_modes
// and chat_message_queue. The order start, claim, commit matters, since a commit takes effect only
// for the current claim.
TEST(GoalDecisionAnswer, IsReadFromTheFirstObjectAndBounded) {
  struct Case {
    std::string_view answer;
    std::string_view want;  // action|message|wait|reason, or the error
  };
  // The case table holds string_views, so the built strings are named locals that outlive the
  // loop. A reason of 400 characters comes back as its first 300 plus an ellipsis.
  const std::string longReason = std::string(400, 'r');
  const std::string cut = std::string(300, 'r') + "…";
  const std::string withLong = R"({"action":"stop","reason":")" + longReason + "\"}";
  const std::string cutWant = "stop||0|" + cut;
  // Text around the object is ignored, keys match in any letter case, and action and message are
  // trimmed. Braces inside a string do not end the object, as {x} shows. Wait minutes are held to
  // 1 through 120, so 1000 gives 120 and 0 gives 1.
  for (const Case& c : std::initializer_list<Case>{
           {R"(ok {"action":"wait","wait_minutes":1000} ok)", "wait||120|"},
           {R"({"action":"wait","wait_minutes":0,"reason":"job"})", "wait||1|job"},
           {"Here: {\"ACTION\":\" Reply \",\"Message\":\" go on {x} \",\"reason\":\"r\"} done", "reply|go on {x}|0|r"},
           {withLong, cutWant},
           {R"({"action":"reply","message":"  "})", "reply without a message"},
           {R"({"action":"dance"})", "unknown action \"dance\""},
           {"no decision", "no JSON object in the supervisor's answer"},
           {R"({"action":"wait")", "unterminated JSON object in the supervisor's answer"},
       }) {
    auto d = parseGoalDecision(c.answer);
    const std::string got =
        d ? fmt::format("{}|{}|{}|{}", d->action, d->message, d->waitMinutes, d->reason) : d.error().text();
    EXPECT_EQ(got, c.want) << c.answer;
  }
}

// Sets up the queue, session template and goal tables, and can hold one live turn of K.
class GoalModeTest : public WorkDBTest {
 protected:
  void SetUp() override {
    WorkDBTest::SetUp();
    // A skip in the base setup does not leave this method by itself, and the steps below need the
    // database.
    if (IsSkipped()) return;
    for (auto step : {ensureMessageQueue, ensureSessionTemplates, ensureGoalModes}) {
      auto st = step(*agentDB());
      ASSERT_TRUE(st) << st.error().text();
    }
  }
  void TearDown() override {
    // Decisions still in progress must end first, because the base teardown follows.
    EXPECT_TRUE(waitGoalDecisionsIdle(std::chrono::seconds(10)));
    busy_.reset();
    forgetLiveTurn("K");
    WorkDBTest::TearDown();
  }

  // A running turn of K, so a start leaves the first decision to that turn's end.
  void holdTurn() {
    auto reg = registerTurn("K", RefuseRunning::kNo);
    ASSERT_TRUE(reg) << reg.error().text();
    busy_ = reg->turn;
  }
  // Ends the held turn without its run hooks, which leaves the decision for the test to claim.
  void releaseTurn() {
    if (busy_) busy_->finishWithExecution(LiveTurn::RunHooks::kNo);
    busy_.reset();
    forgetLiveTurn("K");
  }
  // A goal of K claimed for a decision, the conversation idle.
  GoalMode claimed(std::int64_t maxSteps = 0) {
    holdTurn();
    auto st = startGoalMode("K", "G", "m", maxSteps);
    EXPECT_TRUE(st) << st.error().text();
    releaseTurn();
    auto mode = claimGoalDecision("K");
    EXPECT_TRUE(mode);
    return mode.value_or(GoalMode{});
  }
  std::string goal() {
    // Packs the row as status|steps|last_action|last_reason. With no row for K, at(0) throws.
    return rows("SELECT status||'|'||steps||'|'||last_action||'|'||last_reason FROM goal_modes WHERE "
                "session_key='K'")
        .at(0);
  }
  std::vector<std::string> queued() {
    // Ids are cut to five characters because a committed reply has the prefix goal- and a tail the
    // test does not know. Sorting by body makes the order fixed.
    return rows("SELECT substr(id,1,5)||'|'||mode||'|'||COALESCE(origin,'')||'|'||body FROM chat_message_queue WHERE "
                "session_key='K' ORDER BY body");
  }

  std::shared_ptr<LiveTurn> busy_;
};

// Tests on this class run once per database backend.
class GoalModeBackendTest : public OnEachDBBackend<GoalModeTest> {};

TEST_P(GoalModeBackendTest, ARestartDropsTheOldGoalsRepliesOnly) {
  ASSERT_NO_FATAL_FAILURE(holdTurn());
  EXPECT_EQ(startGoalMode("K", "  ", "", 0).error().text(), "Write the goal first");
  // The goal is trimmed, and a step limit of 500 is lowered to 200.
  ASSERT_TRUE(startGoalMode("K", "  G  ", "m", 500));
  EXPECT_THAT(rows("SELECT goal||'|'||model||'|'||max_steps||'|'||status FROM goal_modes"),
              ElementsAre("G|m|200|active"));
  EXPECT_THAT(logsContaining("[goal] session=K started"), ElementsAre(HasSubstr("model=m max_steps=200")));
  // Waiting messages are told apart by origin: the restart below deletes the one from goal and
  // keeps the one from webui.
  ASSERT_TRUE(enqueueMessage("K", "goal-1", "old reply", {}, "next", "goal"));
  ASSERT_TRUE(enqueueMessage("K", "u-1", "user text", {}, "next", "webui"));
  ASSERT_TRUE(startGoalMode("K", "H", "m", 3));
  EXPECT_THAT(queued(), ElementsAre("u-1|next|webui|user text"));

  ASSERT_TRUE(enqueueMessage("K", "goal-2", "reply", {}, "next", "goal"));
  ASSERT_TRUE(stopGoalMode("K", "Stopped by the user"));
  EXPECT_EQ(goal(), "stopped|0|stop|Stopped by the user");
  EXPECT_THAT(queued(), ElementsAre("u-1|next|webui|user text"));
  EXPECT_FALSE(goalModeActive("K"));
  EXPECT_EQ(goalModePrompt("K"), "");
}

TEST_P(GoalModeBackendTest, ReplyWaitsBehindTheUsersPause) {
  GoalMode mode = claimed();
  ASSERT_EQ(mode.status, "deciding");
  // Both pause flags are set, and the commit has to queue its reply without clearing either.
  exec("INSERT INTO chat_queue_state(session_key,paused,manual_paused,reason) VALUES('K',1,1,'paused by user')");
  ASSERT_TRUE(commitGoalDecision("answer", {.action = "reply", .message = "next step", .reason = "r"}, mode));
  EXPECT_THAT(queued(), ElementsAre("goal-|next|goal|next step"));
  EXPECT_THAT(rows("SELECT paused||'|'||manual_paused FROM chat_queue_state WHERE session_key='K'"),
              ElementsAre("1|1"));
  EXPECT_EQ(goal(), "active|1|reply|r");
  EXPECT_THAT(rows("SELECT last_message FROM goal_modes"), ElementsAre("next step"));

  // With the queue open and the conversation idle the reply steers.
  exec("DELETE FROM chat_queue_state");
  exec("DELETE FROM chat_message_queue");
  // A reply puts the goal back to active, so it can be claimed for a second decision.
  mode = claimGoalDecision("K").value_or(GoalMode{});
  ASSERT_TRUE(commitGoalDecision("answer", {.action = "reply", .message = "more", .reason = "r"}, mode));
  EXPECT_THAT(queued(), ElementsAre("goal-|steer|goal|more"));
}

KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(GoalModeBackendTest);

TEST_F(GoalModeTest, WaitsAndStopsAreCommittedOnlyForTheCurrentDecision) {
  GoalMode mode = claimed();
  const std::int64_t now = workNow();
  // 120 minutes put wait_until 7200 seconds after the commit. A wait leaves the step count at 0,
  // whereas a reply raises it.
  ASSERT_TRUE(commitGoalDecision("answer", {.action = "wait", .waitMinutes = 120, .reason = "job"}, mode));
  EXPECT_EQ(goal(), "waiting|0|wait|job");
  EXPECT_THAT(rows("SELECT wait_until FROM goal_modes"), ElementsAre(std::to_string(now + 7200)));
  EXPECT_THAT(logsContaining("[goal] session=K wait"), ElementsAre(HasSubstr("[goal] session=K wait (job)")));

  // A decision overtaken by a newer claim changes nothing.
  GoalMode newer = claimGoalDecision("K").value_or(GoalMode{});
  ASSERT_NE(newer.decisionID, mode.decisionID);
  // The commit of the older claim still reports success, so the unchanged row is what shows that
  // it was ignored.
  ASSERT_TRUE(commitGoalDecision("answer", {.action = "stop", .reason = "late"}, mode));
  EXPECT_EQ(goal(), "deciding|0|wait|job");
  ASSERT_TRUE(commitGoalDecision("answer", {.action = "stop", .reason = "done"}, newer));
  EXPECT_EQ(goal(), "stopped|0|stop|done");
  const auto log = parseJSON(rows("SELECT log FROM goal_modes").at(0));
  ASSERT_TRUE(log && log->is_array());
  // The log holds the wait and the final stop; the late decision left no entry.
  EXPECT_EQ(log->size(), 2U);
}

TEST_F(GoalModeTest, StepLimitStopsWithoutAskingTheSupervisor) {
  GoalMode mode = claimed(3);
  exec("UPDATE goal_modes SET steps=3");
  // The row and the claimed copy both stand at 3 steps, which equals the limit, so the decision
  // ends in a stop.
  mode.steps = 3;
  runGoalDecision("answer", "", mode);
  EXPECT_EQ(goal(), "stopped|3|stop|Step limit reached (3)");
}

TEST_F(GoalModeTest, RestartRetakesCutDecisionsAndDropsRepliesOfStoppedGoals) {
  GoalMode mode = claimed();
  ASSERT_TRUE(enqueueMessage("K", "goal-9", "reply", {}, "next", "goal"));
  ASSERT_TRUE(recoverGoalModeRows());
  // A cut decision goes from deciding to waiting with wait_until at the present time, which makes
  // it due at once.
  EXPECT_THAT(rows("SELECT status||'|'||wait_until FROM goal_modes"),
              ElementsAre(fmt::format("waiting|{}", workNow())));
  EXPECT_THAT(queued(), ElementsAre("goal-|next|goal|reply"));  // the goal still stands

  // Writing the status directly leaves goal-9 in the queue, so ensureGoalModes has to clear both
  // replies.
  exec("UPDATE goal_modes SET status='stopped'");
  ASSERT_TRUE(enqueueMessage("K", "goal-10", "stale", {}, "next", "goal"));
  ASSERT_TRUE(ensureGoalModes(*agentDB()));
  EXPECT_THAT(queued(), IsEmpty());
  (void)mode;
}

TEST_F(GoalModeTest, ViewMasksSecretsInEveryText) {
  GoalMode mode = claimed();
  const std::string token = "sk-proj-abcdefghijkl";
  ASSERT_TRUE(commitGoalDecision("answer", {.action = "reply", .message = "use " + token, .reason = "key " + token},
                                 mode));
  // The goal is written straight to the table, so its masking has to come from goalModeUI and not
  // from startGoalMode.
  exec("UPDATE goal_modes SET goal=?", dbArgs("reach " + token));
  auto view = goalModeUI("K");
  ASSERT_TRUE(view);
  const std::string text = view->dump();
  EXPECT_THAT(text, ::testing::Not(HasSubstr(token)));
  EXPECT_EQ((*view)["last_message"], "use [TOKEN REDACTED]");
  EXPECT_EQ((*view)["log"][0]["reason"], "key [TOKEN REDACTED]");
  EXPECT_EQ((*view)["goal"], "reach [TOKEN REDACTED]");
  EXPECT_FALSE(goalModeUI("L"));
}

}  // namespace
}  // namespace kelto::testing
