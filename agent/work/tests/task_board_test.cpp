// The task tools over a real database: the plan they create, dependencies, completion rules,
// milestones, scope, and calls racing from threads.
#include <thread>

#include <gmock/gmock.h>

#include "work_fixture.hpp"

namespace kelto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each assertion builds on the rows the previous ones left, so the order matters: ids 1 and 2 and
// plan 1 are the first ones handed out in an empty database. As a TEST_P it runs once for each
// backend the suite is instantiated with.
TEST_P(WorkBackendTest, CreateUpdateListAndGetFollowThePlan) {
  EXPECT_EQ(create(R"({"subject":"Add auth"})").value_or("?"), "Task #1 created: Add auth [pending] (work_id=1)");
  // The first create in a conversation also opens its plan, with the task's subject as the goal.
  // The next create joins that plan, hence work_id=1 again.
  EXPECT_THAT(rows("SELECT id, goal, status FROM agent_work"), ElementsAre("1|Add auth|active"));
  // The key "Subject" is accepted despite its capital letter, and the unknown key is ignored
  // rather than refused. The task starts as blocked because task 1 is still pending.
  EXPECT_EQ(create(R"({"Subject":"B","blocked_by":[1],"unknown":7})").value_or("?"),
            "Task #2 created: B [blocked] (work_id=1)");

  // A completion without a result is refused, and the same call with a result then passes, so the
  // refusal left the task open.
  EXPECT_EQ(update(R"({"id":1,"status":"completed"})").error().text(),
            "Completion requires result: describe verified acceptance checks and any child review");
  EXPECT_EQ(update(R"({"id":1,"status":"completed","result":"tests pass"})").value_or("?"),
            "Task #1 updated → completed");
  // Completing task 1 also edits task 2 in the same call: its id leaves blocked_by ([1] becomes
  // []), and the emptied list turns blocked into pending.
  EXPECT_THAT(rows("SELECT id, status, blocked_by FROM agent_tasks ORDER BY id"),
              ElementsAre("1|completed|[]", "2|pending|[]"));

  // With include_completed false the finished task 1 drops out and only task 2 is left. The call
  // with "{}" further down returns both, so completed tasks are listed by default.
  auto listed = executeTaskListScoped(R"({"include_completed":false})", "K");
  ASSERT_TRUE(listed) << listed.error().text();
  const auto list = nlohmann::json::parse(*listed);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], 2);
  // The record's keys in their fixed order.
  std::vector<std::string> keys;
  // The plain json type sorts object keys when it parses, which would hide the order in the text.
  // ordered_json keeps it, so a reordered record fails here.
  const auto ordered = nlohmann::ordered_json::parse(*listed);
  for (auto it = ordered[0].begin(); it != ordered[0].end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("id", "work_id", "subject", "description", "status", "blocked_by",
                                "acceptance_criteria", "progress", "result", "child_session", "updated_at",
                                "milestones"));
  EXPECT_EQ(nlohmann::json::parse(executeTaskListScoped("{}", "K").value_or("[]")).size(), 2u);
  // The fallback "{}" turns a failed call into a mismatch on "result" instead of a read from an
  // empty value.
  EXPECT_EQ(nlohmann::json::parse(executeTaskGetScoped(R"({"id":1})", "K").value_or("{}"))["result"], "tests pass");

  // Another conversation sees none of it.
  EXPECT_EQ(executeTaskGetScoped(R"({"id":1})", "other").error().text(),
            "Task #1 is not available in this conversation's task board");
  // For a foreign conversation get and update fail, each with its own text, while list succeeds
  // with an empty array.
  EXPECT_EQ(update(R"({"id":1,"progress":"x"})", "other").error().text(), "Task #1 is not in this conversation");
  EXPECT_EQ(executeTaskListScoped("{}", "other").value_or("?"), "[]");
}

