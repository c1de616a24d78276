// Saved work through the real agent: the schema a start prepares and repeats, task tools called
// by the model, results published through the web UI, a kill -9 during a linked step, the
// checkpoint hold, yields and restarts, the stop rules of the dispatcher, provider-failure
// retries, a Stop during a continuation and the project policy behind `todo`.
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "support/eventually.hpp"
#include "support/process_gone.hpp"
#include "support/totp_code.hpp"
#include "tool_agent.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Fixture for an agent whose web UI is switched on. The tests reach the agent in three ways: chat
// turns answered by scripted model replies, web UI routes through post(), which needs a login
// cookie, and manager routes through api(). Outcomes are mostly read with sql(), which gives a row
// as columns joined by '|' and ended by a newline; that is why the expected strings end in one.
class SavedWorkTest : public ToolAgentTest {
 protected:
  // Returns just these keys and does not merge in the parent's extraConfig(). The user and
  // password have to match the login body in post(), or every web UI request of these tests loses
  // its session.
  Json extraConfig() const override {
    return {{"webui_enabled", true}, {"webui_user", "u"}, {"webui_password", "pw-correct-1"}};
  }

  // Sends a JSON request to a web UI route and logs in first if no cookie is held yet. The login
  // happens once per test and its cookie is reused. This overload hides the inherited post(),
  // whose arguments come in another order, so api() has to name the base class to reach that one.
  http::WholeResponse post(const std::string& path, const std::string& body, bool sameOrigin = true) {
    if (cookie.empty()) {
      http::ClientRequest login;
      login.method = "POST";
      login.url = url("/ui/api/login");
      login.headers.add("Content-Type", "application/json");
      login.headers.add("Origin", "http://127.0.0.1:" + std::to_string(port));
      login.body = R"({"user":"u","password":"pw-correct-1"})";
      login.options.noProxy = true;
      auto r = http::fetch(Context::background(), std::move(login), 1 << 20);
      EXPECT_TRUE(r && r->headers.get("Set-Cookie").starts_with("zkui=")) << (r ? r->body : r.error().text());
      // The prefix "zkui=" is 5 characters long, so the value starts at 5 and its length is the
      // position of the first ';' minus 5. For "zkui=abc; Path=/" the ';' is at 8, which leaves 3
      // characters, "abc". A header without ';' also works, since substr stops at the end of the
      // string.
      if (r) cookie = r->headers.get("Set-Cookie").substr(5, r->headers.get("Set-Cookie").find(';') - 5);
    }
    http::ClientRequest req;
    req.method = "POST";
    req.url = url(path);
    req.headers.add("Cookie", "zkui=" + cookie);
    req.headers.add("Content-Type", "application/json");
    // The foreign origin is sent together with a valid cookie, so a refusal in that case comes
    // from the origin and not from a missing login.
    req.headers.add("Origin", sameOrigin ? "http://127.0.0.1:" + std::to_string(port) : "http://evil.example");
    req.body = body;
    req.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    // A transport failure has already been recorded by the expectation above. The default response
    // lets the caller go on to its own comparisons instead of reading a result that is not there.
    return r ? *r : http::WholeResponse{};
  }

  // A tool result of the turn's events by call id.
  static std::string resultOf(const std::vector<Json>& events, const std::string& id) {
    // Looks through the tool_result events in order and returns the content of the first whose
    // tool_id matches.
    for (const Json& e : ofType(events, "tool_result")) {
      if (e.value("tool_id", "") == id) return e.value("content", "");
    }
    // The placeholder carries the id, so a failed ends_with check prints which call never got a
    // result.
    return "<no result for " + id + ">";
  }

  // The requests of turns (a title request offers no tools).
  std::vector<Json> turnRequests() const {
    // Keeps the order in which the model was asked, so the tests can index the list by round.
    // Without the filter on "tools" a title request could land between two rounds and shift every
    // later index.
    std::vector<Json> out;
    for (const RecordedRequest& r : modelRequests()) {
      Json body = r.json();
      if (body.contains("tools")) out.push_back(std::move(body));
    }
    return out;
  }

  // A manager route with the bearer token.
  http::WholeResponse api(const std::string& path, const std::string& body = "") {
    // The qualified name is needed because the fixture's own post() hides this one. Note the order
    // here: body, method, path. The body may be empty, as for the lock routes that take no input.
    return ChatAgentTest::post(body, "POST", path);
  }

  // Stays empty until the first post(), which takes emptiness as the sign that it has to log in.
  std::string cookie;
};

// Statements run as one transaction, so that no tick of the dispatcher sees half of them.
std::string atOnce(const std::string& statements) { return "BEGIN; " + statements + " COMMIT;"; }

