// Jobs of a paired project process over the real agent, the fake model server and the fake job
// server: a pulled job runs as a template conversation with its callbacks in order, refused
// batches and jobs, callback retries and their discard, pull failures, a restart mid-job and the
// active time limit.
#include <csignal>
#include <set>

#include <gtest/gtest.h>

#include "chat_agent.hpp"
#include "fakes/process_server_fake.hpp"
#include "support/eventually.hpp"

namespace kelto::testing {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Follows the reason directly, so it brings its own full stop: "process peer authentication
// failed" and this tail make up one last_error text.
constexpr const char* kJobsBlockedTail =
    ". Pulling and callbacks are blocked until the pinned server is verified.";
// Expected in two places after a restart: as the error in the callback and as the last assistant
// row of the conversation.
constexpr const char* kJobsRestartText =
    "Agent restarted before this job's result was durably recorded. Work was not replayed; inspect the "
    "session for "
    "partial changes.";

// Each test starts with a project and a process that is paired, verified and enabled, so a job
// queued at the fake is pulled without further steps. Tests watch the outcome from three sides:
// the callbacks the fake holds, the process as the web API shows it, and the agent's database.
class ProcessJobsTest : public WebUIAgentTest {
 protected:
  Json extraConfig() const override { return {{"permission_gate", true}}; }

