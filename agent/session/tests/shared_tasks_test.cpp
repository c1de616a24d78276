// The shared task board on both back ends: the triggers that follow conversations and projects,
// the create and change rules of each actor, moving, paging, dispatch and the prompt section.
#include "session/shared_tasks.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "core/db/database.hpp"
#include "session/template_policy.hpp"
#include "session/tests/session_db_fixture.hpp"

namespace kelto::testing {
namespace {

using Rows = std::vector<std::string>;
constexpr auto kAgent = SharedTaskActor::kAgent;
constexpr auto kUser = SharedTaskActor::kUser;

// Gives a test conversations webui:a and webui:b, neither in a project, and the projects P and Q.
// Of the helpers, create and one report an error as a test failure, while change hands back the
// Result so that a refusal can be compared through errorOf.
class SharedTasksTest : public OnEachDBBackend<SessionDBTest> {
 protected:
  void SetUp() override {
    OnEachDBBackend<SessionDBTest>::SetUp();
    // A skip or fatal failure in the base SetUp ends just that function, so it has to be checked
    // here before agentDB is used on a backend that did not come up.
    if (IsSkipped() || HasFatalFailure()) return;
    // What the owners of these tables make, as far as the board reads them.
    exec("CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL)");
    exec("CREATE TABLE session_subagents (session_key TEXT PRIMARY KEY, parent_session TEXT NOT NULL)");
    // DispatchRefusals leans on these defaults: it inserts just id, session_key and body, and its
    // rows must still count as waiting messages.
    exec("CREATE TABLE chat_message_queue (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, "
         "session_key TEXT NOT NULL, body TEXT NOT NULL, mode TEXT NOT NULL DEFAULT 'next', "
         "state TEXT NOT NULL DEFAULT 'pending')");
    exec("CREATE TABLE chat_queue_state (session_key TEXT PRIMARY KEY, paused INTEGER NOT NULL DEFAULT 0)");
    ASSERT_TRUE(ensureSharedTasks(*agentDB()));
    // Preparing twice is what every start does.
    auto again = ensureSharedTasks(*agentDB());
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(again) << again.error().text();
    exec("INSERT INTO projects (id, name) VALUES ('P', 'Project P'), ('Q', 'Project Q')");
    // Just the key is given, so project_id starts as NULL. The project test depends on that for
    // its first step from no project into P.
    for (const char* key : {"webui:a", "webui:b"}) exec("INSERT INTO session_meta (session_key) VALUES (?)", dbArgs(key));
  }
  void TearDown() override {
    // The hooks are set through a free function and so outlast the fixture object. Putting empty
    // ones back keeps one test's redaction or tool rules out of the next test.
    setSharedTaskHooks({});
    OnEachDBBackend<SessionDBTest>::TearDown();
  }