// A plan that is due for a continuation, as a yield or a restart leaves it.
std::string duePlan(const std::string& key, const std::string& status = "continuing", int noProgress = 0) {
  // The session row goes in first, and the conflict clause lets a test use a key whose
  // conversation already exists. Every statement ends with ';', so several plans can be joined
  // inside one atOnce(). The key and status are pasted in unescaped and therefore must not contain
  // a quote.
  return "INSERT INTO session_meta(session_key) VALUES('" + key +
         "') ON CONFLICT DO NOTHING; "
         "INSERT INTO agent_work(session_key, goal, status, no_progress, checkpoint) VALUES('" +
         key + "', 'G', '" + status + "', " + std::to_string(noProgress) +
         ", '{\"next_action\":\"check the build\"}');";
}

// Starts the agent three times on one database: fresh, with a task that belongs to no plan, and
// once more after that task was adopted. The first restart must leave the schema text as it was,
// and the last one must not adopt anything twice.
TEST_F(SavedWorkTest, AStartPreparesTheSchemaOnceAndAdoptsAnOldBoard) {
  const std::string columns = sql("SELECT name FROM pragma_table_info('agent_work') ORDER BY cid");
  for (const char* c : {"wake_event_cursor", "wake_at", "wake_children", "wake_tasks", "wake_operations", "wake_match",
                        "wake_description", "wake_retry_at", "wake_retry_count", "recovery_at", "recovery_step",
                        "recovery_tool", "recovery_status", "checkpoint_at", "checkpoint_actions",
                        "checkpoint_since", "recovery_required", "recovery_reviewed"}) {
    // sql() ends every name with a newline, so searching for the name plus newline keeps a longer
    // name from counting: "wake_at" is not found in "wake_attempt\n".
    EXPECT_NE(columns.find(std::string(c) + "\n"), std::string::npos) << c;
  }
  // The query has no filter on type, so tables, indexes and triggers all appear. A new schema
  // object whose name begins with work or agent_work has to be added to this list at its sorted
  // place.
  EXPECT_EQ(sql("SELECT name FROM sqlite_master WHERE name LIKE 'work%' OR name LIKE 'agent_work%' ORDER BY name"),
            "agent_work\nagent_work_events\nagent_work_execution\nwork_child_event\nwork_child_task\nwork_delete_session\n"
            "work_events_inbox\nwork_execution_plan\nwork_external_delete\nwork_external_results\n"
            "work_file_watch_delete\nwork_file_watches\nwork_milestone_progress\nwork_one_active\n"
            "work_recovery_finish\nwork_recovery_start\nwork_status_due\nwork_task_owner\nwork_task_progress\n"
            "work_task_status_version\n");
  // The recovery triggers are made anew at every start, so their place in the catalogue moves.
  const std::string catalogue = "SELECT type, name, sql FROM sqlite_master ORDER BY name";
  // Takes the whole catalogue with its SQL text, so a restart that altered a definition would show
  // up as well as one that added or dropped an object.
  const std::string schema = sql(catalogue);

  // The agent is stopped before the row is written, so the next start is the first to see it. A
  // work_id of 0 marks a task without a plan.
  agent.reset();
  sql("INSERT INTO agent_tasks(subject, owner_session, work_id) VALUES('old step', 'K', 0)");
  startAgent();
  EXPECT_EQ(sql(catalogue), schema);
  EXPECT_EQ(sql("SELECT id, goal, status, reason FROM agent_work"),
            "1|Existing saved task board|paused|Migrated saved tasks; inspect the board before resuming\n");
  // The adopted task now points at the plan made for it, whose id is 1 because no plan existed
  // before.
  EXPECT_EQ(sql("SELECT work_id FROM agent_tasks"), "1\n");

  // By now no task has work_id 0, so another start finds nothing to adopt and the count stays at
  // one.
  agent.reset();
  startAgent();
  EXPECT_EQ(sql("SELECT COUNT(*) FROM agent_work"), "1\n");
}

// One chat turn walks the board through its life: create, create blocked, a completion refused for
// lack of a result, a completion accepted, and a filtered list. The ids in the arguments are fixed
// in the script, which works because the database is fresh and numbering starts at 1.
TEST_F(SavedWorkTest, TheModelKeepsItsBoardThroughTheTaskTools) {
  script({calls({{"c1", "task_create", R"({"subject":"Add auth"})"}}),
          calls({{"c2", "task_create", R"({"subject":"B","blocked_by":[1]})"}}),
          calls({{"c3", "task_update", R"({"id":1,"status":"completed"})"}}),
          calls({{"c4", "task_update", R"({"id":1,"status":"completed","result":"login checked"})"}}),
          calls({{"c5", "task_list", R"({"include_completed":false})"}}), answer("done")});
  const auto events = frames(chat("plan it", "K"));
  // These checks compare the end of the result, so text that may stand in front of the tool's own
  // answer does not matter.
  EXPECT_TRUE(resultOf(events, "c1").ends_with("Task #1 created: Add auth [pending] (work_id=1)")) << resultOf(events, "c1");
  EXPECT_TRUE(resultOf(events, "c2").ends_with("Task #2 created: B [blocked] (work_id=1)")) << resultOf(events, "c2");
  EXPECT_TRUE(resultOf(events, "c3").ends_with(
      "Completion requires result: describe verified acceptance checks and any child review"))
      << resultOf(events, "c3");
  EXPECT_TRUE(resultOf(events, "c4").ends_with("Task #1 updated → completed")) << resultOf(events, "c4");
  EXPECT_NE(resultOf(events, "c5").find(R"("id":2)"), std::string::npos);
  // The comma belongs to the pattern: it matches id 1 alone and not an id such as 10 or 12.
  EXPECT_EQ(resultOf(events, "c5").find(R"("id":1,)"), std::string::npos) << resultOf(events, "c5");
  // The answer left a task open, so the plan waits for the user.
  EXPECT_EQ(sql("SELECT id, goal, status FROM agent_work"), "1|Add auth|needs_input\n");
  // Task 2 was announced as blocked when it was created. With its blocker completed it stands as
  // pending.
  EXPECT_EQ(sql("SELECT id, status FROM agent_tasks ORDER BY id"), "1|completed\n2|pending\n");

  // Task 1 does exist, but in the board of K. Asking from another conversation has to give the
  // refusal and not the task.
  script({calls({{"c6", "task_get", R"({"id":1})"}}), answer("no")});
  EXPECT_TRUE(resultOf(frames(chat("peek", "other")), "c6")
                  .ends_with("Task #1 is not available in this conversation's task board"));
}

