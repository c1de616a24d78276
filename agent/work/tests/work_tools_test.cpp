// The work tools: checkpoint shapes, work_start and the close of a previous plan, checkpoint
// evidence and acknowledgements, compact_and_resume's refusals and the todo mapping.
#include <gmock/gmock.h>

#include "base/json.hpp"
#include "projects/project_store.hpp"
#include "session/session_prefs.hpp"
#include "work/work_tools.hpp"
#include "work_fixture.hpp"

namespace kelto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the work tools against a test database and pins both the text they answer and the rows they
// leave. The checkpoint parser is tested on its own first, with no database. The fixture tests
// then call the tools as a conversation would, mostly as "K". Most of them go through the refusals
// first, check that the plan row is unchanged, and only then make the call that succeeds. Rows
// come back as columns joined by "|", so an empty column shows as two bars side by side.
constexpr std::string_view kHint =
    ". Use {\"checkpoint\":{\"verified\":[],\"remaining\":[],\"next_action\":\"Exact next safe action\","
    "\"blockers\":[],\"artifacts\":[],\"execution_ids\":[]}}. Copy only successful execution_id values from this "
    "conversation's tool results or execution_history; never guess IDs.";

// One table covers both outcomes. The accepted rows show how loose the shape may be: wrapped or
// bare fields, the object or a list sent as a JSON string, a list holding exactly one checkpoint,
// and keys in other letter case. Every row with a refusal text must match the whole message,
// including the usage hint at its end.
TEST(WorkCheckpointInput, AcceptsTheShapesModelsSendAndRefusesTheRest) {
  struct Case {
    std::string input;
    std::string refusal;  // "" when accepted with next_action "n"
  };
  // The last row has 30 bytes before the x's and 3 after them, so the input is 128,033 bytes and
  // passes the limit by 33.
  const std::vector<Case> cases = {
      {R"({"checkpoint":{"next_action":"n"}})", ""},
      {R"({"next_action":"n","verified":["a"]})", ""},
      {R"({"checkpoint":"{\"next_action\":\"n\"}"})", ""},
      {R"({"checkpoint":[{"next_action":"n"}]})", ""},
      {R"({"checkpoint":{"next_action":"n"},"through_event_id":0})", ""},
      {R"({"checkpoint":{"next_action":"n","verified":"[\"a\"]"}})", ""},
      {R"({"Checkpoint":{"Next_Action":"n"}})", ""},
      {"null", "provide one argument object"},
      {"[1]", "provide one argument object"},
      {R"({"checkpoint":[{"next_action":"n"},{"next_action":"m"}]})",
       "provide one checkpoint, not a list of checkpoints"},
      {R"({"checkpoint":{"next_action":"n"},"goal":"x"})",
       "do not mix nested checkpoint and top-level checkpoint fields"},
      {R"({"checkpoint":{"next_action":"n","verified":"a"}})", "verified must be an array"},
      {R"({"checkpoint":{"next_action":"n","extra":1}})", "json: unknown field \"extra\""},
      {R"({"checkpoint":{}})", "checkpoint must be a nonempty object"},
      {R"({"checkpoint":{"next_action":5}})", ""},  // wrong type: refused, text from the reader
      {std::string(R"({"checkpoint":{"next_action":")") + std::string(128000, 'x') + "\"}}",
       "input exceeds 128,000 bytes"},
  };
  for (const Case& c : cases) {
    auto parsed = parseWorkCheckpointInput(c.input);
    // The row is picked out by its input because its empty refusal would otherwise count as
    // "accepted" further down. This test therefore has to stay ahead of the empty check, and the
    // literal here has to match the one in the table.
    if (c.input == R"({"checkpoint":{"next_action":5}})") {
      ASSERT_FALSE(parsed) << c.input;
      EXPECT_THAT(parsed.error().text(), StartsWith("Invalid checkpoint: "));
      continue;
    }
    if (c.refusal.empty()) {
      ASSERT_TRUE(parsed) << c.input << ": " << parsed.error().text();
      EXPECT_EQ(parsed->checkpoint.next, "n") << c.input;
    } else {
      ASSERT_FALSE(parsed) << c.input;
      EXPECT_EQ(parsed.error().text(), "Invalid checkpoint: " + c.refusal + std::string(kHint)) << c.input;
    }
  }
  // No next_action is given and parsing still succeeds: the parser refuses an empty checkpoint
  // object but not a missing next_action. The blank one is turned down later, by
  // prepareCompactAndResume.
  auto through = parseWorkCheckpointInput(R"({"through_event_id":7,"checkpoint":{"verified":"[\"a\"]"}})");
  ASSERT_TRUE(through);
  EXPECT_EQ(through->through, 7);
  EXPECT_EQ(through->checkpoint.verified, (std::vector<std::string>{"a"}));
}