// Runs a table of bad inputs against one existing task and compares the tables before and after,
// so an input that is refused but partly written fails the test too.
TEST_P(WorkBackendTest, RefusedInputChangesNothing) {
  ASSERT_TRUE(create(R"({"subject":"A"})"));
  // One byte over the 24,000 limit for a task, so the description alone is enough to be refused.
  // The update case below does the same with 32,001 against 32,000.
  const std::string big(24001, 'x');
  // Builds 25 milestones, one above the limit of 24. Their ids m0 to m24 differ and their status
  // is valid, so only the count can cause the refusal. The doubled braces are fmt's escape for
  // literal ones.
  const std::string milestones25 = [] {
    std::string s = R"({"id":1,"milestones":[)";
    for (int i = 0; i < 25; ++i) s += (i ? "," : "") + fmt::format(R"({{"id":"m{}","title":"t","status":"pending"}})", i);
    return s + "]}";
  }();
  // isUpdate picks the tool and want is the whole error text. Session "Z" has no plan, so task 1,
  // which exists in "K", is refused there as a dependency just like the absent task 9.
  struct Case {
    bool isUpdate;
    std::string input, session, want;
  } cases[] = {
      {false, "not json", "K", "invalid character 'o' in literal null (expecting 'u')"},
      {false, R"({"subject":"  "})", "K", "subject is required; task must fit within 24,000 bytes"},
      {false, R"({"subject":"x","description":")" + big + "\"}", "K",
       "subject is required; task must fit within 24,000 bytes"},
      {false, R"({"subject":"x","blocked_by":[9]})", "K", "Dependency #9 is not in this conversation's current work"},
      {false, R"({"subject":"x","blocked_by":[1]})", "Z", "Dependency #1 is not in this conversation's current work"},
      {true, R"({"id":0})", "K", "Valid id required; update must fit within 32,000 bytes"},
      {true, R"({"id":1,"description":")" + std::string(32001, 'y') + "\"}", "K",
       "Valid id required; update must fit within 32,000 bytes"},
      {true, R"({"id":1,"status":"awaiting_review"})", "K", "Invalid task status"},
      {true, R"({"id":1,"blocked_by":[1]})", "K", "A task cannot depend on itself"},
      {true, milestones25, "K", "Use at most 24 milestones per task"},
      {true, R"({"id":1,"milestones":[{"id":")" + std::string(81, 'm') + R"(","title":"t","status":"pending"}]})", "K",
       "Milestones need unique IDs, titles up to 500 bytes and results up to 2,000 bytes"},
      {true, R"({"id":1,"milestones":[{"id":"a","title":"t","status":"pending"},{"id":"a","title":"u","status":"pending"}]})",
       "K", "Milestones need unique IDs, titles up to 500 bytes and results up to 2,000 bytes"},
      {true, R"({"id":1,"milestones":[{"id":"a","title":"t","status":"done"}]})", "K", "Invalid milestone status"},
      {true, R"({"id":1,"milestones":[{"id":"a","title":"t","status":"completed"}]})", "K",
       "Completed milestone a requires verified result"},
      {true, R"({"id":2})", "K", "Task #2 is not in this conversation"},
  };
  // Taken after the one valid create and over all columns, so a changed field shows up as well as
  // an added row.
  const auto before = rows("SELECT * FROM agent_tasks");
  for (const Case& c : cases) {
    auto r = c.isUpdate ? update(c.input, c.session) : create(c.input, c.session);
    // Stops the test if a case unexpectedly succeeds, because the next line reads the error. The
    // message is cut to 80 characters since some inputs are tens of thousands of bytes long.
    ASSERT_FALSE(r) << c.input.substr(0, 80);
    EXPECT_EQ(r.error().text(), c.want) << c.input.substr(0, 80);
  }
  EXPECT_EQ(rows("SELECT * FROM agent_tasks"), before);
  // The refused create in session "Z" must not leave an empty plan behind; the single row is the
  // plan of "K".
  EXPECT_THAT(rows("SELECT COUNT(*) FROM agent_work"), ElementsAre("1"));
}

// Follows blocked_by lists through their life: reduced when stored, shortened as dependencies
// complete, and refused when they would close a cycle or name a cancelled task.
TEST_P(WorkBackendTest, DependenciesReleaseBlockAndRefuseCycles) {
  for (std::string s : {"A", "B", "C"}) ASSERT_TRUE(create(R"({"subject":")" + s + "\"}"));
  // Only completed dependencies: nothing blocks.
  ASSERT_TRUE(update(R"({"id":1,"status":"completed","result":"r"})"));
  // Task 1 is already completed, so both mentions of it are dropped. The list is stored as [] and
  // the task starts as pending.
  EXPECT_EQ(create(R"({"subject":"D","blocked_by":[1,1]})").value_or("?"), "Task #4 created: D [pending] (work_id=1)");
  // A repeated id is kept once at its first place, so [2,3,2] is stored as [2,3].
  EXPECT_EQ(create(R"({"subject":"E","blocked_by":[2,3,2]})").value_or("?"), "Task #5 created: E [blocked] (work_id=1)");
  EXPECT_EQ(create(R"({"subject":"F","blocked_by":[2]})").value_or("?"), "Task #6 created: F [blocked] (work_id=1)");
  EXPECT_THAT(rows("SELECT blocked_by FROM agent_tasks WHERE id IN (4,5) ORDER BY id"), ElementsAre("[]", "[2,3]"));
  // Status cannot be forced past open dependencies: task 5 still waits for 2 and 3.
  EXPECT_EQ(update(R"({"id":5,"status":"in_progress"})").error().text(),
            "Complete dependencies before starting or completing this step");

  // One completion updates every task that waits for it. Task 5 goes from [2,3] to [3] and stays
  // blocked, while task 6 goes from [2] to [] and becomes pending.
  ASSERT_TRUE(update(R"({"id":2,"status":"completed","result":"r"})"));
  EXPECT_THAT(rows("SELECT id, status, blocked_by FROM agent_tasks WHERE id IN (5,6) ORDER BY id"),
              ElementsAre("5|blocked|[3]", "6|pending|[]"));
  // An emptied list leaves the status alone when it is set directly.
  ASSERT_TRUE(update(R"({"id":5,"blocked_by":[]})"));
  EXPECT_THAT(rows("SELECT status FROM agent_tasks WHERE id=5"), ElementsAre("blocked"));

  // Task 3 now waits for 6. Letting 6 wait for 3 would close the loop 6, 3, 6, in which neither
  // could ever start.
  ASSERT_TRUE(update(R"({"id":3,"blocked_by":[6]})"));
  EXPECT_EQ(update(R"({"id":6,"blocked_by":[3]})").error().text(), "Dependency would create a cycle");
  // Cancelling is not completing: naming a cancelled task as a dependency is an error, not an
  // entry that is silently dropped.
  ASSERT_TRUE(update(R"({"id":6,"status":"cancelled"})"));
  EXPECT_EQ(update(R"({"id":5,"blocked_by":[6]})").error().text(), "Dependency #6 was cancelled; revise the plan explicitly");
}