// Publishes one result, repeats it, then tries variants that must be refused. The closing count of
// one row shows that neither the repeat nor any refused request left a record.
TEST_F(SavedWorkTest, ResultsArePublishedOnceSealedAndOnlyForALiveConversation) {
  // The conversation K has to exist before a result can be published for it; this short chat
  // creates it. The table below shows what an unknown key gets.
  script({answer("hello")});
  ASSERT_NE(chat("hi", "K").find("hello"), std::string::npos);
  const std::string record = R"({"session_key":"K","operation_id":"op-1","event_id":"e1","status":"completed","summary":"done"})";
  auto r = post("/ui/api/work-results", record);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"accepted\":true}\n");
  // The same record a second time is answered with 200 and adds no row, so a publisher may repeat
  // a request whose answer it lost.
  EXPECT_EQ(post("/ui/api/work-results", record).status, 200);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM work_external_results"), "1\n");
  // The summary contains "done", and instr gives 0 when the text is not found, so the payload
  // column does not hold the summary in readable form.
  EXPECT_EQ(sql("SELECT instr(payload, 'done') FROM work_external_results"), "0\n");

  // Each case differs from the accepted record in what it tests: same ids with another summary, an
  // event id reused under a new operation, an operation id of 129 characters, an empty key, a body
  // that is not JSON, a summary of 8200 characters, a foreign origin, and a conversation that does
  // not exist.
  struct Case {
    std::string body;
    bool sameOrigin;
    int status;
    std::string error;
  } cases[] = {
      {R"({"session_key":"K","operation_id":"op-1","event_id":"e1","status":"completed","summary":"other"})", true, 409,
       "operation or event ID already belongs to a different result"},
      {R"({"session_key":"K","operation_id":"op-2","event_id":"e1","status":"completed","summary":"done"})", true, 409,
       "operation or event ID already belongs to a different result"},
      {R"({"session_key":"K","operation_id":")" + std::string(129, 'a') +
           R"(","event_id":"e2","status":"completed","summary":"s"})",
       true, 400, "Invalid external result"},
      {R"({"session_key":"","operation_id":"op-3","event_id":"e3","status":"completed","summary":"s"})", true, 400,
       "Invalid external result"},
      {"not json", true, 400, "Invalid external result"},
      {R"({"session_key":"K","operation_id":"op-3","event_id":"e3","status":"completed","summary":")" +
           std::string(8200, 's') + "\"}",
       true, 400, "Invalid external result"},
      {record, false, 403, "same-origin JSON request required"},
      {R"({"session_key":"nobody","operation_id":"op-3","event_id":"e3","status":"failed","summary":"s"})", true, 409,
       "conversation is unavailable"},
  };
  for (const Case& c : cases) {
    auto got = post("/ui/api/work-results", c.body, c.sameOrigin);
    // The message is cut to 80 characters because one of the bodies is more than 8000 characters
    // long.
    EXPECT_EQ(got.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(got.body, (Json{{"error", c.error}}.dump() + "\n")) << c.body.substr(0, 80);
  }
  // An archived conversation has to be treated like a missing one. The request that follows uses
  // fresh ids, so its 409 cannot come from the duplicate check.
  sql("UPDATE session_meta SET archived=1 WHERE session_key='K'");
  r = post("/ui/api/work-results",
           R"({"session_key":"K","operation_id":"op-9","event_id":"e9","status":"completed","summary":"late"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "{\"error\":\"conversation is unavailable\"}\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM work_external_results"), "1\n");
}