  void SetUp() override {
    WebUIAgentTest::SetUp();
    // A fatal failure in the base setup returns only from that function, so without this check the
    // code would go on against an agent that may not be running.
    if (HasFatalFailure()) return;
    auto made = ProcessServerFake::start();
    ASSERT_TRUE(made) << made.error().text();
    // The fake has to run before the process is defined, because its address becomes the pull_url.
    peer = std::move(*made);
    auto r = uiRequest("POST", "/ui/api/projects", Json{{"action", "save"}, {"name", "Ops"}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    // Stored before the first use of action(), which sends the project id with every request.
    project = Json::parse(r.body)["project"].value("id", "");
    // max_sessions is what the batch test relies on: a pull asks for at most two jobs, so three
    // are one too many.
    Json def = {{"name", "p"},          {"pull_url", peer->pullURL()}, {"interval_seconds", 10},
                {"max_sessions", 2},    {"timeout_seconds", 3600},     {"verify_ssl", true},
                {"allow_inline", true}, {"project_id", project}};
    auto saved = action("save", "", {{"process", def}});
    ASSERT_EQ(saved.first, 200) << saved.second.dump();
    id = saved.second["process"].value("id", "");
    // The steps build on each other: the bundle is made for a saved process, the fake must hold it
    // before pairing, and verification comes before pulling is enabled. Each is asserted, so a
    // failure shows at its own step and not as a missing job later.
    auto bundle = action("pairing_bundle", id);
    ASSERT_EQ(bundle.first, 200) << bundle.second.dump();
    peer->holdBundle(bundle.second["bundle"]);
    ASSERT_EQ(action("pair", id).first, 200);
    ASSERT_EQ(action("verify", id).first, 200);
    ASSERT_EQ(action("enable", id).first, 200);
  }

  // Returns the HTTP status and the parsed body. The parser is told not to throw, so an answer
  // that is not JSON gives a discarded value and the status can still be checked.
  std::pair<int, Json> action(const std::string& name, const std::string& process,
                              Json extra = Json::object()) {
    // Set after the extras arrive, so an extra of the same name cannot replace the action, the id
    // or the project.
    extra["action"] = name;
    // Left out when a new process is saved, as it has no id yet.
    if (!process.empty()) extra["id"] = process;
    extra["project_id"] = project;
    auto r = uiRequest("POST", "/ui/api/project-processes", extra.dump());
    return {r.status, Json::parse(r.body, nullptr, false)};
  }
  // Reads the process afresh on each call, which is what the polling loops need. The result is
  // null if the id is not listed, and value() on a null JSON throws.
  Json process() {
    auto r = uiRequest("GET", "/ui/api/project-processes?project_id=" + project + "&id=" + id);
    Json all = Json::parse(r.body, nullptr, false);
    for (const Json& p : all.value("processes", Json::array())) {
      if (p.value("id", "") == id) return p;
    }
    return nullptr;
  }
  // The extras are applied last and may replace the defaults. The refused-batch test uses this to
  // give a job a callback_url of another origin.
  Json job(const std::string& jobID, Json extra = Json::object()) const {
    Json j = {{"id", jobID}, {"callback_url", peer->url() + "/cb"}};
    for (auto& [k, v] : extra.items()) j[k] = v;
    return j;
  }
  static Json inlineTemplate() { return {{"name", "T"}, {"skill", "Say hi"}}; }
  // Works on a copy of the fake's state and keeps the order of its callback list, so an index in
  // the result can stand for the order of events.
  std::vector<Json> callbacksOf(const std::string& jobID) {
    std::vector<Json> out;
    const Json seen = peer->state();
    for (const Json& cb : seen["callbacks"]) {
      if (cb.value("job_id", "") == jobID) out.push_back(cb);
    }
    return out;
  }
  // Waits until the fake holds a session.finished of the job; null at the limit.
  Json finished(const std::string& jobID, std::chrono::milliseconds limit = 15s) {
    Json out;
    // The return value is not needed, because out stays null on a timeout. With several matching
    // callbacks the last one is kept.
    eventually(
        [&] {
          for (const Json& cb : callbacksOf(jobID)) {
            if (cb.value("event", "") == "session.finished") out = cb;
          }
          return !out.is_null();
        },
        limit, 100ms);
    return out;
  }
  // The runtime may still hold the process's lock just after it marked a refusal (409, "Try again
  // shortly"); a user would try again, and so does this.
  std::pair<int, Json> actionWhenFree(const std::string& name) {
    std::pair<int, Json> out;
    // Only 409 is tried again; any other status, good or bad, ends the wait at once. If the lock
    // is held for the full ten seconds, the caller gets the last 409.
    eventually([&] { return (out = action(name, id)).first != 409; }, 10s, 20ms);
    return out;
  }
  // Trust back and pulling on after a refusal blocked the process.
  void unblock() {
    ASSERT_EQ(actionWhenFree("verify").first, 200);
    ASSERT_EQ(actionWhenFree("enable").first, 200);
  }
  std::string runState(const std::string& jobID) {
    // The query result ends with a newline, which is cut: "running\n" becomes "running". A job
    // without a row gives an empty string, so "not accepted yet" can be told from any state.
    std::string s = sql("SELECT state FROM process_runs WHERE job_id='" + jobID + "'");
    return s.empty() ? s : s.substr(0, s.size() - 1);
  }

  std::unique_ptr<ProcessServerFake> peer;
  std::string project, id;
};

TEST_F(ProcessJobsTest, AJobRunsAsATemplateConversationWithItsCallbacksInOrderAndMasked) {
  auto vault =
      uiRequest("POST", "/ui/api/vault",
                Json{{"action", "save"}, {"name", "deploy_token"}, {"value", "tok-5566778899"}}.dump());
  ASSERT_EQ(vault.status, 200) << vault.body;
  // The model repeats the stored secret word for word, so the result sent to the peer has
  // something to mask.
  fake->route("POST", std::string(openai::kChatPath), {answer("hi, the key is tok-5566778899")});
  Json tpl = inlineTemplate();
  tpl["permission"] = "bypass";  // the peer's wish counts for nothing
  peer->queueJobs(Json::array({job("job-1", {{"template", tpl}})}));

  const Json done = finished("job-1", 5s);
  ASSERT_FALSE(done.is_null()) << agent->log();
  const std::vector<Json> cbs = callbacksOf("job-1");
  // Exactly two, so neither an extra progress event nor a second delivery goes unnoticed.
  ASSERT_EQ(cbs.size(), 2u);
  EXPECT_EQ(cbs[0]["event"], "session.started");
  EXPECT_EQ(cbs[0]["status"], "starting");
  EXPECT_EQ(cbs[1]["event"], "session.finished");
  const std::string state = done.value("status", "");
  // Either final state is accepted; the database is checked below to hold the same one that was
  // reported.
  EXPECT_TRUE(state == "answer" || state == "finished") << done.dump();
  EXPECT_EQ(done.value("result", "").find("tok-5566778899"), std::string::npos) << done.dump();
  // The secret is replaced by a marker and not just dropped, so the reader can see that something
  // was there.
  EXPECT_NE(done.value("result", "").find("[VAULT VALUE REDACTED]"), std::string::npos) << done.dump();
  EXPECT_EQ(done["template_source"], "inline");
  const std::string key = done.value("session_key", "");
  EXPECT_TRUE(key.starts_with("webui:tpl_")) << key;
  // The session key is already in the first callback, so the peer can tie the job to its
  // conversation before the result exists.
  EXPECT_EQ(cbs[0]["session_key"], key);
  // The stored permission is "ask", although the template asked for "bypass".
  EXPECT_EQ(sql("SELECT project_id || '|' || permission FROM session_meta WHERE session_key='" + key + "'"),
            project + "|ask\n");
  // Both events were acknowledged, in the order they were made.
  EXPECT_TRUE(
      eventually([&] { return sql("SELECT COUNT(*) FROM process_callbacks WHERE delivered=1") == "2\n"; }));
  // Ordered by seq, the order in which the events were made; both rows belong to the one job run
  // so far.
  EXPECT_EQ(sql("SELECT job_id FROM process_callbacks ORDER BY seq"), "job-1\njob-1\n");
  EXPECT_EQ(runState("job-1"), state);

  // A follow-up continues that conversation as a job of its own.
  fake->route("POST", std::string(openai::kChatPath), {answer("again")});
  // A follow-up names the conversation and a message but no template. The key comes from the first
  // job's callback, as a real peer would get it.
  peer->queueJobs(Json::array({job("job-2", {{"session_key", key}, {"message", "once more"}})}));
  const Json follow = finished("job-2");
  ASSERT_FALSE(follow.is_null()) << agent->log();
  EXPECT_EQ(follow["session_key"], key);
  // A follow-up reports its own start and end under its own job id, though it shares the session
  // key.
  EXPECT_EQ(callbacksOf("job-2").size(), 2u);
  EXPECT_EQ(follow.value("result", ""), "again");
}

TEST_F(ProcessJobsTest, AFollowUpWhileTheConversationsTurnRunsIsBusyAndLeavesTheTurnAlone) {
  peer->queueJobs(Json::array({job("job-1", {{"template", inlineTemplate()}})}));
  const Json first = finished("job-1");
  ASSERT_FALSE(first.is_null()) << agent->log();
  const std::string key = first.value("session_key", "");
  ScriptedResponse held = answer("later");
  // Holds back the head of the model's response, so the user's turn stays open while the job
  // arrives.
  held.holdHead = true;
  fake->route("POST", std::string(openai::kChatPath), {held});
  // Taken after the first job is done, so the difference counts only what happens from here on.
  const size_t calls = fake->requestCount();
  Stream user = open("keep going", key);
  // The turn must have reached the model before the job is queued; otherwise the follow-up might
  // find the conversation still free.
  ASSERT_TRUE(eventually([&] { return fake->requestCount() > calls; }, 10s, 50ms));

  peer->queueJobs(Json::array({job("job-2", {{"session_key", key}, {"message", "more"}})}));
  const Json busy = finished("job-2");
  ASSERT_FALSE(busy.is_null()) << agent->log();
  EXPECT_EQ(busy["status"], "failed");
  EXPECT_EQ(busy["error_code"], "session_busy");
  // A refused job sends its end and no start, since no session began for it.
  EXPECT_EQ(callbacksOf("job-2").size(), 1u);
  EXPECT_EQ(fake->requestCount(), calls + 1);  // the user's turn still waits on its one call
}

TEST_F(ProcessJobsTest, BadJobsFailWithTheirCodeAndNoModelCall) {
  const size_t calls = fake->requestCount();
  // An empty error means that the text is not checked. An empty code, as for job-5, expects the
  // callback to carry no error_code or an empty one. The message of job-3 has 100,001 bytes, one
  // more than the limit of 100,000 in the error text.
  struct Case {
    Json job;
    std::string code;
    std::string error;
  } const cases[] = {
      {job("job-2", {{"session_key", "webui:x"}, {"message", "go"}, {"values", {{"a", "b"}}}}),
       "invalid_followup",
       "A follow-up requires session_key and a non-empty message up to 100,000 bytes, without a template or "
       "values"},
      {job("job-3", {{"session_key", "webui:x"}, {"message", std::string(100001, 'm')}}), "invalid_followup",
       ""},
      {job("job-4", {{"session_key", "webui:not-ours"}, {"message", "go"}}), "session_unavailable", ""},
      {job("job-5"), "", "A template is required"},
      {job("job-6",
           {{"template",
             {{"name", "T"},
              {"skill", "Fix {{host}}"},
              {"fields",
               Json::array({{{"key", "host"}, {"label", "Host"}, {"type", "text"}, {"required", true}}})}}}}),
       "missing_required_fields", ""},
  };
  // All queued at once and taken by the pulls as places allow; each job is judged on its own.
  Json all = Json::array();
  for (const Case& c : cases) all.push_back(c.job);
  peer->queueJobs(all);
  // Five jobs and two places take more than one pull, so each job gets its own wait. The order in
  // which they were judged does not matter.
  for (const Case& c : cases) {
    const std::string jobID = c.job.value("id", "");
    const Json done = finished(jobID);
    ASSERT_FALSE(done.is_null()) << jobID << agent->log();
    EXPECT_EQ(done["status"], "failed") << jobID;
    EXPECT_EQ(done.value("error_code", ""), c.code) << jobID;
    if (!c.error.empty()) {
      EXPECT_EQ(done["error"], c.error) << jobID;
    }
    EXPECT_EQ(callbacksOf(jobID).size(), 1u) << jobID;  // no session.started
  }
  // The missing field is named by its key "host", not by its label "Host".
  EXPECT_EQ(callbacksOf("job-6")[0]["missing_fields"], Json::array({"host"}));
  // None of the five jobs may have reached the model, as they are judged before a turn starts.
  EXPECT_EQ(fake->requestCount(), calls);
  EXPECT_TRUE(agent->waitForLog(
      "[processes] job rejected process=\"" + id + "\" job=\"job-2\" code=invalid_followup", 1s));
  EXPECT_TRUE(agent->waitForLog("[processes] job rejected process=\"" + id +
                                    "\" job=\"job-6\" code=missing_required_fields fields=[\"host\"]",
                                1s));
}

TEST_F(ProcessJobsTest, ARefusedBatchAcceptsNothingAndBlocksTheProcess) {
  fake->route("POST", std::string(openai::kChatPath), {answer("done")});
  // This job is accepted and runs to its end. It leaves the single process_runs row that the loop
  // counts, and its id is used again with other content in the last case.
  peer->queueJobs(Json::array({job("kept", {{"template", inlineTemplate()}})}));
  ASSERT_FALSE(finished("kept").is_null()) << agent->log();

  const std::string auth = "process peer authentication failed";
  // The switches change how the fake behaves for one case, and an empty object leaves it as it is.
  // The error is the reason alone; the blocked tail is added when comparing.
  struct Case {
    Json switches;
    Json jobs;
    std::string error;
  } const cases[] = {
      // Three queued jobs, served to a pull that asked for two.
      {{{"extraJobs", 1}},
       Json::array({job("a1", {{"template", inlineTemplate()}}), job("a2", {{"template", inlineTemplate()}}),
                    job("a3", {{"template", inlineTemplate()}})}),
       auth + ": server exceeded the requested batch size"},
      {Json::object(),
       Json::array({job("b", {{"template", inlineTemplate()}, {"callback_url", "https://127.0.0.1:1/cb"}})}),
       auth + ": invalid job ID or callback origin"},
      {Json::object(),
       Json::array({job("c", {{"template", inlineTemplate()}}), job("c", {{"template", inlineTemplate()}})}),
       auth + ": invalid job ID or callback origin"},
      {Json::object(), Json::array({job("kept", {{"template", {{"name", "T"}, {"skill", "Other"}}}})}),
       auth + ": job ID was reused with different content"},
  };
  for (const Case& c : cases) {
    // Set before the jobs are queued, so a pull in between cannot take them under the normal
    // behaviour.
    peer->switches(c.switches);
    peer->queueJobs(c.jobs);
    ASSERT_TRUE(eventually([&] { return process().value("blocked", false); }, 15s, 100ms)) << c.error;
    const Json p = process();
    EXPECT_EQ(p["last_error"], c.error + kJobsBlockedTail);
    EXPECT_EQ(p["enabled"], false);
    // Still the one row of "kept". Jobs that are valid by themselves, such as a1 or the first "c",
    // are not taken either when their batch is refused.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM process_runs"), "1\n") << c.error;
    // The queue is emptied before the process is enabled again; the next pull would otherwise
    // fetch the same batch and block it once more.
    peer->clearJobs();
    // A null value turns a switch off, so no case inherits the behaviour of the one before.
    for (auto& [k, v] : c.switches.items()) peer->switches({{k, nullptr}});
    ASSERT_NO_FATAL_FAILURE(unblock());
  }
  // The reused id caused no callback of its own: the job still has only its start and its end.
  EXPECT_EQ(callbacksOf("kept").size(), 2u);
}

TEST_F(ProcessJobsTest, FailedCallbacksBackOffAndTheUserMayDiscardThem) {
  fake->route("POST", std::string(openai::kChatPath), {answer("done")});
  peer->switches({{"callbackStatus", 500}});
  peer->queueJobs(Json::array({job("job-1", {{"template", inlineTemplate()}})}));
  // Gives the attempt count and the seconds until the next try for the oldest callback, such as
  // "1|5". It is empty as long as no callback is stored.
  auto attempts = [&] {
    const std::string row =
        sql("SELECT attempts || '|' || (next_attempt - strftime('%s','now')) FROM "
            "process_callbacks ORDER BY seq LIMIT 1");
    return row.empty() ? row : row.substr(0, row.size() - 1);
  };
  ASSERT_TRUE(eventually([&] { return attempts().starts_with("1|"); }, 15s, 50ms)) << agent->log();
  // Skips the two characters "1|" to reach the seconds. The range of 3 to 5 leaves room for the
  // time that passed between the failed attempt and this query.
  const auto first = std::stoll(attempts().substr(2));
  EXPECT_GE(first, 3);
  EXPECT_LE(first, 5);
  ASSERT_TRUE(eventually([&] { return attempts().starts_with("2|"); }, 15s, 50ms));
  const auto second = std::stoll(attempts().substr(2));
  // The wait grows after the second failure: 8 to 10 seconds are left, against 3 to 5 after the
  // first.
  EXPECT_GE(second, 8);
  EXPECT_LE(second, 10);
  Json p = process();
  EXPECT_EQ(p["last_error"], "Process server returned HTTP 500");
  // An HTTP 500 is a failure to retry and not a loss of trust, so the process stays enabled.
  EXPECT_EQ(p["enabled"], true);
  EXPECT_TRUE(callbacksOf("job-1").empty());

  // The job has to be over first. Its finishing callback would otherwise join the queue between
  // the count and the discard, and the two numbers would differ.
  ASSERT_TRUE(eventually(
      [&] {
        return !runState("job-1").empty() && runState("job-1") != "running" &&
               runState("job-1") != "starting";
      },
      15s, 100ms));
  const std::string pending = sql("SELECT COUNT(*) FROM process_callbacks WHERE delivered=0");
  auto cleared = action("discard_callbacks", id);
  EXPECT_EQ(cleared.first, 200);
  // Parsing stops at the newline that ends the query result, so "2\n" gives 2.
  const std::int64_t n = std::stoll(pending);
  EXPECT_EQ(cleared.second, (Json{{"ok", true}, {"discarded_callbacks", n}}));
  EXPECT_TRUE(agent->waitForLog(
      "[processes] operator cleared " + std::to_string(n) + " pending callbacks for process " + id, 2s));
}

TEST_F(ProcessJobsTest, AnAckForAnotherEventBlocksUntilAGoodVerifySendsItAgain) {
  fake->route("POST", std::string(openai::kChatPath), {answer("done")});
  // The fake acknowledges with the id of some other event. The agent must not take that as proof
  // of delivery, and it blocks the process.
  peer->switches({{"ackWrongEventID", true}});
  peer->queueJobs(Json::array({job("job-1", {{"template", inlineTemplate()}})}));
  ASSERT_TRUE(eventually([&] { return process().value("blocked", false); }, 15s, 100ms)) << agent->log();
  EXPECT_EQ(process()["last_error"], std::string("process peer authentication failed") + kJobsBlockedTail);
  // One call swaps the faults: the wrong id goes off and the refused acknowledgement comes on, so
  // the callback sent after the verify meets the second fault and blocks again.
  peer->switches({{"ackWrongEventID", nullptr}, {"ackRefused", true}});
  ASSERT_EQ(actionWhenFree("verify").first, 200);
  ASSERT_TRUE(eventually([&] { return process().value("blocked", false); }, 15s, 100ms));
  peer->switches({{"ackRefused", nullptr}});
  // Verify is called without enable here, and the waiting callbacks still go out.
  ASSERT_EQ(actionWhenFree("verify").first, 200);
  ASSERT_FALSE(finished("job-1").is_null()) << agent->log();
  EXPECT_TRUE(
      eventually([&] { return sql("SELECT COUNT(*) FROM process_callbacks WHERE delivered=0") == "0\n"; }));
  // A repeat carries the same event id, by which the server knows it.
  std::set<std::string> events;
  for (const Json& cb : callbacksOf("job-1")) events.insert(cb.value("event_id", ""));
  // Two distinct ids, one for the start and one for the end. The set merges repeats, so a callback
  // delivered more than once does not change the count.
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(ProcessJobsTest, APullAnswered500KeepsTheProcessOnARedirectBlocksIt) {
  peer->switches({{"status", 500}});
  ASSERT_TRUE(eventually(
      [&] { return process().value("last_error", "") == "Process server returned HTTP 500"; }, 15s, 100ms))
      << agent->log();
  // A server error is noted in last_error but leaves pulling on, unlike the redirect tested next.
  EXPECT_EQ(process()["enabled"], true);
  EXPECT_EQ(process()["blocked"], false);
  peer->switches({{"status", nullptr}, {"redirect", true}});
  // 409 while a tick still holds the process.
  ASSERT_TRUE(eventually([&] { return action("poll", id).first == 200; }, 5s, 50ms));
  ASSERT_TRUE(eventually([&] { return process().value("blocked", false); }, 15s, 100ms));
  EXPECT_EQ(process()["enabled"], false);
}

TEST_F(ProcessJobsTest, ARestartNeverReplaysAJobWithoutDurableWork) {
  ScriptedResponse held = answer("never");
  held.holdHead = true;
  fake->route("POST", std::string(openai::kChatPath), {held});
  peer->queueJobs(Json::array({job("job-1", {{"template", inlineTemplate()}})}));
  // Both waits are needed before the kill: the run is recorded as running and the model call is
  // open, so the agent dies in the middle of the turn.
  ASSERT_TRUE(eventually([&] { return runState("job-1") == "running"; }, 15s, 50ms)) << agent->log();
  ASSERT_TRUE(eventually([&] { return fake->requestCount() > 0; }, 10s, 50ms));
  // kill() with 0 signals the caller's whole process group and -1 nearly every process it may
  // reach, so a missing pid must stop the test here.
  ASSERT_GT(agent->pid(), 0);
  // SIGKILL cannot be caught, so the agent gets no chance to record a result on its way out.
  ASSERT_EQ(::kill(agent->pid(), SIGKILL), 0);
  // The old process must be gone before the new one starts on the same data.
  ASSERT_TRUE(agent->waitExit(10s));
  startAgent();

  const Json done = finished("job-1");
  ASSERT_FALSE(done.is_null()) << agent->log();
  EXPECT_EQ(done["status"], "interrupted");
  EXPECT_EQ(done["error"], kJobsRestartText);
  EXPECT_EQ(runState("job-1"), "interrupted");
  const std::string key = done.value("session_key", "");
  // The conversation is closed with the same text, so a user who opens the session sees why it
  // stopped.
  EXPECT_EQ(sql("SELECT content FROM conversations WHERE session_key='" + key +
                "' AND role='assistant' ORDER BY id DESC LIMIT 1"),
            std::string(kJobsRestartText) + "\n");
  // Not replayed: one start, one end, and no turn runs there now.
  int starts = 0;
  for (const Json& cb : callbacksOf("job-1")) starts += cb.value("event", "") == "session.started" ? 1 : 0;
  // At most one and not exactly one, since the kill may come before the start was delivered.
  EXPECT_LE(starts, 1);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM process_runs"), "1\n");
}

TEST_F(ProcessJobsTest, TheActiveLimitStopsTheJobWithAHandOff) {
  // Lowers the limit from the 3600 seconds of the setup to 60, which the result text shows as "1
  // minutes".
  auto timing = action("set_timing", id, {{"interval_seconds", 10}, {"timeout_seconds", 60}});
  ASSERT_EQ(timing.first, 200) << timing.second.dump();
  ScriptedResponse held = answer("never");
  held.holdHead = true;
  fake->route("POST", std::string(openai::kChatPath), {held});
  peer->queueJobs(Json::array({job("job-1", {{"template", inlineTemplate()}})}));
  // The wait has to outlast the 60-second budget as well as the pull before it and the callback
  // after it, hence 90 seconds instead of the default 15.
  const Json done = finished("job-1", 90s);
  ASSERT_FALSE(done.is_null()) << agent->log();
  EXPECT_EQ(done["status"], "timed_out");
  EXPECT_EQ(done["error_code"], "process_time_limit");
  EXPECT_TRUE(
      done.value("result", "")
          .starts_with(
              "Process time limit reached (1 minutes): active budget. Work is paused, not completed."))
      << done.dump();
  EXPECT_NE(done.value("result", "").find("Project → Processes → Settings."), std::string::npos);
  // Sent once the cancelled turn had ended: its closing row is the same hand-off.
  const std::string key = done.value("session_key", "");
  // The held reply "never" must not be the last row; the conversation ends with the hand-off that
  // the peer was sent.
  EXPECT_NE(sql("SELECT content FROM conversations WHERE session_key='" + key +
                "' AND role='assistant' ORDER BY id DESC LIMIT 1")
                .find("Process time limit reached (1 minutes)"),
            std::string::npos);
}

}  // namespace
}  // namespace kelto::testing
