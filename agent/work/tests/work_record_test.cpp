// The plan record: one open plan, the triggers of tasks, children and deletes, the inbox, the
// unknown outcomes, completion and finish-scope checks, the child link and the old-board adoption.
#include <array>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>

#include "base/json.hpp"
#include "work/work_recovery.hpp"
#include "work/work_results.hpp"
#include "work/work_services.hpp"
#include "work_fixture.hpp"

namespace kelto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs ensureWorkTx directly on the pool; no transaction is begun here. The result is the id of
// the open plan, whether found or made.
Result<std::int64_t> ensurePlan(const std::string& session, const std::string& goal) {
  auto db = agentDB();
  PoolWorkQuery q(Context::background(), *db);
  return ensureWorkTx(q, session, goal);
}

// The suite is parameterised, so each test in it runs once for every parameter value and its SQL
// has to work under all of them.
TEST_P(WorkBackendTest, OneOpenPlanPerConversation) {
  // A goal of spaces counts as empty. It is an error only because a plan would have to be made;
  // with a plan open, the empty goal below is accepted.
  EXPECT_EQ(ensurePlan("K", "  ").error().text(), "work goal is required");
  // Without a conversation there is no plan and also no error: the id is 0. The fallback of -1
  // would show a failure.
  EXPECT_EQ(ensurePlan("", "x").value_or(-1), 0);
  ASSERT_EQ(ensurePlan("K", "first").value_or(0), 1);
  EXPECT_EQ(ensurePlan("K", "").value_or(0), 1);  // the open plan, goal ignored
  // This insert goes around ensureWorkTx, so it is the database itself that refuses a second open
  // plan.
  EXPECT_FALSE(agentDB()->exec(bg_, "INSERT INTO agent_work(session_key, goal) VALUES('K','second')"));
  exec("UPDATE agent_work SET status='completed'");
  const std::int64_t second = ensurePlan("K", "second").value_or(0);
  // Only a larger id is asked for, because the refused insert may have used up a number.
  EXPECT_GT(second, 1);
  auto w = currentWork(bg_, "K");
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(w->goal, "second");
  EXPECT_EQ(w->id, second);
  // A conversation without a plan is reported as the no-rows error, which callers can tell apart
  // from a real database failure.
  EXPECT_TRUE(errorIs(currentWork(bg_, "none").error(), errNoRows()));
  EXPECT_TRUE(workRuntimeActive(bg_, "K"));
  exec("UPDATE agent_work SET status='paused' WHERE goal='second'");
  EXPECT_FALSE(workRuntimeActive(bg_, "K"));
}

TEST_P(WorkBackendTest, TheRecordWritesItsKeysInOrderWithItsOmissions) {
  ASSERT_TRUE(ensurePlan("K", "g"));
  auto snap = workSnapshot(bg_, "K");
  ASSERT_TRUE(snap) << snap.error().text();
  // The text is compared as a whole, so key order counts too. The checkpoint lists that were never
  // set are written as null and keep their keys, while tasks and events are empty arrays. The
  // update time is taken from the record because it differs on every run.
  EXPECT_EQ(marshalGoCompact(toJSON(snap->work)),
            fmt::format(R"({{"id":1,"session_key":"K","goal":"g","requirements":"","acceptance_criteria":"","status":"active",)"
                        R"("reason":"","checkpoint":{{"verified":null,"remaining":null,"next_action":"","blockers":null,)"
                        R"("artifacts":null,"execution_ids":null}},"wake":{{"on_children":true,"match":"any"}},)"
                        R"("recovery":{{"saved_at":0,"execution_id":0,"tool":"","status":"","checkpoint_at":0,)"
                        R"("has_checkpoint":false,"actions_since_checkpoint":0,"interval_started_at":0,)"
                        R"("reconciliation_required":false,"history_reviewed":false,"checkpoint_due":false}},)"
                        R"("updated_at":"{}","event_cursor":0,"rounds_used":0,"extensions":0,"budget_declined":false,)"
                        R"("no_progress":0,"tasks":[],"events":[]}})",
                        snap->work.updated));
  WorkEvent e{.id = 3, .kind = "completed", .child = "c", .resultFile = std::nullopt, .result = "r", .created = "t"};
  // Here the unset result file drops its key altogether, unlike the null lists of the checkpoint.
  EXPECT_EQ(marshalGoCompact(toJSON(e)), R"({"id":3,"kind":"completed","child_session":"c","result":"r","created_at":"t"})");
  WorkExternalResult r{.operationID = "op", .eventID = "e", .status = "failed", .summary = "s"};
  EXPECT_EQ(workExternalResultText(r), R"({"operation_id":"op","event_id":"e","status":"failed","summary":"s"})");
}