  // Uses EXPECT rather than ASSERT because it returns a value. After a failure the caller gets an
  // empty vector, so check the size before calling front(), as one() does.
  std::vector<SharedTask> create(const std::string& session, SharedTaskActor actor, SharedTaskInput in) {
    auto made = createSharedTasks(Context::background(), session, actor, in);
    EXPECT_TRUE(made) << made.error().text();
    return made ? *made : std::vector<SharedTask>{};
  }
  // Makes a single task, by default as the user in webui:a. When creation failed it returns a
  // default SharedTask, and the checks that follow then fail on its values instead of reading past
  // an empty vector.
  SharedTask one(const std::string& session = "webui:a", SharedTaskActor actor = kUser,
                 const std::string& title = "Write the report") {
    auto made = create(session, actor, {.title = title});
    return made.empty() ? SharedTask{} : made.front();
  }
  Result<SharedTask> change(const std::string& session, SharedTaskActor actor, SharedTaskInput in) {
    return changeSharedTask(Context::background(), session, actor, in);
  }
  // Copies id and version from the snapshot passed in, and the version is what the board compares.
  // After a successful change, pass the returned task: an older snapshot yields a stale input,
  // which the stale version test does on purpose.
  SharedTaskInput update(const SharedTask& t) { return {.action = "update", .id = t.id, .version = t.version}; }
  // Maps success to "ok", so one EXPECT_EQ covers both outcomes and prints the refusal text when a
  // change was expected to work.
  std::string errorOf(const Result<SharedTask>& r) { return r ? "ok" : r.error().text(); }
  // Reads past the API to what is stored. Columns are joined with "|" and NULL shows as nothing,
  // so a new task without a project reads "webui:a||pending|agent|1".
  Rows taskRow(std::int64_t id) {
    return rows("SELECT session_key, project_id, status, assignee, version FROM shared_tasks WHERE id=?", dbArgs(id));
  }
  // Numbers the titles from "task 0" to n-1, so a test can tell from a title where in the batch a
  // task stood.
  std::vector<std::string> titles(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("task " + std::to_string(i));
    return out;
  }
};

// Only plain SQL touches the conversation here, so whatever reaches the task comes from the
// triggers. The version counts the changes: 1 at creation, then one more for each real change of
// project.
TEST_P(SharedTasksTest, ProjectChangesReachTasksIncludingToAndFromNoProject) {
  const SharedTask t = one();
  EXPECT_EQ(taskRow(t.id), Rows{"webui:a||pending|agent|1"});
  // No project (NULL) into P, P to Q, Q back to none: each one is followed.
  exec("UPDATE session_meta SET project_id='P' WHERE session_key='webui:a'");
  EXPECT_EQ(taskRow(t.id), Rows{"webui:a|P|pending|agent|2"});
  exec("UPDATE session_meta SET project_id='Q' WHERE session_key='webui:a'");
  EXPECT_EQ(taskRow(t.id), Rows{"webui:a|Q|pending|agent|3"});
  exec("UPDATE session_meta SET project_id=NULL WHERE session_key='webui:a'");
  EXPECT_EQ(taskRow(t.id), Rows{"webui:a||pending|agent|4"});
  // Another column, or the same project again, is no change.
  exec("UPDATE session_meta SET project_id=NULL, archived=0 WHERE session_key='webui:a'");
  // Still version 4. A trigger that fired on any write to the row would give 5 here and make
  // versions held by clients stale for no reason.
  EXPECT_EQ(taskRow(t.id), Rows{"webui:a||pending|agent|4"});

  exec("UPDATE session_meta SET project_id='P' WHERE session_key='webui:a'");
  exec("DELETE FROM projects WHERE id='P'");
  // Joining P made version 5 and deleting P made 6. The task itself survives its project and just
  // loses the link.
  EXPECT_EQ(taskRow(t.id), Rows{"webui:a||pending|agent|6"});
}

TEST_P(SharedTasksTest, RemovingAConversationHandsItsTasksToTheUser) {
  // Neither scope's emptiness may outlive the writes below, the trigger's among them.
  auto listed = [](const char* session) {
    // A failed listing gives 99, which no expectation below uses, so an error cannot pass for an
    // empty scope.
    auto page = listSharedTasks(Context::background(), session, "", false, "all", 0);
    return page ? page->tasks.size() : 99u;
  };
  // Reads the scope while it is empty. If that answer were kept past the two creations, the next
  // check would see 0 instead of 2.
  EXPECT_EQ(listed("webui:a"), 0u);
  const SharedTask open = one("webui:a", kAgent, "open");
  SharedTask done = one("webui:a", kUser, "done");
  EXPECT_EQ(listed("webui:a"), 2u);
  SharedTaskInput finish = update(done);
  finish.status = "completed";
  finish.result = "shipped";
  ASSERT_EQ(errorOf(change("webui:a", kUser, finish)), "ok");
  // The same for the empty key, read just before the delete. The tasks arrive there through a
  // trigger and not through a board call, and the listing at the end must still find both.
  EXPECT_EQ(listed(""), 0u);
  exec("DELETE FROM session_meta WHERE session_key='webui:a'");

  // The adjacent literals join into "||needs_input|user|2": no conversation, no project, and
  // handed to the user in one step from version 1.
  EXPECT_EQ(taskRow(open.id), Rows{"|" "|needs_input|user|2"});
  // Closed work keeps its status. The version is 1 at creation, 2 after completion and 3 after the
  // removal.
  EXPECT_EQ(taskRow(done.id), Rows{"|" "|completed|user|3"});
  // Expecting exactly one row also shows that the completed task got no "unassigned" event,
  // although its row changed too.
  EXPECT_EQ(rows("SELECT task_id, actor, action, session_key, status, assignee, note FROM shared_task_events "
                 "WHERE action='unassigned'"),
            Rows{std::to_string(open.id) +
                 "|system|unassigned||needs_input|user|Conversation removed. Assign a conversation to continue."});
  // The tasks of removed conversations are listed under the empty key.
  auto removed = listSharedTasks(Context::background(), "", "", false, "all", 0);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(removed->tasks.size(), 2u);
}

TEST_P(SharedTasksTest, CreateRefusals) {
  // Three rows for two unusable targets: an archived conversation, and a subagent's, which needs
  // both its session_meta row and the link to its parent. The key webui:none in the cases gets no
  // row at all.
  exec("INSERT INTO session_meta (session_key, archived) VALUES ('webui:old', 1)");
  exec("INSERT INTO session_meta (session_key) VALUES ('subagent:c')");
  exec("INSERT INTO session_subagents (session_key, parent_session) VALUES ('subagent:c', 'webui:a')");
  const std::string target = "Choose an existing, active conversation (not a subagent)";
  struct Case {
    std::string session;
    SharedTaskInput in;
    std::string want;
  };
  // Every case breaks one rule and is otherwise valid, so the text shows which check refused it.
  // Counts sit one past the limit: 51 titles against 50, 16001 bytes of description, and 801 bytes
  // of title including the leading space.
  const std::vector<Case> cases = {
      {"webui:a", {.title = "x", .titles = {"y"}}, "Choose title or titles"},
      {"webui:a", {}, "Provide 1–50 task titles"},
      {"webui:a", {.titles = titles(51)}, "Provide 1–50 task titles"},
      {"webui:a", {.title = "x", .assignee = "admin"}, "Invalid assignee or description (max 16 KB)"},
      {"webui:a", {.title = "x", .description = std::string(16001, 'd')}, "Invalid assignee or description (max 16 KB)"},
      {"webui:a", {.title = " \n\t"}, "Task title is required (max 800 bytes)"},
      // Surrounding white space counts against the limit before the title is trimmed.
      {"webui:a", {.title = " " + std::string(800, 't')}, "Task title is required (max 800 bytes)"},
      {"webui:a", {.titles = {"fine", ""}}, "Task title is required (max 800 bytes)"},
      {"webui:none", {.title = "x"}, target},
      {"webui:old", {.title = "x"}, target},
      {"subagent:c", {.title = "x"}, target},
      {"", {.title = "x"}, target},
  };
  for (const Case& c : cases) {
    auto r = createSharedTasks(Context::background(), c.session, kUser, c.in);
    EXPECT_EQ(r ? "ok" : r.error().text(), c.want) << c.session;
  }
  // Zero rows also covers the batch of "fine" and an empty title: its good first title was not
  // stored before the second one was refused.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM shared_tasks"), Rows{"0"});
  // The other side of the boundary: exactly 800 bytes is accepted and stored uncut.
  EXPECT_EQ(one("webui:a", kUser, std::string(800, 't')).title.size(), 800u);
}

TEST_P(SharedTasksTest, OpenTaskLimitHoldsForTheWholeBatch) {
  // Three batches of 50 and one single task make 151 open tasks. Another 50 would make 201, one
  // over the limit of 200.
  for (int i = 0; i < 3; ++i) create("webui:a", kUser, {.titles = titles(50)});
  one("webui:a", kUser, "the 151st");
  auto refused = createSharedTasks(Context::background(), "webui:a", kUser, {.titles = titles(50)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "A conversation can have up to 200 open shared tasks");
  // Still 151: the batch is refused as a whole, although 49 of its tasks would have fitted.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM shared_tasks"), Rows{"151"});

  // One closed leaves 150 open, and a batch of 50 fits; its order is the order given.
  auto page = listSharedTasks(Context::background(), "webui:a", "", false, "open", 0);
  ASSERT_TRUE(page);
  // Listings run newest first, so front() is the 151st task. Cancelling needs no result, unlike
  // completion.
  SharedTaskInput cancel = update(page->tasks.front());
  cancel.status = "cancelled";
  ASSERT_EQ(errorOf(change("webui:a", kUser, cancel)), "ok");
  // 150 open plus 50 is exactly 200, so the limit itself is allowed and the cancelled task no
  // longer counts.
  auto made = create("webui:a", kUser, {.titles = titles(50)});
  ASSERT_EQ(made.size(), 50u);
  EXPECT_EQ(made.front().title, "task 0");
  // Ids rise in the order of the given titles. Lists sort by id downwards, so the last title of a
  // batch comes up first in them.
  EXPECT_LT(made.front().id, made.back().id);
}

TEST_P(SharedTasksTest, StaleVersionIsRefusedAndChangesNothing) {
  const SharedTask t = one();
  SharedTaskInput first = update(t);
  first.progress = "half";
  ASSERT_EQ(errorOf(change("webui:a", kUser, first)), "ok");
  // Built from the same snapshot as the first change, so it still carries version 1 while the row
  // is at 2.
  SharedTaskInput stale = update(t);
  stale.title = "other";
  EXPECT_EQ(errorOf(change("webui:a", kUser, stale)), "Task changed; reload its current version before updating");
  // The first change's progress is kept and the refused title is not written, not even in part.
  EXPECT_EQ(rows("SELECT title, progress, version FROM shared_tasks"), Rows{"Write the report|half|2"});
  // A task of another conversation is not this one's to change.
  SharedTaskInput elsewhere = update(t);
  // Sets the version that is current, so the refusal below can only be about the conversation and
  // not about a stale version.
  elsewhere.version = 2;
  EXPECT_EQ(errorOf(change("webui:b", kUser, elsewhere)),
            "Task is not assigned to this conversation; refresh shared_tasks");
}

TEST_P(SharedTasksTest, ChangeRefusals) {
  const SharedTask t = one("webui:a", kAgent);
  struct Case {
    SharedTaskActor actor;
    SharedTaskInput in;
    std::string want;
  };
  // Shared by the two ways an agent can return a task: naming the user as assignee, or setting
  // needs_input. A note of white space counts as none.
  const std::string needsNote = "Returning a task requires a note explaining what the user needs to do";
  // Most cases carry version 1, which stays current because nothing here succeeds. If one case did
  // go through, the version would rise and later cases would fail with the stale version text.
  const std::vector<Case> cases = {
      {kUser, {.action = "update", .id = 0, .version = 1}, "Task ID, current version and a bounded note are required"},
      {kUser, {.action = "update", .id = t.id, .version = 0}, "Task ID, current version and a bounded note are required"},
      {kUser, {.action = "update", .id = t.id, .version = 1, .note = std::string(8001, 'n')},
       "Task ID, current version and a bounded note are required"},
      {kUser, {.action = "delete", .id = t.id, .version = 1}, "Unsupported task action"},
      {kAgent, {.action = "move", .id = t.id, .version = 1, .targetSession = "webui:b"},
       "Only the user can move a task to another conversation"},
      {kUser, {.action = "update", .id = t.id, .version = 1, .progress = std::string(8001, 'p')},
       "Task text is too long"},
      {kUser, {.action = "update", .id = t.id, .version = 1, .title = "  "}, "Task title is required"},
      {kUser, {.action = "update", .id = t.id, .version = 1, .status = "done"}, "Invalid status"},
      {kUser, {.action = "update", .id = t.id, .version = 1, .assignee = "bot"}, "Assignee must be agent or user"},
      {kAgent, {.action = "update", .id = t.id, .version = 1, .assignee = "user"}, needsNote},
      {kAgent, {.action = "update", .id = t.id, .version = 1, .status = "needs_input", .note = " "}, needsNote},
      // A result of white space is no result, for the user too.
      {kUser, {.action = "update", .id = t.id, .version = 1, .status = "completed", .result = " \n"},
       "Completion requires a result describing what was done and verified"},
      {kUser, {.action = "move", .id = t.id, .version = 1, .targetSession = "webui:none"},
       "Choose an existing, active conversation (not a subagent)"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(change("webui:a", c.actor, c.in)), c.want) << c.in.action;
  EXPECT_EQ(taskRow(t.id), Rows{"webui:a||pending|agent|1"});
  // The single event is the creation, so refused changes leave no trace in the history.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM shared_task_events"), Rows{"1"});
}

// Assignee and status move together: giving either half of a hand-over sets the other. The user
// can reverse it, the agent cannot.
TEST_P(SharedTasksTest, AgentHandsTasksBackWithANoteAndCannotReclaimThem) {
  const SharedTask a = one("webui:a", kAgent, "a");
  SharedTaskInput back = update(a);
  back.assignee = "user";
  back.note = "  Please pick the colour.  ";
  auto returned = change("webui:a", kAgent, back);
  ASSERT_TRUE(returned) << returned.error().text();
  // Only the assignee was sent. The status follows from it, and the note is stored without its
  // surrounding spaces.
  EXPECT_EQ(returned->status, "needs_input");
  EXPECT_EQ(returned->lastNote, "Please pick the colour.");
  EXPECT_EQ(returned->version, 2);
  // Starts from the returned task at version 2, so the refusal is about who owns the task and not
  // about its version.
  SharedTaskInput again = update(*returned);
  again.progress = "still on it";
  EXPECT_EQ(errorOf(change("webui:a", kAgent, again)),
            "This task belongs to the user or is closed; do not continue work on it");

  // Setting needs_input alone hands the task over as well.
  const SharedTask b = one("webui:a", kAgent, "b");
  SharedTaskInput ask = update(b);
  ask.status = "needs_input";
  ask.note = "Which host?";
  auto asked = change("webui:a", kAgent, ask);
  ASSERT_TRUE(asked) << asked.error().text();
  EXPECT_EQ(asked->assignee, "user");

  // The user giving it back to the agent makes it pending again.
  SharedTaskInput give = update(*asked);
  give.assignee = "agent";
  auto given = change("webui:a", kUser, give);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->status, "pending");
  EXPECT_EQ(given->assignee, "agent");
}

// The second value of each pair is the result expected after reopening: pending and in_progress
// drop it, while needs_input leaves it for the user to read.
TEST_P(SharedTasksTest, ReopeningClearsTheResultOnlyForWorkStates) {
  for (const auto& [status, result] : std::vector<std::pair<std::string, std::string>>{
           {"pending", ""}, {"in_progress", ""}, {"needs_input", "old result"}}) {
    const SharedTask t = one();
    SharedTaskInput finish = update(t);
    finish.status = "completed";
    // The spaces show that the result is trimmed when stored, so the kept value below is "old
    // result" without them.
    finish.result = " old result ";
    auto done = change("webui:a", kUser, finish);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->result, "old result");
    // Sends no result of its own, so what is left afterwards is decided by the new status alone.
    SharedTaskInput reopen = update(*done);
    reopen.status = status;
    auto opened = change("webui:a", kUser, reopen);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->result, result) << status;
  }
}

TEST_P(SharedTasksTest, MovesKeepTextsAndPauseWorkInProgress) {
  // Puts just the target in a project, so the move has to change the task's project as well as its
  // conversation.
  exec("UPDATE session_meta SET project_id='P' WHERE session_key='webui:b'");
  const SharedTask t = one("webui:a", kAgent);
  SharedTaskInput start = update(t);
  start.status = "in_progress";
  start.progress = "begun";
  auto started = change("webui:a", kAgent, start);
  ASSERT_TRUE(started);
  // Uses the version after the start, which raised it. The one in t would be refused as stale.
  SharedTaskInput move = {.action = "move", .id = t.id, .version = started->version, .targetSession = "webui:b"};
  auto moved = change("webui:a", kUser, move);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->session, "webui:b");
  EXPECT_EQ(moved->project, "P");
  // Work in progress falls back to pending because the new conversation has not begun it. The
  // progress text goes along, so what was done is not lost.
  EXPECT_EQ(moved->status, "pending");
  EXPECT_EQ(moved->progress, "begun");
  // Takes the newest event by id. Its session_key is the conversation the task went to, not the
  // one it left.
  EXPECT_EQ(rows("SELECT actor, action, session_key FROM shared_task_events WHERE task_id=? ORDER BY id DESC LIMIT 1",
                 dbArgs(t.id)),
            Rows{"user|move|webui:b"});
}