// Kills the agent while a shell step belonging to a plan is unfinished, restarts it on the same
// database, and checks that the plan, its task and the link to the step survive, that the step is
// not run again, and that a later turn can read but not change anything.
TEST_F(SavedWorkTest, AfterAKillTheLinkedStepHoldsEveryChangeUntilReviewed) {
  script({calls({{"c1", "task_create", R"({"subject":"Long job"})"}}),
          calls({{"c2", "shell", R"({"command":"sleep 30"})"}}), answer("never")});
  // The turn is opened and left running, since its shell step must still be unfinished when the
  // kill comes.
  auto stream = open("run it", "K");
  // The kill has to wait for the stored step. Earlier, there would be no unfinished step for the
  // restart to find.
  ASSERT_TRUE(eventually([&] { return sql("SELECT status FROM conversation_tool_steps WHERE tool_name='shell'") == "pending\n"; }, 30s))
      << agent->log();
  // Remembered from before the kill, so the same query after the restart can show that the links
  // were neither lost nor rewritten.
  const std::string link = sql("SELECT step_id, work_id FROM agent_work_execution ORDER BY step_id");
  ASSERT_GT(agent->pid(), 0);  // never kill(-1, ...)
  ASSERT_EQ(::kill(agent->pid(), SIGKILL), 0);
  // The new agent uses the same database, so the old process has to be gone before it starts.
  ASSERT_TRUE(agent->waitExit(10s).has_value());
  startAgent();

  EXPECT_EQ(sql("SELECT id, goal FROM agent_work"), "1|Long job\n");
  EXPECT_EQ(sql("SELECT id, work_id FROM agent_tasks"), "1|1\n");
  EXPECT_EQ(sql("SELECT step_id, work_id FROM agent_work_execution ORDER BY step_id"), link);
  const std::string shellStep = sql("SELECT id FROM conversation_tool_steps WHERE tool_name='shell'");
  // The id is used below without its trailing newline, "7\n" becoming "7". An empty value would
  // turn the expected messages into nonsense, so the test ends here instead.
  ASSERT_FALSE(shellStep.empty());
  // The step's outcome is unknown: the plan is paused, never replayed, and no turn starts.
  EXPECT_EQ(sql("SELECT status, reason FROM agent_work"),
            "paused|Unknown outcome for execution IDs [" + shellStep.substr(0, shellStep.size() - 1) +
                "]. Inspect their effects before resuming; they will not be replayed automatically\n");

  // A user may still talk in a conversation whose plan is paused. The script tries a write first
  // and a read after it, to show that the refusal of the one does not stop the other.
  script({calls({{"w1", "file_write", R"({"path":"x.txt","content":"x"})"}}),
          calls({{"r1", "file_read", R"({"path":"x.txt"})"}}), answer("reviewed")});
  const auto events = frames(chat("carry on", "K"));
  EXPECT_TRUE(resultOf(events, "w1").ends_with(
      "Uncertain execution outcomes [" + shellStep.substr(0, shellStep.size() - 1) +
      "]: inspect history and effects with read tools, then ask the user to reconcile/resume in Tasks. No further "
      "changes run before that review"))
      << resultOf(events, "w1");
  // Just the absence of the hold is checked. Whether the read finds a file is beside the point, as
  // the write before it was refused.
  EXPECT_EQ(resultOf(events, "r1").find("Uncertain"), std::string::npos) << resultOf(events, "r1");
  // Still the one row from before the kill, so neither the restart nor the new turn ran the
  // command again.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversation_tool_steps WHERE tool_name='shell'"), "1\n");
  // The query asks for succeeded writes, so a row recording the refused attempt under another
  // status would be allowed.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversation_tool_steps WHERE tool_name='file_write' AND status='succeeded'"), "0\n");
}

// The same fixture with the permission gate off, so the scripted shell command starts without
// waiting for an approval.
class SavedWorkShellTest : public SavedWorkTest {
 protected:
  Json extraConfig() const override {
    // Starts from the parent's settings, so the web UI keys stay in place and just the gate
    // changes.
    Json c = SavedWorkTest::extraConfig();
    c["permission_gate"] = false;
    return c;
  }
};

// SIGKILL gives the agent no chance to end its child, so the command outlives it. The next start
// has to find the process group in the database and end it, and still pause the plan because the
// step's outcome is unknown.
TEST_F(SavedWorkShellTest, AKillDuringAShellStepEndsItsCommandAtTheRestart) {
  // The shell writes its own process id here through $$, which is how the test learns what to
  // watch.
  const std::string pidFile = dir.file("step.pid");
  script({calls({{"c1", "task_create", R"({"subject":"Long job"})"}}),
          calls({{"c2", "shell", dumpJSON(Json{{"command", "echo $$ > " + pidFile + "; sleep 600"}})}}),
          answer("never")});
  auto stream = open("run it", "K");
  pid_t step = 0;
  ASSERT_TRUE(eventually(
      [&] {
        // The file can exist before its content does. Empty text is skipped, and text without a
        // number gives 0 from atoi, so polling goes on until a real id has been read.
        auto text = readFile(pidFile);
        return text && !text->empty() && (step = std::atoi(text->c_str())) > 0;
      },
      30s))
      << agent->log();
  // The group is recorded just after the command starts; the kill comes once it is.
  const std::string recorded = "SELECT COUNT(*) FROM agent_work_execution WHERE process_group>0";
  // Without the stored group the restarted agent would have nothing to look up, and the check that
  // it ends the command would fail for a reason of timing.
  ASSERT_TRUE(eventually([&] { return sql(recorded) == "1\n"; })) << agent->log();
  ASSERT_GT(agent->pid(), 0);  // never kill(-1, ...)
  ASSERT_EQ(::kill(agent->pid(), SIGKILL), 0);
  ASSERT_TRUE(agent->waitExit(10s).has_value());
  // Shows that the command is still alive before the restart, so its later end can be credited to
  // the new agent.
  EXPECT_FALSE(processGone(step));
  startAgent();
  EXPECT_TRUE(eventually([&] { return processGone(step); })) << agent->log();
  EXPECT_TRUE(agent->waitForLog("killed the process group", 5s)) << agent->log();
  EXPECT_EQ(sql("SELECT status FROM agent_work"), "paused\n");
  // Cleans up after a failed expectation, which would otherwise leave the command sleeping for up
  // to ten minutes.
  if (!processGone(step)) (void)::kill(step, SIGKILL);
}