// The cycle check follows stored lists, which may already hold loops that do not touch the task
// being updated. It has to finish on them and still give the right answer.
TEST_P(WorkBackendTest, AStoredCycleElsewhereEndsTheWalkInsteadOfRecursing) {
  for (std::string s : {"A", "B", "C", "D"}) ASSERT_TRUE(create(R"({"subject":")" + s + "\"}"));
  // Rows written past the tools: 2 and 3 wait for each other, 4 waits for itself.
  exec("UPDATE agent_tasks SET blocked_by='[3]' WHERE id=2");
  // From task 2 the walk goes to 3, then back to 2 and on to 4, which points at itself. Without
  // remembering visited tasks it would never end.
  exec("UPDATE agent_tasks SET blocked_by='[2,4]' WHERE id=3");
  exec("UPDATE agent_tasks SET blocked_by='[4]' WHERE id=4");
  // No path from 2 leads back to 1, so the update is accepted although the lists behind it are
  // cyclic. The status stays pending because setting the list directly does not change it.
  EXPECT_EQ(update(R"({"id":1,"blocked_by":[2]})").value_or("?"), "Task #1 updated → pending");
  EXPECT_THAT(rows("SELECT blocked_by FROM agent_tasks WHERE id=1"), ElementsAre("[2]"));
  // A cycle that does pass through the task is still found past the stored one.
  exec("UPDATE agent_tasks SET blocked_by='[2,4,1]' WHERE id=3");
  // Task 3 now leads to 1, so letting 1 wait for 3 closes the loop 1, 3, 1. The looping entries 2
  // and 4 stand before 1 in the list and must not end the search early.
  EXPECT_EQ(update(R"({"id":1,"blocked_by":[3]})").error().text(), "Dependency would create a cycle");
}

// Checks that a milestone's time moves only when that milestone changes, that an open milestone
// holds back completion, and which updates raise the plan's progress_version.
TEST_P(WorkBackendTest, MilestonesKeepTheirTimesAndGateCompletion) {
  // The clock has to move before t0 is read, because the milestones created next are stamped from
  // it and compared with t0.
  clock_.advance(std::chrono::hours(24 * 365 * 50));
  const std::int64_t t0 = workNow();
  // The spaces around " m1 " are trimmed before storing, so later updates match it as "m1".
  ASSERT_TRUE(create(R"({"subject":"A","milestones":[{"id":" m1 ","title":"one","status":"pending"},
                                                     {"id":"m2","title":"two","status":"completed","result":"ok"}]})"));
  // Reads the row anew on each call, so every check sees what the latest update stored.
  auto stored = [&] { return nlohmann::json::parse(rows("SELECT milestones FROM agent_tasks WHERE id=1").at(0)); };
  EXPECT_EQ(stored()[0]["id"], "m1");
  EXPECT_EQ(stored()[0]["updated_at"], t0);
  clock_.advance(std::chrono::seconds(90));
  ASSERT_TRUE(update(R"({"id":1,"milestones":[{"id":"m1","title":"one","status":"in_progress"},
                                              {"id":"m2","title":"two","status":"completed","result":"ok"}]})"));
  // m1 changed its status and gets the new time, t0 + 90. m2 was sent again unchanged and keeps
  // t0, so resending the whole list does not refresh finished milestones.
  EXPECT_EQ(stored()[0]["updated_at"], t0 + 90);
  EXPECT_EQ(stored()[1]["updated_at"], t0);
  const auto version = rows("SELECT progress_version FROM agent_work");
  // A pending milestone holds completion even when the call names none.
  EXPECT_EQ(update(R"({"id":1,"status":"completed","result":"r"})").error().text(),
            "Finish milestone m1 before completing the task");
  // A refused completion must not count as progress.
  EXPECT_EQ(rows("SELECT progress_version FROM agent_work"), version);
  // A change that is not a status, progress, result or milestone one leaves the version alone.
  ASSERT_TRUE(update(R"({"id":1,"subject":"A2"})"));
  EXPECT_EQ(rows("SELECT progress_version FROM agent_work"), version);
  ASSERT_TRUE(update(R"({"id":1,"progress":"half"})"));
  EXPECT_NE(rows("SELECT progress_version FROM agent_work"), version);
}