class WorkToolsTest : public WorkDBTest {
 protected:
  // The base set-up comes first because both steps need the database that agentDB() returns. The
  // tests below write to tool_round_requests directly, so its table has to exist by then.
  void SetUp() override {
    WorkDBTest::SetUp();
    for (auto step : {ensureToolRoundRequests, ensureSessionTemplates}) {
      auto st = step(*agentDB());
      ASSERT_TRUE(st) << st.error().text();
    }
  }
  Result<std::string> tool(std::string_view name, std::string_view input, const std::string& session = "K") {
    return executeWorkTool(bg_, session, name, input);
  }
  // Success becomes "ok", so a call that should have been refused fails the comparison with a
  // readable value instead of reading an error that is not there.
  std::string refusal(const Result<std::string>& r) { return r ? std::string("ok") : r.error().text(); }
  // A failed ASSERT in here returns from this helper only; the calling test carries on and shows
  // further failures.
  void start(const std::string& session = "K") {
    auto r = tool("work_start", R"({"goal":"G","requirements":"R","acceptance_criteria":"C"})", session);
    ASSERT_TRUE(r) << r.error().text();
  }
};

TEST_F(WorkToolsTest, StatusAndStartAnswerTheSnapshot) {
  EXPECT_EQ(*tool("work_status", "{}"), "No saved work in this conversation.");
  EXPECT_EQ(refusal(tool("work_status", "{}", "")), "Durable work requires a conversation");
  EXPECT_EQ(refusal(tool("work_other", "{}")), "Unknown work tool");
  // The goal alone is exactly 24,000 bytes; the one-byte criteria takes the texts to 24,001.
  const std::string tooLong = std::string(R"({"goal":")") + std::string(24000, 'g') + R"(","acceptance_criteria":"c"})";
  // Spaces or a newline alone count as a missing text. Requirements are left out of these inputs,
  // but that is not what gets them refused: the start further down omits them too and succeeds.
  for (const std::string& bad : {std::string(R"({"goal":"  ","acceptance_criteria":"c"})"),
                                 std::string(R"({"goal":"g","acceptance_criteria":"\n"})"), tooLong}) {
    EXPECT_EQ(refusal(tool("work_start", bad)), "Provide goal, requirements and criteria up to 24,000 bytes");
  }
  EXPECT_EQ(planID(), 0);

  auto started = tool("work_start", R"({"goal":"G","acceptance_criteria":"C"})");
  ASSERT_TRUE(started) << started.error().text();
  auto snap = parseJSON(*started);
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["goal"], "G");
  EXPECT_EQ((*snap)["status"], "active");

  // A paused plan is reactivated with a fresh progress baseline.
  exec("UPDATE agent_work SET status='paused', reason='x', no_progress=2, progress_version=5");
  start();
  // The reason is cleared, no_progress goes from 2 to 0, and start_version takes the 5 held in
  // progress_version, so later progress is measured from this restart.
  EXPECT_THAT(rows("SELECT status, reason, no_progress, start_version FROM agent_work"), ElementsAre("active||0|5"));

  // A plan whose stored checkpoint does not decode answers the decoder's error.
  exec("UPDATE agent_work SET checkpoint='{bad'");
  EXPECT_NE(refusal(tool("work_status", "{}")), "ok");
}