// Restricted marks work an agent made or changed in a protected conversation, and such a task may
// not be moved out of it. A task the user creates there stays unrestricted until the agent changes
// it.
TEST_P(SharedTasksTest, ProtectedConversationsRestrictAgentTasks) {
  SessionTemplatePolicy policy;
  policy.locks.systemPrompt = true;
  // Written with the policy encoder, so the row has the form that the policy reader expects.
  exec("INSERT INTO session_template_locks (session_key, policy) VALUES ('webui:a', ?)",
       dbArgs(encodeTemplatePolicy(policy)));
  const SharedTask byUser = one("webui:a", kUser, "user's");
  EXPECT_FALSE(byUser.restricted);
  const SharedTask byAgent = one("webui:a", kAgent, "agent's");
  EXPECT_TRUE(byAgent.restricted);
  SharedTaskInput move = {.action = "move", .id = byAgent.id, .version = 1, .targetSession = "webui:b"};
  EXPECT_EQ(errorOf(change("webui:a", kUser, move)), "A protected template task must stay in its original conversation");
  // Reuses the input with version 1, which the refused move did not raise. Naming the conversation
  // the task is already in is accepted, since it does not leave.
  move.targetSession = "webui:a";
  EXPECT_EQ(errorOf(change("webui:a", kUser, move)), "ok");

  // A task the agent changes there becomes restricted; a use-only template protects as well.
  exec("DELETE FROM session_template_locks");
  // The lock rows are gone by now, so protection can come from this hook alone.
  setSharedTaskHooks({.templateUseOnly = [](std::string_view key) { return key == "webui:a"; }});
  // byUser has not been changed since its creation, so its snapshot still holds the current
  // version.
  SharedTaskInput work = update(byUser);
  work.progress = "x";
  auto worked = change("webui:a", kAgent, work);
  ASSERT_TRUE(worked) << worked.error().text();
  EXPECT_TRUE(worked->restricted);
}