TEST_P(WorkBackendTest, ChildStatusChangesReachOpenPlansOnly) {
  ASSERT_NO_FATAL_FAILURE(addChildTables());
  // Creating a task also starts a plan when the conversation has none, so K gets plan 1 with task
  // 1 and Other gets plan 2 with task 2.
  ASSERT_TRUE(create(R"({"subject":"A"})"));
  ASSERT_TRUE(create(R"({"subject":"B"})", "Other"));
  {
    auto tx = agentDB()->begin(bg_);
    ASSERT_TRUE(tx);
    // With a task id the child is attached to that existing task. Without one, as in the next two
    // calls, a new task named after the child is made: "B child" becomes task 3 and "C child" task
    // 4.
    ASSERT_TRUE(linkWorkChild(bg_, *tx, "K", "subagent:a", "A child", "x", 1));
    ASSERT_TRUE(linkWorkChild(bg_, *tx, "K", "subagent:b", "B child", "y", std::nullopt));
    ASSERT_TRUE(linkWorkChild(bg_, *tx, "Other", "subagent:c", "C child", "z", std::nullopt));
    ASSERT_TRUE(tx->commit());
  }
  exec("INSERT INTO session_subagents(session_key, parent_session) VALUES('subagent:a','K'),('subagent:b','K'),"
       "('subagent:c','Other')");
  // This row is in place before the status changes, because the completion event is expected to
  // carry the file.
  exec("INSERT INTO session_subagent_context(session_key, result_file) VALUES('subagent:a','{\"path\":\"r.md\"}')");
  exec("UPDATE session_subagents SET status='completed', result='found it' WHERE session_key='subagent:a'");
  exec("UPDATE session_subagents SET status='failed', result='partial', error='boom' WHERE session_key='subagent:b'");
  // The plan of Other is closed before its child changes status, so that change must leave no
  // event in plan 2.
  exec("UPDATE agent_work SET status='completed' WHERE session_key='Other'");
  exec("UPDATE session_subagents SET status='running' WHERE session_key='subagent:c'");

  // Two events result, both in plan 1. For the failed child the result and the error are joined by
  // a newline, and its missing result file reads as an empty column.
  EXPECT_THAT(rows("SELECT work_id, kind, child_session, result, result_file FROM agent_work_events ORDER BY id"),
              ElementsAre("1|completed|subagent:a|found it|{\"path\":\"r.md\"}", "1|failed|subagent:b|partial\nboom|"));
  // A completed child does not complete its task: A waits for review and already holds the result.
  // A failed child leaves its task blocked. Task B never had a child and stays pending.
  EXPECT_THAT(rows("SELECT subject, status, result FROM agent_tasks ORDER BY id"),
              ElementsAre("A|awaiting_review|found it", "B|pending|", "B child|blocked|", "C child|in_progress|"));
  auto events = workEvents(bg_, 1, 0);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ(events->at(0).resultFile->dump(), R"({"path":"r.md"})");
  // The empty column comes back as an unset optional, not as an empty JSON value.
  EXPECT_FALSE(events->at(1).resultFile);

  // A task that already has a child, is closed or is blocked takes no other.
  ASSERT_TRUE(create(R"({"subject":"E"})"));
  ASSERT_TRUE(update(R"({"id":5,"status":"completed","result":"r"})"));
  ASSERT_TRUE(create(R"({"subject":"D","blocked_by":[3]})"));
  // Each id fails for its own reason: 1 already has a child, 2 belongs to Other, 5 is completed, 6
  // waits for task 3, which is not done, and 99 does not exist. The message is the same for all
  // five.
  for (std::int64_t task : {1, 2, 5, 6, 99}) {
    auto tx = agentDB()->begin(bg_);
    ASSERT_TRUE(tx);
    EXPECT_EQ(linkWorkChild(bg_, *tx, "K", "subagent:n", "N", "n", task).error().text(),
              "task_id must be an unblocked, unassigned task in this conversation's active work")
        << task;
  }
}