TEST_F(WorkToolsTest, NewPlanClosesOnlyAFinishedPlan) {
  const std::string next = R"({"goal":"H","acceptance_criteria":"D","new_plan":true,"previous_result":"done"})";
  // Without an open plan there is nothing to close.
  ASSERT_TRUE(tool("work_start", R"({"goal":"G","acceptance_criteria":"C","new_plan":true})"));
  ASSERT_TRUE(create(R"({"subject":"open step"})"));
  // The call carries a previous_result, so the open task is the only thing left to refuse it.
  EXPECT_THAT(refusal(tool("work_start", next)),
              StartsWith("Cannot start a new plan until the previous plan is finished: 1 saved task(s) remain"));
  // The task is still open here, yet the answer is about previous_result, so that check comes
  // before the count of open tasks.
  EXPECT_EQ(refusal(tool("work_start", R"({"goal":"H","acceptance_criteria":"D","new_plan":true})")),
            "Starting a new plan requires previous_result describing the verified outcome of the previous plan");
  exec("UPDATE agent_tasks SET status='completed'");
  // With the task completed, this pending request is the one remaining obstacle; changing it to
  // approved below is enough to let the same call through.
  exec("INSERT INTO tool_round_requests(id, session_key, message_id, used, round_limit, extension, reason, status, "
       "created_at) VALUES('r1', 'K', 1, 0, 10, 1, 'r', 'pending', '')");
  EXPECT_EQ(refusal(tool("work_start", next)),
            "Resolve pending approval or finish the owning process before starting a new plan");
  EXPECT_THAT(rows("SELECT goal, status FROM agent_work"), ElementsAre("G|active"));  // rolled back
  exec("UPDATE tool_round_requests SET status='approved'");
  ASSERT_TRUE(tool("work_start", next));
  // The old plan keeps its row and takes previous_result as its reason; the new plan gets a row of
  // its own with an empty reason.
  EXPECT_THAT(rows("SELECT goal, status, reason FROM agent_work ORDER BY id"),
              ElementsAre("G|completed|done", "H|active|"));
}

TEST_F(WorkToolsTest, CheckpointCitesOnlyThisConversationsSucceededSteps) {
  start();
  start("other");
  const std::int64_t ok = step("shell", "succeeded");
  const std::int64_t pending = step("file_write", "pending");
  // This step succeeded, so only its conversation can make it unfit as evidence for "K".
  const std::int64_t foreign = step("shell", "succeeded", "other");
  // Doubled braces come out as single ones: cite(7, 3) sends
  // {"checkpoint":{"next_action":"n","execution_ids":[7]},"through_event_id":3}. The default of 0
  // acknowledges no event.
  const auto cite = [&](std::int64_t id, std::int64_t through = 0) {
    return tool("work_checkpoint", fmt::format(R"({{"checkpoint":{{"next_action":"n","execution_ids":[{}]}},)"
                                               R"("through_event_id":{}}})",
                                               id, through));
  };
  for (std::int64_t bad : {pending, foreign}) {
    EXPECT_THAT(refusal(cite(bad)), StartsWith(fmt::format("Execution #{} is not successful evidence", bad)));
  }
  exec("INSERT INTO agent_work_events(work_id, kind) VALUES(?, 'completed')", dbArgs(planID()));
  // The event was inserted just above for this plan, so the largest id in the whole table is also
  // the plan's newest.
  const std::int64_t newest = std::stoll(rows("SELECT MAX(id) FROM agent_work_events").at(0));
  // The execution id is valid in both calls, which leaves the acknowledgement as the cause. It may
  // not be negative or lie beyond the newest event.
  EXPECT_EQ(refusal(cite(ok, -1)), "Invalid inbox acknowledgement");
  EXPECT_EQ(refusal(cite(ok, newest + 1)), "Invalid inbox acknowledgement");
  // Still 0 after four refusals: neither bad evidence nor a bad acknowledgement saves part of a
  // checkpoint. The filter is needed because "other" has a plan row as well.
  EXPECT_THAT(rows("SELECT checkpoint_at FROM agent_work WHERE session_key='K'"), ElementsAre("0"));

  ASSERT_TRUE(cite(ok, newest));
  EXPECT_THAT(rows("SELECT json_extract(checkpoint, '$.next_action'), event_cursor, recovery_required FROM "
                   "agent_work WHERE session_key='K'"),
              ElementsAre(fmt::format("n|{}|0", newest)));
  // A succeeded step archived with the conversation's compaction still counts.
  exec("INSERT INTO conversation_tool_steps_deleted(id, message_id, session_key, tool_name, status, payload, created_at) "
       "VALUES(99999, 1, 'K', 'shell', 'succeeded', '', datetime('now'))");
  // The id exists only in the table of deleted steps. Acknowledging the same newest event a second
  // time is accepted too.
  EXPECT_TRUE(cite(99999, newest));
}