TEST_P(SharedTasksTest, AgentTextsHaveVaultValuesMasked) {
  // Stands in for the Vault's masking. The search can restart from the beginning each time because
  // "[X]" does not contain the six letters looked for, so the loop ends.
  setSharedTaskHooks({.redact = [](std::string_view, std::string_view text) {
    std::string out(text);
    for (auto at = out.find("s3cret"); at != std::string::npos; at = out.find("s3cret")) out.replace(at, 6, "[X]");
    return out;
  }});
  const SharedTask agent = one("webui:a", kAgent, "use s3cret");
  // Masking applies on creation, and the checks below show the same for progress and note on a
  // change.
  EXPECT_EQ(agent.title, "use [X]");
  SharedTaskInput in = update(agent);
  in.progress = "tried s3cret";
  in.note = "note s3cret";
  auto changed = change("webui:a", kAgent, in);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->progress, "tried [X]");
  EXPECT_EQ(changed->lastNote, "note [X]");
  // With the same hook in place the user's text is stored as typed: the actor decides, not the
  // conversation.
  EXPECT_EQ(one("webui:a", kUser, "user s3cret").title, "user s3cret");
}

TEST_P(SharedTasksTest, ListingPagesAndCountsTheWholeScope) {
  // No WHERE, so both conversations join P and the project scope below spans them.
  exec("UPDATE session_meta SET project_id='P'");
  // webui:a gets 50 tasks for the agent and then one for the user, which is one more than a page
  // holds. webui:b gets a single closed task.
  create("webui:a", kAgent, {.titles = titles(50)});
  create("webui:a", kUser, {.titles = {"x"}, .assignee = "user"});
  const SharedTask closed = one("webui:b", kUser, "closed");
  SharedTaskInput cancel = update(closed);
  cancel.status = "cancelled";
  ASSERT_TRUE(change("webui:b", kUser, cancel));

  auto first = listSharedTasks(Context::background(), "webui:a", "", false, "", 0);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->tasks.size(), 50u);
  EXPECT_EQ(first->tasks.front().title, "x");
  // The cursor is the id of the last task shown, and the next page continues with lower ids.
  EXPECT_EQ(first->next, first->tasks.back().id);
  // Counts cover the scope rather than the page: 51 pending although 50 are shown. agent_open
  // leaves out the one assigned to the user.
  EXPECT_EQ(first->counts, (SharedTaskCounts{{"agent_open", 50}, {"pending", 51}}));
  auto second = listSharedTasks(Context::background(), "webui:a", "", false, "open", first->next);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->tasks.size(), 1u);
  EXPECT_EQ(second->tasks.front().title, "task 0");
  // Zero means that no further page exists. It is also the value that asks for the first page.
  EXPECT_EQ(second->next, 0);

  struct Case {
    std::string session, project;
    bool all;
    std::string state;
    std::size_t tasks;
  };
  // In the third case P holds 52 tasks, 51 from webui:a and one from webui:b, and the page stops
  // at 50. In the last, the closed task is found with the all flag set.
  for (const Case& c : std::vector<Case>{{"webui:b", "", false, "closed", 1},
                                         {"webui:b", "", false, "open", 0},
                                         {"", "P", false, "all", 50},
                                         {"webui:b", "P", true, "closed", 1}}) {
    auto page = listSharedTasks(Context::background(), c.session, c.project, c.all, c.state, 0);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->tasks.size(), c.tasks) << c.session << " " << c.project << " " << c.state;
  }
  auto everything = listSharedTasks(Context::background(), "", "", true, "all", 0);
  ASSERT_TRUE(everything);
  // The cancelled task has the default assignee, agent, yet agent_open stays at 50 because it
  // counts open tasks only.
  EXPECT_EQ(everything->counts, (SharedTaskCounts{{"agent_open", 50}, {"cancelled", 1}, {"pending", 51}}));
}