TEST_P(WorkBackendTest, DeletingAConversationTakesItsWorkWithIt) {
  ASSERT_TRUE(create(R"({"subject":"A"})"));
  step("shell", "succeeded");
  // Puts a row in the event table, so that the count of 0 after the delete proves something.
  exec("INSERT INTO agent_work_events(work_id, kind) VALUES(1, 'operator_reset')");
  ASSERT_TRUE(create(R"({"subject":"kept"})", "Other"));
  // Only the conversation's own row is deleted by hand; the plan, events, executions and tasks
  // must follow through the database. Other's plan and task show that the delete stays within one
  // conversation.
  exec("DELETE FROM session_meta WHERE session_key='K'");
  EXPECT_THAT(rows("SELECT session_key FROM agent_work"), ElementsAre("Other"));
  EXPECT_THAT(rows("SELECT COUNT(*) FROM agent_work_events"), ElementsAre("0"));
  EXPECT_THAT(rows("SELECT COUNT(*) FROM agent_work_execution"), ElementsAre("0"));
  EXPECT_THAT(rows("SELECT subject FROM agent_tasks"), ElementsAre("kept"));
}

TEST_P(WorkBackendTest, TheInboxHandsOutAHundredAtATime) {
  ASSERT_TRUE(ensurePlan("K", "g"));
  for (int i = 0; i < 130; ++i) exec("INSERT INTO agent_work_events(work_id, kind) VALUES(1, 'running')");
  auto first = workEvents(bg_, 1, 0);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 100u);
  // Events come in ascending id order, so the last id of a batch serves as the cursor for the next
  // read.
  EXPECT_EQ(first->back().id, 100);
  // The cursor is exclusive: after 100 come ids 101 to 130, and event 100 is not handed out twice.
  EXPECT_EQ(workEvents(bg_, 1, 100)->size(), 30u);
}

TEST_P(WorkBackendTest, UnknownOutcomesCountByToolLinkAndArchive) {
  ASSERT_TRUE(create(R"({"subject":"A"})"));
  const std::int64_t write = step("file_write", "pending");
  // A pending grep is left out of the result below, while a pending file_write counts; what
  // matters is the tool as well as the status.
  step("grep", "pending");
  const std::int64_t canceled = step("shell", "canceled");
  step("shell", "succeeded");
  const std::int64_t reconciled = step("web_fetch", "pending");
  // Marking the execution row as reconciled settles the outcome even though the step itself is
  // still pending.
  exec("UPDATE agent_work_execution SET reconciled=1 WHERE step_id=?", dbArgs(reconciled));
  // A step compaction moved to the archive still counts, once.
  const std::int64_t archived = step("git", "pending");
  // The step is copied and its live row stays, so both tables hold the same id. A plain union of
  // all rows would report it twice.
  exec("INSERT INTO conversation_tool_steps_deleted(id, message_id, session_key, tool_name, status, payload, "
       "created_at) SELECT id, message_id, 'K', tool_name, status, payload, created_at FROM conversation_tool_steps "
       "WHERE id=?",
       dbArgs(archived));
  const std::int64_t gone = step("git", "pending");
  exec("INSERT INTO conversation_tool_steps_deleted(id, message_id, session_key, tool_name, status, payload, "
       "created_at) SELECT id, message_id, 'K', tool_name, status, payload, created_at FROM conversation_tool_steps "
       "WHERE id=?",
       dbArgs(gone));
  // This step now exists only in the archive and still has to be found there.
  exec("DELETE FROM conversation_tool_steps WHERE id=?", dbArgs(gone));
  // Another conversation's step is not this plan's.
  step("shell", "pending", "Other");

  auto ids = unresolvedWorkExecutions(bg_, 1);
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_THAT(*ids, ElementsAre(write, canceled, archived, gone));
  // The third argument lists steps to treat as in flight. It removes the pending write but not the
  // canceled step: that one has already ended, so its outcome stays unknown even when its id is
  // listed.
  EXPECT_THAT(*unresolvedWorkExecutions(bg_, 1, {write, canceled}), ElementsAre(canceled, archived, gone));
  // The token joins the ids with commas, whereas the refusal below separates them with spaces, so
  // neither text can stand in for the other.
  EXPECT_EQ(unknownWorkToken(*ids), fmt::format("[{},{},{},{}]", write, canceled, archived, gone));
  // Task A is still open as well, yet the unknown outcomes are what is reported, so they are
  // checked before the remaining tasks.
  EXPECT_EQ(validateWorkCompletion(bg_, "K").error().text(),
            fmt::format("Execution outcomes [{} {} {} {}] require reconciliation before completing", write, canceled,
                        archived, gone));
  // Steps still running in this process are in flight, not interrupted.
  EXPECT_THAT(interruptedWorkExecutions(1), ElementsAre(write, canceled, archived, gone));
}

