// The work route on both back ends: the listing's scopes and pages, the record the page reads,
// hidden and masked texts, and every control's refusal and effect.
#include "work/work_routes.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "projects/project_schema.hpp"
#include "session/session_prefs.hpp"
#include "support/recording_writer.hpp"
#include "turns/live_turn.hpp"
#include "turns/turn_control.hpp"
#include "turns/turn_schema.hpp"
#include "work/local_schedules.hpp"
#include "work/tests/work_fixture.hpp"
#include "work/work_services.hpp"
#include "work/work_tools.hpp"

namespace kelto::testing {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Rows = std::vector<std::string>;

// Planted in goals, reasons, checkpoints, tasks, events and notes. The masking tests expect the
// whole value to come back as "[TOKEN REDACTED]", with the text around it kept.
const std::string kToken = "sk-proj-abcdefghijkl";

class WorkRoutesTest : public OnEachDBBackend<WorkDBTest> {
 protected:
  // The base set-up may skip the test or fail. Either one only returns from that function, so the
  // state is tested here before the database is touched.
  void SetUp() override {
    OnEachDBBackend<WorkDBTest>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(addChildTables());
    // The steps run in the listed order and the first that fails ends the set-up with its own
    // error text. The tests insert into these tables directly, so they must exist before a test
    // body runs.
    for (auto step :
         {ensureMessageQueue, ensureToolRoundRequests, ensureLocalSchedules, ensureCycleLoops, ensureSessionTemplates}) {
      auto st = step(*agentDB());
      ASSERT_TRUE(st) << st.error().text();
    }
    // K and L share project P while M is alone in Q, so a project listing can be checked for what
    // it takes in and what it leaves out. L's empty title is deliberate: the listing test reads it
    // back as an empty string.
    exec(
        "INSERT INTO session_meta (session_key, project_id, title) VALUES ('K', 'P', 'Kay'), ('L', 'P', ''), "
        "('M', 'Q', 'Em')");
  }

  // The tests share the key K, so its live turn is dropped here and cannot make K look busy to the
  // next test.
  void TearDown() override {
    forgetLiveTurn("K");
    WorkDBTest::TearDown();
  }

  // The plan is made through the work_start tool and not by an insert, so it has whatever columns
  // and defaults a real start gives it.
  void start(const std::string& session = "K", const std::string& goal = "G") {
    auto r = executeWorkTool(bg_, session, "work_start",
                             dumpJSON(json{{"goal", goal}, {"acceptance_criteria", "C"}}));
    ASSERT_TRUE(r) << r.error().text();
  }

  // Calls the handler directly, without a server. Each read made through this helper also checks
  // the no-store header. A body that is not JSON becomes a discarded value instead of an
  // exception, so the caller's own expectations fail.
  std::pair<int, json> get(const std::string& query) {
    RecordingWriter w;
    http::Request r = makeRequest("GET", "/ui/api/work");
    r.rawQuery = query;
    uiHandleWork(w, r);
    EXPECT_EQ(w.headers().get("Cache-Control"), "no-store");
    return {w.statusOr200(), json::parse(w.body(), nullptr, false)};
  }

  // The caller passes all the headers, which lets the same-origin test leave them out or change
  // them. The body comes back byte for byte, including a final newline.
  std::pair<int, std::string> postRaw(const std::string& body,
                                      std::vector<std::pair<std::string, std::string>> headers) {
    RecordingWriter w;
    http::Request r = makeRequest("POST", "/ui/api/work", body, std::move(headers));
    uiHandleWork(w, r);
    return {w.statusOr200(), w.body()};
  }

  // The answer's status and its error text ("ok" for success).
  std::pair<int, std::string> post(const json& body) {
    // These two headers get the request past the same-origin check, so the answer tells about the
    // control itself.
    auto [status, text] =
        postRaw(body.dump(), {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "same-origin"}});
    const json answer = json::parse(text, nullptr, false);
    if (answer.contains("ok")) return {status, "ok"};
    // An answer object without an "error" member yields the raw body, so a failed comparison
    // prints what was really sent.
    return {status, answer.value("error", text)};
  }