TEST_P(SharedTasksTest, GetShowsTheNewestEventsFirst) {
  const SharedTask t = one();
  SharedTaskInput in = update(t);
  // A note by itself is a valid change. It becomes lastNote and adds an event.
  in.note = "first note";
  ASSERT_TRUE(change("webui:a", kUser, in));
  auto detail = getSharedTask(Context::background(), "webui:a", t.id);
  ASSERT_TRUE(detail) << detail.error().text();
  EXPECT_EQ(detail->task.lastNote, "first note");
  ASSERT_EQ(detail->events.size(), 2u);
  EXPECT_EQ(detail->events[0].action, "update");
  EXPECT_EQ(detail->events[1].action, "created");
  // Reading is bound to the conversation too: a valid id from elsewhere is refused rather than
  // shown.
  auto other = getSharedTask(Context::background(), "webui:b", t.id);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "Task is not assigned to this conversation");
}

TEST_P(SharedTasksTest, DispatchQueuesOneMessageUntilItIsDelivered) {
  const SharedTask a = one("webui:a", kAgent, "a");
  const SharedTask b = one("webui:a", kAgent, "b");
  // Open but assigned to the user, so it must be missing from the queued message and from the
  // count of queued events.
  SharedTaskInput give = {.title = "users", .assignee = "user"};
  create("webui:a", kUser, give);

  auto queued = dispatchSharedTasks(Context::background(), "webui:a");
  ASSERT_TRUE(queued) << queued.error().text();
  EXPECT_TRUE(queued->starts_with("shared-task-"));
  // The prefix "shared-task-" has 12 characters and the unique part 32.
  EXPECT_EQ(queued->size(), 12u + 32u);
  auto queue = rows("SELECT id, session_key, mode, state, body FROM chat_message_queue");
  ASSERT_EQ(queue.size(), 1u);
  // The message names the tasks in order of creation, a before b, and goes on directly after b, so
  // the user's task is not listed.
  EXPECT_TRUE(queue[0].starts_with(*queued + "|webui:a|next|pending|Please work through these shared tasks in this "
                                               "conversation: #" + std::to_string(a.id) + ", #" + std::to_string(b.id) +
                                               ". First use shared_tasks"))
      << queue[0];
  EXPECT_EQ(rows("SELECT session_key FROM chat_queue_state"), Rows{"webui:a"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM shared_task_events WHERE actor='user' AND action='queued'"), Rows{"2"});
  auto detail = getSharedTask(Context::background(), "webui:a", a.id);
  ASSERT_TRUE(detail);
  EXPECT_TRUE(detail->task.queued);
  // Queuing counts as a change of the task, so an update built from the version before it would be
  // stale.
  EXPECT_EQ(detail->task.version, 2);

  auto twice = dispatchSharedTasks(Context::background(), "webui:a");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "These tasks are already queued; wait for the conversation");
  // Delivery is what frees the tasks for another dispatch, even though they are still open.
  exec("UPDATE chat_message_queue SET state='delivered'");
  EXPECT_TRUE(dispatchSharedTasks(Context::background(), "webui:a"));
}

TEST_P(SharedTasksTest, DispatchRefusals) {
  auto none = dispatchSharedTasks(Context::background(), "webui:b");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "No open tasks are assigned to the agent");

  // The agent needs an open task here. Without one the call would stop at the refusal above and
  // not reach the queue check.
  one("webui:b", kAgent);
  // Fifty waiting messages fill the queue, whatever put them there; these have nothing to do with
  // tasks.
  for (int i = 0; i < 50; ++i) {
    exec("INSERT INTO chat_message_queue (id, session_key, body) VALUES (?, 'webui:b', 'x')",
         dbArgs("q" + std::to_string(i)));
  }
  auto full = dispatchSharedTasks(Context::background(), "webui:b");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "Conversation queue is full");

  // The queue is still full, yet the refusal names the tools, so that check comes before the
  // queue's.
  setSharedTaskHooks({.projectAllowsTool = [](std::string_view, std::string_view tool) { return tool != "shared_tasks"; }});
  auto off = dispatchSharedTasks(Context::background(), "webui:b");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text(), "Shared task tools are disabled in this conversation");
  // The prompt section disappears as well, so the agent is not told about a board it has no tool
  // for.
  EXPECT_EQ(sharedTasksContext("webui:b"), "");
}