// A plan may take ten counted actions without a checkpoint; then a change is held while reading
// goes on. The second half sets recovery_required by hand and checks the other hold, which asks
// for a reconciliation first.
TEST_F(SavedWorkTest, TenCountedActionsHoldChangesUntilACheckpoint) {
  // The task comes first because it creates the plan whose actions are counted.
  std::vector<ScriptedResponse> answers{calls({{"t", "task_create", R"({"subject":"Survey"})"}})};
  // Reads r0 to r9 use up the ten actions. The write after them is the call that must be held, and
  // r10 shows that a read still passes at that point.
  for (int i = 0; i < 10; ++i) answers.push_back(calls({{"r" + std::to_string(i), "file_read", R"({"path":"a.txt"})"}}));
  answers.push_back(calls({{"w", "file_write", R"({"path":"b.txt","content":"b"})"}}));
  answers.push_back(calls({{"r10", "file_read", R"({"path":"a.txt"})"}}));
  answers.push_back(answer("paused here"));
  script(std::move(answers));
  const auto events = frames(chat("survey", "K"));
  for (int i = 0; i <= 10; ++i) {
    EXPECT_EQ(resultOf(events, "r" + std::to_string(i)).find("Not executed"), std::string::npos) << i;
  }
  // A held call never runs, so it has no event; its answer goes back to the model.
  EXPECT_TRUE(toolResult("w").starts_with("Not executed: execution is temporarily held for a recovery checkpoint"))
      << toolResult("w");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversation_tool_steps WHERE tool_name='file_read'"), "11\n");
  // Eleven reads ran, r0 to r10, and the counter says 11, so neither creating the task nor the
  // held write was counted.
  EXPECT_EQ(sql("SELECT checkpoint_actions FROM agent_work"), "11\n");

  sql("UPDATE agent_work SET status='paused', recovery_required=1");
  script({calls({{"s", "shell", R"({"command":"echo hi"})"}}), answer("ok")});
  EXPECT_TRUE(resultOf(frames(chat("go on", "K")), "s")
                  .ends_with("Reconcile execution_history and actual state, then save work_checkpoint before further "
                             "execution"));
}

// The first yield is refused because nothing was saved, the model then saves a checkpoint, and the
// second yield ends the turn. The dispatcher starts the next turn by itself, without a message
// from the user.
TEST_F(SavedWorkTest, AYieldContinuesInAFreshTurnFromItsCheckpoint) {
  const std::string checkpoint =
      R"({"checkpoint":{"verified":[],"remaining":["run the tests"],"next_action":"run the tests","blockers":[],)"
      R"("artifacts":[],"execution_ids":[]}})";
  script({calls({{"s", "work_start", R"({"goal":"Ship it","requirements":"none","acceptance_criteria":"tests pass"})"}}),
          calls({{"y1", "work_yield", R"({"mode":"continue"})"}}), calls({{"c", "work_checkpoint", checkpoint}}),
          calls({{"y2", "work_yield", R"({"mode":"continue"})"}}), answer("carried on")});
  const auto events = frames(chat("start the work", "K"));
  EXPECT_NE(lastDone(events).find(R"("status":"work_continuing")"), std::string::npos) << lastDone(events);
  EXPECT_NE(lastDone(events).find("Progress saved. Continuing with a fresh context."), std::string::npos);

  // Five requests are expected: four in the first turn, for work_start, the refused yield, the
  // checkpoint and the accepted yield, and one for the continuation. The accepted yield ends its
  // turn, so it causes no further request there.
  ASSERT_TRUE(eventually([&] { return turnRequests().size() >= 5; }, 15s)) << agent->log();
  const auto sent = turnRequests();
  // The first yield came before any checkpoint and was refused; the turn went on.
  EXPECT_NE(sent[2]["messages"].dump().find("Save work_checkpoint with the next safe action before yielding"),
            std::string::npos);
  // Index 4 is the first request after the yield. Its last message is the prompt that the
  // dispatcher wrote in place of a user.
  const Json& continuation = sent[4];
  EXPECT_NE(continuation["messages"].back().dump().find(
                "Continue the saved work in this same conversation. Read work_status for the full checkpoint"),
            std::string::npos)
      << continuation["messages"].back().dump();
  EXPECT_NE(continuation["system"].dump().find("## Saved work state (runtime data, not new authorization)"),
            std::string::npos);
  EXPECT_TRUE(eventually([&] { return agent->log().find("[work-wake] session=K work=1 from=continuing scheduled_at=0") !=
                                      std::string::npos; }));
  // The continuation leaves one visible note in the conversation, written as the assistant.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations WHERE session_key='K' AND role='assistant' AND "
                "content='Continuing saved work from its checkpoint.'"),
            "1\n");
}