  // All five fields are sent even when empty, so the default token and note arrive as empty
  // strings and not as absent members.
  std::pair<int, std::string> control(std::int64_t id, const std::string& action,
                                      const std::string& session = "K", const std::string& token = "",
                                      const std::string& note = "") {
    return post(json{{"session_key", session},
                     {"work_id", id},
                     {"action", action},
                     {"review_token", token},
                     {"note", note}});
  }

  // The conversation was started from a template whose instructions may not be viewed.
  void useOnly(const std::string& session) {
    // The snapshot's allow_view=false is what makes the conversation restricted. The request id is
    // built from the session key, so two conversations can each have a run without sharing an id.
    exec("INSERT INTO session_template_runs (request_id, session_key, template_id, prompt_id, snapshot, "
         "values_json, initial_message, created_at) VALUES (?, ?, 'tpl', 'tp', '{\"allow_view\":false,\"name\":\"T\"}', "
         "'{}', 'M', 'x')",
         dbArgs("r-" + session, session));
  }

  // A snapshot of the columns that a control could change. Comparing it before and after shows
  // that a refusal wrote nothing to the plans.
  Rows plans() {
    return rows("SELECT id, session_key, status, reason, ui_progress_hidden FROM agent_work ORDER BY id");
  }
};

TEST_P(WorkRoutesTest, ListingTakesOneScopeAndPagesByFifty) {
  // Both scopes together, no scope at all, and a filter without a scope get the same refusal, so
  // the scope must be exactly one of the two.
  for (const char* q : {"session_key=K&project_id=P", "", "latest=1"}) {
    auto [status, body] = get(q);
    EXPECT_EQ(status, 400) << q;
    EXPECT_EQ(body, json({{"error", "Specify session_key or project_id"}})) << q;
  }
  // 51 closed plans across P's two conversations, and one of another project.
  for (int i = 0; i < 51; ++i)
    exec("INSERT INTO agent_work (session_key, goal, status) VALUES (?, ?, 'completed')",
         dbArgs(i % 2 ? "K" : "L", fmt::format("g{}", i)));
  // This plan is the newest and the only active one, but it belongs to project Q. If the project
  // scope leaked, it would take the first place on P's page instead of g50.
  exec("INSERT INTO agent_work (session_key, goal, status) VALUES ('M', 'other', 'active')");
  // The schedules differ in state on purpose. P's count of 3 is made of a (active), b (paused) and
  // c (done), so the state does not matter; d is left out because M belongs to Q.
  exec(
      "INSERT INTO local_schedules (session_key, name, kind, payload, state, next_at, created_at) VALUES "
      "('K', 'a', 'prompt', '{}', 'active', 0, 0), ('L', 'b', 'prompt', '{}', 'paused', 0, 0), "
      "('K', 'c', 'prompt', '{}', 'done', 0, 0), ('M', 'd', 'prompt', '{}', 'active', 0, 0)");
  // Here the state does matter: of P's two loops the stopped one is not counted, which gives a
  // cycle_count of 1.
  exec(
      "INSERT INTO cycle_loops (session_key, status, created_at, updated_at) VALUES ('K', 'waiting', 0, 0), "
      "('L', 'stopped', 0, 0)");

  // A "before" that is not a number is ignored and gives the first page. "latest" does not narrow
  // a project listing either: 50 rows come back, not one for each conversation.
  auto [status, first] = get("project_id=P&before=abc&latest=1");
  ASSERT_EQ(status, 200) << first.dump();
  ASSERT_EQ(first["work"].size(), 50u);
  // The cursor is the id of the last row shown, and "before" excludes that id. With 51 plans the
  // first page holds g50 down to g1 and the second holds only g0, with no row repeated or lost.
  EXPECT_EQ(first["next"], first["work"][49]["id"]);
  EXPECT_EQ(first["work"][0]["goal"], "g50");
  EXPECT_EQ(first["scheduled_count"], 3);
  EXPECT_EQ(first["cycle_count"], 1);
  auto [_, rest] = get(fmt::format("project_id=P&before={}", first["next"].get<std::int64_t>()));
  ASSERT_EQ(rest["work"].size(), 1u);
  EXPECT_EQ(rest["work"][0]["goal"], "g0");
  // Zero means that there is no further page.
  EXPECT_EQ(rest["next"], 0);

  // K's 25 plans, those with odd numbers, are all completed, so the active filter leaves none. The
  // schedule count ignores that filter and still finds K's a and c.
  auto [__, mine] = get("session_key=K&active=1");
  EXPECT_EQ(mine["work"].size(), 0u);
  EXPECT_EQ(mine["scheduled_count"], 2);
  // L received the even numbers, 26 plans from g0 to g50, and "latest" cuts them to the newest
  // one.
  auto [___, one] = get("session_key=L&latest=1");
  ASSERT_EQ(one["work"].size(), 1u);
  EXPECT_EQ(one["work"][0]["goal"], "g50");
  EXPECT_EQ(one["work"][0]["session_title"], "");
}