TEST_F(WorkToolsTest, CompactAndResumeRefusesBeforeSavingAnything) {
  const Context ctx = sessionCtx();
  const std::string input = R"({"checkpoint":{"next_action":"n","verified":[],"remaining":[],"blockers":[],)"
                            R"("artifacts":[],"execution_ids":[]}})";
  auto refusalOf = [](const Status& st) { return st ? std::string("ok") : st.error().text(); };
  EXPECT_EQ(refusalOf(prepareCompactAndResume(ctx, R"({"checkpoint":{"next_action":" "}})", false)),
            "Provide one checkpoint object with the exact next_action for unfinished work");
  EXPECT_THAT(refusalOf(prepareCompactAndResume(ctx, R"({"checkpoint":{"next_action":"n"},"x":1})", false)),
              HasSubstr("unknown field"));
  // The input is valid and is the one that succeeds at the end; what it lacks here is a saved
  // plan.
  EXPECT_THAT(refusalOf(prepareCompactAndResume(ctx, input, false)), StartsWith("First call work_start"));
  start();
  // Only the last argument differs from the accepted call, so that flag alone is enough to refuse.
  // The next call leaves it false and gets the same answer from a listed blocker.
  EXPECT_EQ(refusalOf(prepareCompactAndResume(ctx, input, true)),
            "Cannot continue automatically while stopped or awaiting input, permission or budget approval");
  EXPECT_EQ(refusalOf(prepareCompactAndResume(
                ctx, R"({"checkpoint":{"next_action":"n","blockers":["need key"]}})", false)),
            "Cannot continue automatically while stopped or awaiting input, permission or budget approval");
  EXPECT_THAT(rows("SELECT checkpoint_at, status FROM agent_work"), ElementsAre("0|active"));

  ASSERT_TRUE(prepareCompactAndResume(ctx, input, false));
  // The dispatcher selects plans in "continuing", and its start hook keeps the reason
  // "context_rotation" where it clears others, so both values matter to the next turn.
  EXPECT_THAT(rows("SELECT json_extract(checkpoint, '$.next_action'), status, reason FROM agent_work"),
              ElementsAre("n|continuing|context_rotation"));
}

TEST_F(WorkToolsTest, TodoMapsOntoTheTaskBoardUnderTheProjectPolicy) {
  const auto todo = [&](std::string_view input) { return executeScopedTodo(sessionCtx(), "K", input); };
  ASSERT_TRUE(todo(R"({"action":"add","task":"x"})"));
  ASSERT_TRUE(todo(R"({"action":"add","task":"x"})"));
  ASSERT_TRUE(todo(R"({"Action":"done","Task":"x"})"));
  // Two open tasks share the subject "x", and "done" closes the newer one only.
  EXPECT_THAT(rows("SELECT status FROM agent_tasks ORDER BY id"), ElementsAre("pending", "completed"));
  ASSERT_TRUE(todo(R"({"action":"remove","task":"x"})"));
  // The remaining open task is the one removed. It stays in the table as cancelled, and the
  // completed one is not touched.
  EXPECT_THAT(rows("SELECT status FROM agent_tasks ORDER BY id"), ElementsAre("cancelled", "completed"));
  // Both tasks named "x" are closed by now, and a closed task is no longer a match.
  EXPECT_EQ(refusal(todo(R"({"action":"done","task":"x"})")),
            "Task not found in this conversation; use task_list and task_update");
  EXPECT_EQ(refusal(todo(R"({"action":"edit","task":"x"})")),
            "Use task_create, task_update and task_list for this conversation's unified task board");

  auto project = saveProjectWithModelSwitch(
      {.name = "P", .toolPolicy = ToolPolicy{.chatOnly = false, .blockMCP = {}, .blockTools = {"task_create"}}});
  ASSERT_TRUE(project) << project.error().text();
  exec("INSERT INTO session_meta(session_key, project_id) VALUES('K', ?) ON CONFLICT(session_key) DO UPDATE SET "
       "project_id=excluded.project_id",
       dbArgs(project->id));
  // The project was attached with plain SQL, so what is remembered of the conversation's
  // preferences has to be dropped before the policy can take effect.
  forgetSessionPrefs("K");
  EXPECT_EQ(refusal(todo(R"({"action":"add","task":"y"})")),
            "tool \"task_create\" is disabled for this conversation's project");
  // Still the two tasks from before: the refused add inserted nothing.
  EXPECT_THAT(rows("SELECT COUNT(*) FROM agent_tasks"), ElementsAre("2"));
  EXPECT_TRUE(todo(R"({"action":"list"})"));
}

}  // namespace
}  // namespace kelto::testing