// Takes a task through a linked child's run and the parent's review, then closes the plan and
// checks what can still be changed or read.
TEST_P(WorkBackendTest, ClosedPlansAndChildrenGuardTheirTasks) {
  // The child tables have to exist before the link is made and before the child's row changes,
  // since the trigger on them is what moves the task.
  ASSERT_NO_FATAL_FAILURE(addChildTables());
  ASSERT_TRUE(create(R"({"subject":"A"})"));
  {
    // The link is written inside the caller's transaction, and the block ends that transaction
    // before the statements that follow.
    auto tx = agentDB()->begin(bg_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(linkWorkChild(bg_, *tx, "K", "subagent:c1", "Child", "do it", 1));
    ASSERT_TRUE(tx->commit());
  }
  exec("INSERT INTO session_subagents(session_key, parent_session, status) VALUES('subagent:c1','K','running')");
  EXPECT_EQ(update(R"({"id":1,"status":"cancelled"})").error().text(),
            "Child is running; stop or resolve it before closing this step");
  // No tool is called here. The change to the child's row alone moves the task to awaiting_review
  // and copies the child's result into it, which is the trigger's work.
  exec("UPDATE session_subagents SET status='completed', result='child done' WHERE session_key='subagent:c1'");
  EXPECT_THAT(rows("SELECT status, result FROM agent_tasks WHERE id=1"), ElementsAre("awaiting_review|child done"));
  // The child's result is stored, but the parent must state its own review.
  EXPECT_EQ(update(R"({"id":1,"status":"completed"})").error().text(),
            "Parent review requires an explicit result with acceptance checks");
  EXPECT_EQ(update(R"({"id":1,"status":"completed","result":"reviewed"})").value_or("?"), "Task #1 updated → completed");

  // Closes the plan by SQL. The next update names a valid task but is refused because of its
  // plan's status.
  exec("UPDATE agent_work SET status='completed'");
  EXPECT_EQ(update(R"({"id":1,"progress":"late"})").error().text(),
            "Work is already completed or cancelled; start a new plan");
  // A new plan starts with an empty board; the old task is still found by id.
  EXPECT_EQ(create(R"({"subject":"Next"})").value_or("?"), "Task #2 created: Next [pending] (work_id=2)");
  // The list covers the current plan only and so has one entry, while get looks through the whole
  // conversation and still finds task 1 of the closed plan.
  EXPECT_EQ(nlohmann::json::parse(executeTaskListScoped("{}", "K").value_or("[]")).size(), 1u);
  EXPECT_TRUE(executeTaskGetScoped(R"({"id":1})", "K"));
}

// Six threads create tasks in the same conversation while updating task 1, so plan creation, id
// assignment and updates all compete.
TEST_P(WorkBackendTest, CallsRacingFromThreadsLoseNoTask) {
  constexpr int kThreads = 6, kEach = 5;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. The other captures are
    // references, which hold because the threads are joined before those variables go away.
    threads.emplace_back([&, t] {
      // A failed create always counts as a failure, a failed update only from the thread's second
      // round on.
      for (int i = 0; i < kEach; ++i) {
        if (!create(fmt::format(R"({{"subject":"t{}-{}"}})", t, i))) ++failures;
        // Updates of a shared task race the creates.
        if (!update(R"({"id":1,"progress":"p"})") && i > 0) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Expects 30|30 (6 threads times 5 rounds): the first number shows that no task was lost, the
  // second that none was stored twice in place of another.
  EXPECT_THAT(rows("SELECT COUNT(*), COUNT(DISTINCT subject) FROM agent_tasks"),
              ElementsAre(fmt::format("{}|{}", kThreads * kEach, kThreads * kEach)));
  // Several first creates may find no plan at the same moment; they must still end up sharing one.
  EXPECT_THAT(rows("SELECT COUNT(*) FROM agent_work"), ElementsAre("1"));
}

// TEST_P only registers test bodies. This line supplies the backends they run on.
KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(WorkBackendTest);

}  // namespace
}  // namespace kelto::testing