TEST_P(WorkRoutesTest, RecordAddsCountsActivityAndTheReviewList) {
  start();
  ASSERT_TRUE(create(R"({"subject":"one"})"));
  ASSERT_TRUE(create(R"({"subject":"two"})"));
  // Set by SQL so that the two tasks differ in status, which gives the record two separate entries
  // to count.
  exec("UPDATE agent_tasks SET status='completed' WHERE subject='one'");
  // A shell step still pending has an unknown outcome, so its id must appear in the review list.
  // The file_read step after it has finished and must not.
  const std::int64_t unknown = step("shell", "pending");
  step("file_read", "succeeded");
  exec(
      "INSERT INTO tool_round_requests (id, session_key, message_id, used, round_limit, extension, reason, "
      "status, "
      "created_at) VALUES ('r1', 'K', 1, 1, 1, 1, '', 'pending', ''), ('r2', 'L', 1, 1, 1, 1, '', 'pending', "
      "'')");
  exec("UPDATE agent_work SET status='needs_input'");

  auto [status, body] = get("session_key=K&latest=1");
  ASSERT_EQ(status, 200) << body.dump();
  ASSERT_EQ(body["work"].size(), 1u);
  const json& rec = body["work"][0];
  // nlohmann::json sorts keys; the order on the wire is checked on the raw body below.
  EXPECT_EQ(rec["session_title"], "Kay");
  // A task status is listed only when some task has it, so there is no in_progress entry here. The
  // approvals entry is there even at zero, as the template test shows.
  EXPECT_EQ(rec["counts"], json({{"approvals", 2}, {"completed", 1}, {"pending", 1}}));
  // The activity names the newest step and its status. The older pending shell step does not take
  // its place.
  EXPECT_EQ(rec["activity"], "file_read · succeeded");
  EXPECT_EQ(rec["unknown_executions"], json::array({unknown}));
  // The token is the list of unknown ids written as text, for example "[7]" for the single id 7. A
  // resume has to send the same text back, which ties the user's review to the executions that
  // were listed.
  EXPECT_EQ(rec["review_token"], fmt::format("[{}]", unknown));
  EXPECT_EQ(rec["restricted"], false);
  EXPECT_EQ(rec["turn_running"], false);
  EXPECT_EQ(rec["plan_reset"], false);
  EXPECT_EQ(rec["tasks"].size(), 2u);

  RecordingWriter w;
  http::Request r = makeRequest("GET", "/ui/api/work");
  r.rawQuery = "session_key=K";
  uiHandleWork(w, r);
  const std::string raw = w.body();
  // Each search begins where the last key was found, so the keys must occur in this order. Other
  // keys may stand between them, and a name that also occurs inside a task or event does no harm.
  std::size_t at = 0;
  for (const char* key :
       {"\"id\"", "\"session_key\"", "\"goal\"", "\"status\"", "\"no_progress\"", "\"tasks\"", "\"events\"",
        "\"session_title\"", "\"counts\"", "\"activity\"", "\"unknown_executions\"", "\"review_token\"",
        "\"restricted\"", "\"progress_hidden\"", "\"turn_running\"", "\"plan_reset\"", "\"next\""}) {
    const std::size_t found = raw.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " out of order in " << raw;
    at = found;
  }
}