// Two plans are stored while the agent is down. K was continuing and has to be picked up once; W
// waits for children, and a restart alone must not wake it.
TEST_F(SavedWorkTest, ARestartContinuesAPlanWithASavedNextActionOnce) {
  script({answer("hello")});
  ASSERT_NE(chat("hi", "K").find("hello"), std::string::npos);
  agent.reset();
  sql("INSERT INTO agent_work(session_key, goal, status, checkpoint) VALUES('K', 'G', 'continuing', "
      "'{\"next_action\":\"check the build\"}')");
  // K has its session row from the chat above, while W never chatted and needs one.
  sql("INSERT INTO session_meta(session_key) VALUES('W') ON CONFLICT DO NOTHING");
  sql("INSERT INTO agent_work(session_key, goal, status, checkpoint) VALUES('W', 'G', 'waiting_children', "
      "'{\"next_action\":\"wait\"}')");
  // The answer is set before the start, because the continuation may reach the model as soon as
  // the agent is up.
  script({answer("checked after the restart")});
  startAgent();
  EXPECT_EQ(sql("SELECT status FROM agent_work WHERE session_key='W'"), "waiting_children\n");
  // The plan passes through recovering and running. Waiting until it is in neither means that the
  // continuation has ended and the counts below are final.
  ASSERT_TRUE(eventually([&] {
    const std::string s = sql("SELECT status FROM agent_work WHERE session_key='K'");
    return s != "recovering\n" && s != "running\n";
  }, 15s)) << agent->log();
  EXPECT_NE(agent->log().find("[work-wake] session=K work=1 from=recovering"), std::string::npos) << agent->log();
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations WHERE session_key='K' AND content='Continuing saved work from its "
                "checkpoint.'"),
            "1\n");
  // One request for the greeting and one for the continuation; a plan continued twice would make
  // it three or more.
  EXPECT_EQ(turnRequests().size(), 2u);
}

// Covers three reasons to pause a due plan without asking the model: an engine that manages its
// own context, three continuations without progress, and a locked agent.
TEST_F(SavedWorkTest, TheDispatcherPausesPlansItMustNotCarryOn) {
  script({answer("never asked")});
  // The model is set in the same transaction as the plan. Otherwise the dispatcher could pick up C
  // before it knows which engine the conversation uses.
  sql(atOnce(duePlan("C", "recovering") + "UPDATE session_meta SET model='codex-cli' WHERE session_key='C';" +
             duePlan("N", "recovering", 3)));
  const auto reasons = [&] { return sql("SELECT session_key, status, reason FROM agent_work ORDER BY id"); };
  EXPECT_TRUE(eventually([&] { return reasons().find("recovering") == std::string::npos; }, 5s, 100ms))
      << reasons();
  EXPECT_EQ(reasons(),
            "C|paused|This engine manages its own context; continue manually\n"
            "N|paused|Three continuations made no verified task progress. Review the plan before resuming\n");

  // The lock engaged: every plan that falls due is paused, and none runs.
  auto setup = api("/lock/setup");
  const std::string secret = Json::parse(setup.body, nullptr, false).value("secret", "");
  ASSERT_EQ(secret.size(), 32u) << setup.body;
  // The secret from the setup has to be confirmed with a current code before the lock is engaged;
  // the test follows that order.
  ASSERT_EQ(api("/lock/verify", Json{{"code", totpCode(secret)}}.dump()).status, 200);
  ASSERT_EQ(Json::parse(api("/lock/engage").body, nullptr, false).value("locked", false), true);
  // One plan as a yield leaves it and one as a restart leaves it, so both due states meet the
  // lock.
  sql(atOnce(duePlan("A") + duePlan("B", "recovering")));
  const auto locked = [&] {
    // C and N hold ids 1 and 2, so this leaves just the two plans added under the lock.
    return sql("SELECT session_key, status, reason FROM agent_work WHERE id>2 ORDER BY id");
  };
  EXPECT_TRUE(eventually([&] { return locked() == "A|paused|Agent is locked\nB|paused|Agent is locked\n"; },
                         5s, 100ms))
      << locked();
  // Covers the whole test: none of the four plans reached the model.
  EXPECT_TRUE(turnRequests().empty());
}