TEST_P(WorkBackendTest, CompletionChecksRunInOrder) {
  ASSERT_NO_FATAL_FAILURE(addChildTables());
  EXPECT_TRUE(validateWorkCompletion(bg_, "K"));  // no plan, no objection
  ASSERT_TRUE(create(R"({"subject":"A"})"));
  ASSERT_TRUE(create(R"({"subject":"B"})"));
  {
    auto tx = agentDB()->begin(bg_);
    // The child is tied to task 2 while task 1 stays free, so the two tasks counted below are one
    // with a child and one without.
    ASSERT_TRUE(linkWorkChild(bg_, *tx, "K", "subagent:a", "A", "x", 2));
    ASSERT_TRUE(tx->commit());
  }
  exec("INSERT INTO session_subagents(session_key, parent_session, status) VALUES('subagent:a','K','waiting_input')");
  // Recovery, open tasks and a waiting child now all stand in the way at once. Each step below
  // removes one obstacle and so uncovers the next check in the order.
  exec("UPDATE agent_work SET recovery_required=1");
  // The check runs anew at every call, so each text reflects the rows as they are at that point.
  const auto text = [&] {
    auto st = validateWorkCompletion(bg_, "K");
    return st ? std::string("ok") : st.error().text();
  };
  EXPECT_EQ(text(), "Reconcile saved execution history and save a recovery checkpoint before declaring completion");
  exec("UPDATE agent_work SET recovery_required=0");
  EXPECT_EQ(text(),
            "2 saved task(s) remain, including any child results awaiting review. Inspect task_list and "
            "verify/update them before completing");
  // Closing the tasks alone is not enough: the child is looked up separately and still waits for
  // input.
  exec("UPDATE agent_tasks SET status='completed'");
  EXPECT_EQ(text(), "1 delegated task(s) are still running or need input");
  exec("UPDATE session_subagents SET status='stopped'");
  // The tasks are set once more after the child's change, so only the checkpoint can object next.
  // It also shows that cancelled tasks do not count as remaining.
  exec("UPDATE agent_tasks SET status='cancelled'");
  exec(R"(UPDATE agent_work SET checkpoint='{"remaining":["deploy"]}')");
  EXPECT_EQ(text(), "Saved checkpoint still has remaining work or blockers; reconcile it before completion");
  // An empty remaining list clears the objection, and a next action of "none" raises no new one.
  exec(R"(UPDATE agent_work SET checkpoint='{"remaining":[],"next_action":"none"}')");
  EXPECT_EQ(text(), "ok");
  // A grep left pending does not hold completion; a file_write does until reconciled.
  step("grep", "pending");
  EXPECT_EQ(text(), "ok");
  const std::int64_t write = step("file_write", "pending");
  // Only the fact of a refusal is checked here; its exact wording is covered by the test of
  // unknown outcomes.
  EXPECT_NE(text(), "ok");
  exec("UPDATE agent_work_execution SET reconciled=1 WHERE step_id=?", dbArgs(write));
  EXPECT_EQ(text(), "ok");
}