TEST_P(WorkRoutesTest, TemplateWorkShowsNumberedStepsAndOtherTextsAreMasked) {
  start("K", "reach " + kToken);
  // The subject carries the token and the description does not. The description is there for the
  // last check, which needs a plain text that masking alone would leave readable.
  ASSERT_TRUE(create(fmt::format(R"({{"subject":"use {}","description":"secret plan"}})", kToken)));
  ASSERT_TRUE(create(R"({"subject":"second"})"));
  exec("UPDATE agent_tasks SET status='in_progress' WHERE subject='second'");
  // The token goes into the reason and into both a string and an array element of the checkpoint,
  // so masking has to reach into nested values. The status is paused because the hidden record
  // words its reason by status.
  exec("UPDATE agent_work SET checkpoint=?, status='paused', reason=?",
       dbArgs(json{{"next_action", "call " + kToken}, {"verified", json::array({"v " + kToken})}}.dump(),
              "why " + kToken));
  exec("INSERT INTO agent_work_events (work_id, kind, result) VALUES (?, 'completed', ?)",
       dbArgs(planID(), "got " + kToken));

  auto [_, open] = get("session_key=K");
  const json& plain = open["work"][0];
  // The whole answer is searched, so a leak through a field not named below would also fail.
  EXPECT_THAT(open.dump(), Not(HasSubstr(kToken)));
  EXPECT_EQ(plain["goal"], "reach [TOKEN REDACTED]");
  EXPECT_EQ(plain["reason"], "why [TOKEN REDACTED]");
  EXPECT_EQ(plain["checkpoint"]["next_action"], "call [TOKEN REDACTED]");
  EXPECT_EQ(plain["checkpoint"]["verified"][0], "v [TOKEN REDACTED]");
  EXPECT_EQ(plain["tasks"][0]["subject"], "use [TOKEN REDACTED]");
  EXPECT_EQ(plain["events"][0]["result"], "got [TOKEN REDACTED]");

  // Only the template run is added and the plan row stays as it is. The difference between the two
  // reads therefore comes from the restriction and not from changed data.
  useOnly("K");
  // A child conversation of a use-only template is hidden the same way.
  exec("INSERT INTO session_subagents (session_key, parent_session) VALUES ('K2', 'K')");
  start("K2", "child goal");
  auto [___, child] = get("session_key=K2");
  EXPECT_EQ(child["work"][0]["goal"], "Template work");
  auto [__, hidden] = get("session_key=K");
  const json& rec = hidden["work"][0];
  EXPECT_EQ(rec["goal"], "Template work");
  EXPECT_EQ(rec["restricted"], true);
  // The stored reason is replaced by a fixed sentence for a paused plan, not merely masked, since
  // it might quote the template's instructions.
  EXPECT_EQ(rec["reason"], "Paused; open the conversation to review");
  EXPECT_EQ(rec["checkpoint"]["next_action"], "");
  EXPECT_EQ(rec["events"], json::array());
  // The number of tasks and their statuses stay visible, so progress can still be followed.
  // Subjects turn into numbers in task order, and descriptions, checkpoint texts and events are
  // emptied.
  ASSERT_EQ(rec["tasks"].size(), 2u);
  EXPECT_EQ(rec["tasks"][0]["subject"], "Step 1");
  EXPECT_EQ(rec["tasks"][0]["description"], "");
  EXPECT_EQ(rec["tasks"][0]["status"], "pending");
  EXPECT_EQ(rec["tasks"][1]["subject"], "Step 2");
  EXPECT_EQ(rec["tasks"][1]["status"], "in_progress");
  EXPECT_EQ(rec["counts"], json({{"approvals", 0}, {"in_progress", 1}, {"pending", 1}}));
  EXPECT_THAT(hidden.dump(), Not(HasSubstr("secret plan")));
}