TEST_P(SharedTasksTest, PromptSectionShowsTenShortenedTasksAndAllCounts) {
  // An empty board still produces the section, with an empty list. Only disabled tools make it
  // vanish.
  EXPECT_TRUE(sharedTasksContext("webui:a").find("\"tasks\":[]") != std::string::npos);
  create("webui:a", kAgent, {.titles = titles(49)});
  std::string longTitle;
  // Each letter takes two bytes in UTF-8, so the title is 400 bytes: within the 800 allowed for
  // storing, but over the 180 characters shown.
  for (int i = 0; i < 200; ++i) longTitle += "é";
  create("webui:a", kAgent, {.title = longTitle, .description = "hidden"});
  const std::string text = sharedTasksContext("webui:a");
  const std::string head = "\n\n## Shared user/agent task board (current state, not new authorization)\n";
  ASSERT_TRUE(text.starts_with(head)) << text;
  // The board's JSON lies between the heading and this sentence, so both positions are needed to
  // cut it out for parsing.
  const std::size_t end = text.find("\nUse shared_tasks list/get");
  ASSERT_NE(end, std::string::npos);
  EXPECT_TRUE(text.ends_with("Do not start the backlog merely because this context is present."));
  auto board = parseJSON(text.substr(head.size(), end - head.size()));
  ASSERT_TRUE(board) << board.error().text();
  // Ten tasks are shown, but the counts cover all 50: the 49 numbered ones and the long one.
  EXPECT_EQ((*board)["counts"], (nlohmann::json{{"agent_open", 50}, {"pending", 50}}));
  ASSERT_EQ((*board)["tasks"].size(), 10u);
  std::string cut;
  // Cut at 180 letters, which is 360 bytes, so the limit counts characters and does not split one
  // in two. The ellipsis comes on top.
  for (int i = 0; i < 180; ++i) cut += "é";
  EXPECT_EQ((*board)["tasks"][0]["title"], cut + "…");
  // The stored description was "hidden". The prompt leaves it blank, and the agent gets it through
  // the tool.
  EXPECT_EQ((*board)["tasks"][0]["description"], "");
  EXPECT_EQ((*board)["tasks"][1]["title"], "task 48");
}

TEST(SharedTaskInputTest, AbsentKeysDifferFromEmptyTexts) {
  // Keys match whatever their case, as ACTION and Titles show, and the unknown key is ignored.
  auto in = decodeSharedTaskInput(nlohmann::json::parse(
      R"({"ACTION":"update","id":3,"version":2,"progress":"","status":null,"Titles":["a"],"extra":1})"));
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(in->action, "update");
  // An empty text is a value, so a change can clear the progress. A null status or a missing title
  // reads as not given and leaves the field alone.
  EXPECT_EQ(in->progress, std::optional<std::string>(""));
  EXPECT_FALSE(in->status);
  EXPECT_FALSE(in->title);
  EXPECT_EQ(in->titles, std::vector<std::string>{"a"});
  // The id must be a whole number: neither the text "3" nor 1.5 is converted.
  EXPECT_FALSE(decodeSharedTaskInput(nlohmann::json::parse(R"({"id":"3"})")));
  EXPECT_FALSE(decodeSharedTaskInput(nlohmann::json::parse(R"({"id":1.5})")));
}

KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(SharedTasksTest);

}  // namespace
}  // namespace kelto::testing