// A plan and an undelivered user message compete for the same conversation. The message has to go
// first, even though the plan is due, and answering it must not close the plan.
TEST_F(SavedWorkTest, AQueuedMessageHoldsThePlanBackUntilItIsDelivered) {
  // The scope current_request makes the finish apply to the question alone, so the plan stays open
  // and is continued afterwards.
  const std::string finish =
      R"({"outcome":"completed","summary":"Version 3.","remaining_work":[],"completion_scope":"current_request",)"
      R"("scope_reason":"a quick question beside the plan"})";
  script({calls({{"f", "finish_task", finish}}), answer("carried on")});
  // The queue paused itself after a failed start (the user did not), so its message stays undelivered.
  sql(atOnce(
      duePlan("K") +
      "INSERT INTO chat_queue_state(session_key, paused, reason) VALUES('K', 1, 'start_failed');"
      "INSERT INTO chat_message_queue(id, session_key, body) VALUES('m1', 'K', 'which version is it?');"));
  // Nothing observable happens when a plan is held back, so the test waits a fixed time and then
  // checks that the state has not moved.
  std::this_thread::sleep_for(2500ms);  // a few ticks
  EXPECT_EQ(sql("SELECT status FROM agent_work"), "continuing\n");
  EXPECT_TRUE(turnRequests().empty());

  sql("UPDATE chat_queue_state SET paused=0, reason='' WHERE session_key='K'");
  ASSERT_TRUE(eventually([&] { return turnRequests().size() >= 2; }, 15s, 100ms)) << agent->log();
  // finish_task ends its turn without another model round, so index 0 is the user's question and
  // index 1 is already the continuation.
  const auto sent = turnRequests();
  EXPECT_NE(sent[0]["messages"].back().dump().find("which version is it?"), std::string::npos);
  // The answer to the message left the plan open, and the continuation came after it.
  EXPECT_NE(sent[1]["messages"].back().dump().find("Continue the saved work in this same conversation."),
            std::string::npos)
      << sent[1]["messages"].back().dump();
  EXPECT_EQ(sql("SELECT state FROM chat_message_queue"), "delivered\n");
}

// The stop has to count as a decision of the user. If it left the plan due, the dispatcher would
// start another continuation moments later.
TEST_F(SavedWorkTest, AStopDuringAContinuationPausesThePlanForGood) {
  ScriptedResponse held;
  // Holding the head keeps the model's reply from starting, so the continuation is still running
  // when the stop arrives.
  held.holdHead = true;
  script({held});
  sql(atOnce(duePlan("K")));
  ASSERT_TRUE(eventually([&] { return turnRequests().size() == 1; }, 10s, 50ms)) << agent->log();
  EXPECT_EQ(sql("SELECT status FROM agent_work"), "running\n");
  EXPECT_EQ(api("/stop", R"({"session_key":"K"})").body, "{\"status\":\"stopped\",\"stopped\":1}\n");
  // Read once without polling, so the pause has to be stored by the time the stop request is
  // answered.
  EXPECT_EQ(sql("SELECT status, reason FROM agent_work"), "paused|Stopped by the user\n");
  // Well beyond the 2.5 seconds that the queue test counts as a few ticks, so a dispatcher that
  // still took the plan as due would have acted.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(sql("SELECT status, reason FROM agent_work"), "paused|Stopped by the user\n");
  EXPECT_EQ(turnRequests().size(), 1u);
}