TEST_P(WorkBackendTest, FinishScopeFollowsThePlanSeenAtTheTurnStart) {
  ASSERT_TRUE(create(R"({"subject":"A"})"));
  // pre is the id of the plan that was open when the turn began, with 0 for none.
  const auto text = [&](std::string scope, std::string outcome, std::int64_t pre) {
    auto st = validateTaskFinishScope(bg_, "K", {.scope = scope, .outcome = outcome}, pre);
    return st ? std::string("ok") : st.error().text();
  };
  // With no plan at the start of the turn there is nothing to keep the request apart from, so the
  // narrower scope is refused.
  EXPECT_EQ(text("current_request", "completed", 0),
            "current_request is only available for a new user request alongside a pre-existing saved plan; use "
            "saved_work for this task");
  EXPECT_EQ(text("current_request", "completed", 1), "ok");  // open tasks may stay
  // The saved_work scope goes through the full completion check, so the open task A stops it.
  EXPECT_THAT(text("saved_work", "completed", 1), ::testing::StartsWith("1 saved task(s) remain"));
  // The open task matters only when completion is claimed; an outcome of blocked passes even with
  // no scope given.
  EXPECT_EQ(text("", "blocked", 0), "ok");
  exec("UPDATE agent_work SET status='completed'");
  // A new task after plan 1 was closed starts another plan, so the current plan no longer has the
  // id 1 that the turn began with.
  ASSERT_TRUE(create(R"({"subject":"B"})"));
  EXPECT_EQ(text("current_request", "completed", 1),
            "The saved plan changed during this turn; use saved_work to check completion");
  // Every plan is cancelled now, so the lookup finds no plan at all. That gives the error with its
  // cause attached, and not the message about a changed plan.
  exec("UPDATE agent_work SET status='cancelled'");
  EXPECT_EQ(text("current_request", "completed", 1),
            "Cannot inspect the pre-existing saved plan: sql: no rows in result set");
}

TEST_P(WorkBackendTest, OldBoardsAreAdoptedOnce) {
  // The rows are written directly and name no plan, as on a board from before plans. They cover a
  // finished board, an open one, one whose conversation gets a plan next, and a task without an
  // owner.
  exec("INSERT INTO agent_tasks(subject, owner_session, status) VALUES('a','K','completed'),('b','L','pending'),"
       "('c','M','completed'),('orphan','', 'pending')");
  ASSERT_TRUE(ensurePlan("M", "existing"));
  ASSERT_TRUE(migrateOwnedTaskBoards(*agentDB()));
  // The second run must find nothing left to adopt; otherwise the plans below would appear twice.
  ASSERT_TRUE(migrateOwnedTaskBoards(*agentDB()));
  // M keeps its own plan and gets no second one. K has only completed tasks, so its new plan is
  // completed too. L still has a pending task, so its plan is made paused and not active, and
  // adoption alone does not set old work running.
  EXPECT_THAT(rows("SELECT session_key, goal, status FROM agent_work ORDER BY id"),
              ElementsAre("M|existing|active", "K|Existing saved task board|completed",
                          "L|Existing saved task board|paused"));
  // The inner join leaves out tasks without a matching plan, which is why the orphan is missing
  // here: without an owner it is not adopted.
  EXPECT_THAT(rows("SELECT t.subject, w.session_key FROM agent_tasks t JOIN agent_work w ON w.id=t.work_id ORDER BY t.id"),
              ElementsAre("a|K", "b|L", "c|M"));
  EXPECT_THAT(rows("SELECT COUNT(*) FROM session_meta WHERE session_key IN ('K','L','M')"), ElementsAre("3"));
}