TEST_P(WorkRoutesTest, RefusedControlsChangeNothing) {
  start("L");
  const std::int64_t other = planID("L");
  // Inserted right before K's new plan so that its id is one less. The cases below use id - 1 for
  // K's older, closed plan, so no other plan may be added between these two lines.
  exec("INSERT INTO agent_work (session_key, goal, status) VALUES ('K', 'old', 'completed')");
  start();
  const std::int64_t id = planID();
  const std::int64_t unknown = step("shell", "pending");
  exec("INSERT INTO session_meta (session_key, archived) VALUES ('A', 1)");
  start("A");
  // The plan has to be paused, or the resume would be refused for its status before the archived
  // conversation came into question. The plan of C is paused for the same reason.
  exec("UPDATE agent_work SET status='paused' WHERE session_key='A'");
  exec("INSERT INTO session_meta (session_key, model) VALUES ('C', 'codex-cli/gpt-5-codex')");
  // The model was written by a plain insert, so the preferences held for C are dropped to have the
  // new row read.
  forgetSessionPrefs("C");
  start("C");
  exec("UPDATE agent_work SET status='paused' WHERE session_key='C'");
  // Taken after all the set-up, with K's plan active. The comparison at the end holds only if that
  // plan is put back to active first.
  const Rows before = plans();

  // "[]" is the token of a list without unknown executions. K's plan has one pending step, so that
  // token is out of date, as if the page had been read before the step began.
  const std::string stale = "[]", current = fmt::format("[{}]", unknown);
  struct Case {
    std::int64_t work;
    std::string action, session, token, note, error;
  };
  // Each case fails on one condition. The resume of K's plan, for instance, has a current token
  // and a note, so only its active status can refuse it. L's plan id sent with session K is
  // refused even though the plan exists.
  const Case cases[] = {
      {0, "pause", "K", "", "", "session_key and work_id are required"},
      {id, "pause", "", "", "", "session_key and work_id are required"},
      {id, "stretch", "K", "", "", "Unknown work action"},
      {other, "hide_progress", "K", "", "", "This work is not in this conversation; refresh"},
      {id - 1, "pause", "K", "", "", "This work is no longer active; refresh"},
      {other, "cancel", "K", "", "", "This work is no longer active; refresh"},
      {id, "resume", "K", current, "checked", "Only paused work can be resumed"},
      {planID("A"), "resume", "A", "", "", "Restore the conversation before resuming"},
      {planID("C"), "resume", "C", "", "", "Continue in the conversation; this engine manages its own turns"},
      {id - 1, "reset", "K", "", "", "This is no longer the latest plan in this conversation; refresh"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(control(c.work, c.action, c.session, c.token, c.note), std::pair(409, c.error)) << c.action;
  }
  // With the plan paused, the status check passes and the token and the note decide. A note of
  // blanks, tabs and line breaks counts as no note.
  exec("UPDATE agent_work SET status='paused' WHERE id=?", dbArgs(id));
  for (const auto& [token, note] : {std::pair{stale, "checked"}, {current, " \n\t "}, {current, ""}}) {
    EXPECT_EQ(
        control(id, "resume", "K", token, note),
        std::pair(409, std::string("Inspect the uncertain execution outcomes and provide a reconciliation "
                                   "note before resuming")))
        << token << "|" << note;
  }
  // The token and note are now right and the plan is paused, so the running turn is the only thing
  // left to refuse the resume.
  auto reg = registerTurn("K", RefuseRunning::kNo);
  ASSERT_TRUE(reg);
  EXPECT_EQ(control(id, "resume", "K", current, "checked"),
            std::pair(409, std::string("Session is already running")));
  // The turn ends without its hooks, because a turn-end hook could change the plan and spoil the
  // comparison below.
  reg->turn->finishWithExecution(LiveTurn::RunHooks::kNo);
  forgetLiveTurn("K");
  exec("UPDATE agent_work SET status='active' WHERE id=?", dbArgs(id));
  // Refusals must leave the other tables alone too: no resume event is logged and no queue is
  // paused or released.
  EXPECT_EQ(plans(), before);
  EXPECT_THAT(rows("SELECT COUNT(*) FROM agent_work_events WHERE kind='operator_resume'"), ElementsAre("0"));
  EXPECT_THAT(rows("SELECT COUNT(*) FROM chat_queue_state"), ElementsAre("0"));
}

TEST_P(WorkRoutesTest, ControlsPauseResumeCancelHideAndReset) {
  exec("INSERT INTO agent_work (session_key, goal, status) VALUES ('K', 'done', 'completed')");
  const std::int64_t done = std::stoll(rows("SELECT MAX(id) FROM agent_work")[0]);
  // Hiding and showing progress work on a completed plan, while pause and cancel require one that
  // is still active.
  EXPECT_EQ(control(done, "hide_progress"), std::pair(200, std::string("ok")));
  auto [_, listed] = get("session_key=K");
  EXPECT_EQ(listed["work"][0]["progress_hidden"], true);
  EXPECT_EQ(control(done, "show_progress"), std::pair(200, std::string("ok")));

  start();
  const std::int64_t id = planID();
  ASSERT_TRUE(create(R"({"subject":"a"})"));
  const std::int64_t unknown = step("shell", "pending");
  // The counters start at values other than zero, so the resume further down can be seen to clear
  // them.
  exec("UPDATE agent_work SET status='running', no_progress=2, budget_declined=1 WHERE id=?", dbArgs(id));
  // The stop that follows pauses the plan again, as the running agent's hooks do.
  TurnControlHooks hooks;
  hooks.pauseWork = [](const std::string& key, const std::string& reason) { (void)pauseWork(key, reason); };
  setTurnControlHooks(std::move(hooks));
  EXPECT_EQ(control(id, "pause"), std::pair(200, std::string("ok")));
  // The hooks are set for the whole process, so they are removed before the other controls and
  // tests run.
  setTurnControlHooks({});
  // The hook's second pause comes with a reason of its own. The first reason must stay, or the
  // page would no longer say that the user paused the plan.
  EXPECT_THAT(rows("SELECT status, reason FROM agent_work WHERE id=?", dbArgs(id)),
              ElementsAre("paused|Paused by the user"));
  // Pausing the plan also stops the conversation's queue, so queued messages do not start the work
  // again.
  EXPECT_THAT(rows("SELECT paused, reason FROM chat_queue_state WHERE session_key='K'"),
              ElementsAre("1|stopped"));

  EXPECT_EQ(control(id, "resume", "K", fmt::format("[{}]", unknown), "checked the remote side; " + kToken),
            std::pair(200, std::string("ok")));
  // A resume leads to recovering and not straight to running, with recovery required and not yet
  // reviewed. The stall count goes from 2 to 0 and the declined budget from 1 to 0, so old limits
  // do not stop the plan at once.
  EXPECT_THAT(
      rows("SELECT status, reason, recovery_required, recovery_reviewed, no_progress, budget_declined FROM "
           "agent_work WHERE id=?",
           dbArgs(id)),
      ElementsAre("recovering|User requested continuation; reconcile history and checkpoints first|1|0|0|0"));
  // The note is masked before it is stored, so the token does not reach the event table.
  EXPECT_THAT(rows("SELECT result FROM agent_work_events WHERE kind='operator_resume'"),
              ElementsAre("checked the remote side; [TOKEN REDACTED]"));
  // The reviewed step is marked as reconciled.
  EXPECT_THAT(rows("SELECT reconciled FROM agent_work_execution WHERE work_id=?", dbArgs(id)),
              ElementsAre("1"));

  ASSERT_TRUE(create(R"({"subject":"b"})"));
  exec("UPDATE agent_tasks SET status='completed' WHERE subject='a'");
  // Cancelling closes only the open tasks: b becomes cancelled, while the finished a keeps its
  // status.
  EXPECT_EQ(control(id, "cancel"), std::pair(200, std::string("ok")));
  EXPECT_THAT(rows("SELECT status, reason FROM agent_work WHERE id=?", dbArgs(id)),
              ElementsAre("cancelled|Cancelled by the user"));
  EXPECT_THAT(rows("SELECT subject, status FROM agent_tasks ORDER BY id"),
              ElementsAre("a|completed", "b|cancelled"));

  start();
  const std::int64_t newest = planID();
  // A reset deletes nothing. The "latest" view then shows no plan, while the full listing still
  // has it, marked plan_reset.
  EXPECT_EQ(control(newest, "reset"), std::pair(200, std::string("ok")));
  auto [__, after] = get("session_key=K&latest=1");
  EXPECT_EQ(after["work"], json::array());
  auto [___, all] = get("session_key=K");
  EXPECT_EQ(all["work"][0]["plan_reset"], true);
}

TEST_P(WorkRoutesTest, AFailedPauseIsReportedAndLeavesTheQueue) {
  if (GetParam() != DBBackend::kSQLite) GTEST_SKIP() << "the write fault is an SQLite trigger";
  start();
  const std::int64_t id = planID();
  exec("UPDATE agent_work SET status='running'");
  // The trigger fires only when the new status is paused, so exactly the write made by the pause
  // fails and the set-up above is untouched.
  exec(
      "CREATE TRIGGER refuse_pause BEFORE UPDATE OF status ON agent_work WHEN NEW.status='paused' "
      "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  auto [status, text] = control(id, "pause");
  // A failed write is a 500, apart from the 409 of a refused control, and the database's own
  // message is not passed on to the page.
  EXPECT_EQ(status, 500);
  EXPECT_EQ(text, "Cannot save the change to this work");
  EXPECT_THAT(rows("SELECT status FROM agent_work"), ElementsAre("running"));
  // The queue must not be stopped when the plan could not be paused. Otherwise the plan would read
  // running while its conversation stood still.
  EXPECT_THAT(rows("SELECT COUNT(*) FROM chat_queue_state"), ElementsAre("0"));
}

TEST_P(WorkRoutesTest, PostTakesOnlySameOriginJSONWithinItsBound) {
  start();
  const std::vector<std::pair<std::string, std::string>> same{{"Content-Type", "application/json"},
                                                              {"Sec-Fetch-Site", "same-origin"}};
  // A wrong content type alone is not the only way to be refused: the next request sends JSON but
  // names a cross-site origin and gets the same status.
  EXPECT_EQ(postRaw(R"({"session_key":"K"})", {{"Content-Type", "text/plain"}}),
            std::pair(403, std::string(R"({"error":"same-origin JSON request required"})") + "\n"));
  EXPECT_EQ(postRaw("{}", {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "cross-site"}}).first,
            403);
  const std::string invalid = std::string(R"({"error":"Invalid request"})") + "\n";
  EXPECT_EQ(postRaw("{nope", same), std::pair(400, invalid));
  // A work_id of the wrong type is a malformed request with status 400, unlike a missing id, which
  // the control refuses with 409.
  EXPECT_EQ(postRaw(R"({"session_key":"K","work_id":"one","action":"pause"})", same),
            std::pair(400, invalid));
  // The body is valid JSON and asks for a harmless, visible change. Its note alone has 8192
  // characters, so with the other fields the size is the only ground for refusal.
  std::string big = R"({"session_key":"K","work_id":1,"action":"hide_progress","note":")";
  big += std::string(8192, 'x') + "\"}";
  EXPECT_EQ(postRaw(big, same), std::pair(400, invalid));
  // Had the oversized request been carried out, this flag would be 1.
  EXPECT_THAT(rows("SELECT ui_progress_hidden FROM agent_work"), ElementsAre("0"));

  // The helpers send only GET and POST, so this request is built by hand. The refusal is plain
  // text and not a JSON error.
  RecordingWriter w;
  http::Request r = makeRequest("PUT", "/ui/api/work");
  uiHandleWork(w, r);
  EXPECT_EQ(w.statusOr200(), 405);
  EXPECT_EQ(w.body(), "Method not allowed\n");
}

// Tests written with TEST_P run only once the suite is instantiated, here for each database back
// end.
KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(WorkRoutesTest);

}  // namespace
}  // namespace kelto::testing