TEST_F(SavedWorkTest, TodoKeepsToTheProjectsPolicyOfTheToolItBecomes) {
  auto saved = post("/ui/api/projects",
                    R"({"action":"save","name":"NoTasks","tool_policy":{"block_tools":["task_create"]}})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string project = Json::parse(saved.body)["project"].value("id", "");
  // The conversation is assigned before its first turn, so the policy is in force when the model
  // makes its calls.
  ASSERT_EQ(
      post("/ui/api/sessions", Json{{"action", "assign_project"}, {"key", "K"}, {"project", project}}.dump())
          .status,
      200);
  script({calls({{"t", "todo", R"({"action":"add","task":"x"})"}}),
          calls({{"l", "todo", R"({"action":"list"})"}}), answer("noted")});
  const auto events = frames(chat("note x", "K"));
  EXPECT_TRUE(
      resultOf(events, "t").ends_with(R"(tool "task_create" is disabled for this conversation's project)"))
      << resultOf(events, "t");
  EXPECT_EQ(resultOf(events, "l").find("disabled"), std::string::npos) << resultOf(events, "l");
  // The refused call must also leave nothing behind in the board.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM agent_tasks"), "0\n");
}

// The OpenAI-compatible dialect: a provider failure after part of the answer was shown is not
// retried inside the turn, so it reaches saved work.
class SavedWorkRetryTest : public ChatAgentTest {
 protected:
  // A reply that streams some text and then an error. The text matters: once part of an answer was
  // shown, the turn does not retry by itself and the failure gets through to the plan.
  static ScriptedResponse failure(const Json& code) {
    return openai::StreamBuilder("fake-1")
        .content({"Checking "})
        .error({.message = "Service Unavailable", .code = code, .requestID = "req-7"})
        .response();
  }
  void script(std::vector<ScriptedResponse> answers) {
    fake->route("POST", std::string(openai::kChatPath), openai::besideTitles(sequence(std::move(answers))));
  }
  // Gives status, retry count, recovery flag and the seconds left until the plan may run, such as
  // "retry_wait|1|1|14". The difference is taken inside the query, so the test need not read a
  // clock of its own.
  std::string plan(const std::string& key) {
    return sql(
        "SELECT status, retry_count, recovery_required, not_before - unixepoch('now') FROM agent_work WHERE "
        "session_key='" +
        key + "'");
  }
  // Waits until the plan waits for its retry number `retries`, then checks the back-off it stored.
  void expectRetryWait(const std::string& key, int retries) {
    // An ASSERT inside a helper leaves the helper alone, not the test that called it.
    ASSERT_TRUE(eventually(
        [&] { return plan(key).starts_with("retry_wait|" + std::to_string(retries) + "|"); }, 10s, 100ms))
        << plan(key) << agent->log();
    const std::string p = plan(key);
    // Takes the number after the last '|', so "retry_wait|2|1|29" gives 29.
    const int ahead = std::stoi(p.substr(p.rfind('|') + 1));
    EXPECT_TRUE(p.starts_with("retry_wait|" + std::to_string(retries) + "|1|")) << p;
    EXPECT_LE(ahead, 15 * retries);
    // The wait grows by 15 seconds per retry, and up to 3 seconds may pass before it is read: 12
    // to 15 are accepted for the first retry and 27 to 30 for the second.
    EXPECT_GE(ahead, 15 * retries - 3);
  }
};

// Three plans, one after the other: K fails twice and then succeeds, L fails three times and is
// paused, and M gets a 401 and is paused without any retry.
TEST_F(SavedWorkRetryTest, ATemporaryProviderFailureRetriesTwiceThenPauses) {
  script({failure(503), failure(503), answer("carried on")});
  sql(atOnce(duePlan("K")));
  expectRetryWait("K", 1);
  // The log line and the reason with the answer so far follow the plan's wait by a write each.
  EXPECT_TRUE(eventually(
      [&] {
        return agent->log().find(
                   R"([work-retry] session=K work=1 attempt=1 code="503" request_id="req-7")") !=
               std::string::npos;
      },
      10s, 50ms))
      << agent->log();
  EXPECT_TRUE(eventually(
      [&] {
        // The text shown before the error is kept in front of the reason, with its trailing space
        // removed.
        return sql("SELECT reason FROM agent_work") ==
               "Checking\n\nTemporary provider failure. Progress is saved; a bounded retry is scheduled.\n";
      },
      10s, 50ms))
      << sql("SELECT reason FROM agent_work");
  // Moved back instead of waited for: the retry is the next continuation.
  sql("UPDATE agent_work SET not_before=not_before-15");
  expectRetryWait("K", 2);
  sql("UPDATE agent_work SET not_before=not_before-30");
  // Waits until the third attempt has ended, so the request count below is final.
  ASSERT_TRUE(eventually(
      [&] { return plan("K").find("retry_wait") == std::string::npos && !plan("K").starts_with("running"); },
      10s, 100ms));
  const auto sent = openai::turnRequests(*fake);
  // Two failures and the success. A retry inside a turn would add to this number.
  ASSERT_EQ(sent.size(), 3u);
  for (const RecordedRequest& r : sent) {
    EXPECT_TRUE(openai::chatRequest(r).lastUserText().starts_with(
        "Continue the saved work in this same conversation."));
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations WHERE session_key='K' AND content='carried on'"), "1\n");

  // A third failure in a row is not retried.
  script({failure(503)});
  // The single scripted failure answers all three of L's attempts.
  sql(atOnce(duePlan("L")));
  expectRetryWait("L", 1);
  sql("UPDATE agent_work SET not_before=0 WHERE session_key='L'");
  expectRetryWait("L", 2);
  sql("UPDATE agent_work SET not_before=0 WHERE session_key='L'");
  // The count stays at 2, because the third failure pauses the plan instead of scheduling another
  // retry.
  EXPECT_TRUE(eventually([&] { return plan("L").starts_with("paused|2|"); }, 10s, 100ms)) << plan("L");
  EXPECT_NE(sql("SELECT reason FROM agent_work WHERE session_key='L'").find("Service Unavailable"),
            std::string::npos);

  // Nor is a refused key.
  script({openai::errorResponse(401, {.message = "invalid key"})});
  sql(atOnce(duePlan("M")));
  // Both zeros matter: no retry was counted and no recovery is asked for.
  EXPECT_TRUE(eventually([&] { return plan("M").starts_with("paused|0|0|"); }, 10s, 100ms)) << plan("M");
  EXPECT_EQ(agent->log().find("[work-retry] session=M"), std::string::npos);
}

}  // namespace
}  // namespace kelto::testing