// A new database makes the plan tables whole; one from before the later columns gains them, in
// the same order, and keeps its rows.
TEST_F(WorkDBTest, OlderPlanTablesGainTheLaterColumnsInTheOrderNewOnesHave) {
  // The order matters: made is filled by walking this array, and the final loop pairs the two by
  // index.
  const std::array<std::string_view, 3> tables = {"agent_work", "agent_tasks", "agent_work_execution"};
  auto columns = [&](std::string_view table) {
    std::vector<std::string> names;
    // LIMIT 0 returns no rows but still describes the columns, in table order.
    auto r = agentDB()->query(bg_, fmt::format("SELECT * FROM {} LIMIT 0", table));
    EXPECT_TRUE(r) << r.error().text();
    for (size_t i = 0; r && i < r->columnCount(); ++i) names.emplace_back(r->columnName(i));
    return names;
  };
  std::vector<std::vector<std::string>> made;
  // The reference is read from the freshly made tables and has to be taken before they are dropped
  // below.
  for (std::string_view t : tables) made.push_back(columns(t));
  // Makes sure the reference really includes a later column; comparing two equally incomplete
  // lists would otherwise pass.
  EXPECT_THAT(made[0], ::testing::Contains("recovery_reviewed"));
  for (std::string_view t : tables) exec(fmt::format("DROP TABLE {}", t));
  // This older table has no wake or recovery columns. It is written in SQLite's dialect, with
  // AUTOINCREMENT and datetime('now').
  exec(
      "CREATE TABLE agent_work ("
      "id INTEGER PRIMARY KEY AUTOINCREMENT, session_key TEXT NOT NULL, goal TEXT NOT NULL, "
      "requirements TEXT NOT NULL DEFAULT '', criteria TEXT NOT NULL DEFAULT '', "
      "status TEXT NOT NULL DEFAULT 'active', reason TEXT NOT NULL DEFAULT '', "
      "checkpoint TEXT NOT NULL DEFAULT '{}', event_cursor INTEGER NOT NULL DEFAULT 0, "
      "rounds_used INTEGER NOT NULL DEFAULT 0, extensions INTEGER NOT NULL DEFAULT 0, "
      "budget_declined INTEGER NOT NULL DEFAULT 0, no_progress INTEGER NOT NULL DEFAULT 0, "
      "progress_version INTEGER NOT NULL DEFAULT 0, start_version INTEGER NOT NULL DEFAULT 0, "
      "retry_count INTEGER NOT NULL DEFAULT 0, not_before INTEGER NOT NULL DEFAULT 0, "
      "created_at TEXT NOT NULL DEFAULT (datetime('now')), "
      "updated_at TEXT NOT NULL DEFAULT (datetime('now')))");
  exec(
      "CREATE TABLE agent_tasks (id INTEGER PRIMARY KEY AUTOINCREMENT, subject TEXT NOT NULL, "
      "description TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'pending', "
      "blocked_by TEXT NOT NULL DEFAULT '[]', created_at TEXT NOT NULL DEFAULT (datetime('now')), "
      "updated_at TEXT NOT NULL DEFAULT (datetime('now')))");
  exec(
      "CREATE TABLE agent_work_execution (step_id INTEGER PRIMARY KEY, work_id INTEGER NOT NULL, "
      "reconciled INTEGER NOT NULL DEFAULT 0)");
  // These rows exist before the upgrade, so the checks at the end can tell added columns from
  // tables that were simply made again.
  exec("INSERT INTO agent_work(session_key, goal, rounds_used) VALUES('K','older',4)");
  exec("INSERT INTO agent_tasks(subject) VALUES('kept')");
  ASSERT_NO_FATAL_FAILURE(prepareWork());
  // Whole vectors are compared, so a column added in a different position fails just like a
  // missing one.
  for (size_t i = 0; i < tables.size(); ++i) EXPECT_EQ(columns(tables[i]), made[i]) << tables[i];
  // The old row keeps its goal and its four rounds, and the new columns take their defaults:
  // waking on children is on and matches any.
  EXPECT_THAT(rows("SELECT goal, rounds_used, wake_children, wake_match, recovery_step FROM agent_work"),
              ElementsAre("older|4|1|any|0"));
  // An old task gets an empty owner and plan 0, so it belongs to no conversation until something
  // assigns it.
  EXPECT_THAT(rows("SELECT subject, owner_session, work_id, milestones, status_version FROM agent_tasks"),
              ElementsAre("kept||0|[]|0"));
}

}  // namespace
}  // namespace kelto::testing
