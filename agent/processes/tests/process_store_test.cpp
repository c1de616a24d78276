// The process store on both back ends: definition rules, saving and its refusals, the two patches,
// the change counter, the sealed identity, the callback outbox and clearing it.
#include "processes/process_store.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "processes/process_access.hpp"
#include "processes/process_callbacks.hpp"
#include "processes/tests/process_store_fixture.hpp"
#include "projects/template_launch.hpp"
#include "session/vault_seal.hpp"
#include "session/vault_store.hpp"

namespace kelto {
namespace {

using testing::ProcessStoreTest;
using namespace std::chrono_literals;

using ProcessStoreOnEach = testing::OnEachDBBackend<ProcessStoreTest>;

TEST(ProcessURLRules, AbsoluteHTTPSOrLoopbackHTTPOnly) {
  struct Case {
    const char* url;
    bool ok;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://jobs.example/pull", true},
           {"HTTPS://Jobs.Example:8443", true},
           {"http://127.0.0.1:9000/pull", true},
           {"http://localhost/pull", true},
           {"http://[::1]:9000/pull", true},
           {"http://jobs.example/pull", false},
           {"http://127.0.0.2/pull", false},
           {"https://user:pass@jobs.example/pull", false},
           {"https://jobs.example/pull?token=1", false},
           {"https://jobs.example/pull#x", false},
           {"https://jobs example/pull", false},
           {"jobs.example/pull", false},
           {"ftp://jobs.example/", false},
           {"https://:443/", false},
       }) {
    EXPECT_EQ(validateProcessURL(c.url).has_value(), c.ok) << c.url;
  }
  ProjectProcess p;
  p.pullURL = "https://Jobs.Example/pull";
  EXPECT_TRUE(processCallbackAllowed("https://jobs.example/callbacks/1", p));
  EXPECT_FALSE(processCallbackAllowed("https://jobs.example:8443/callbacks/1", p));
  EXPECT_FALSE(processCallbackAllowed("http://jobs.example/callbacks/1", p));
  EXPECT_FALSE(processCallbackAllowed("https://other.example/callbacks/1", p));
}

TEST_F(ProcessStoreTest, ValidationNamesTheFirstBrokenRule) {
  const std::string other = saveNamed("Other");
  SessionTemplate foreign;
  foreign.name = "Foreign";
  foreign.skill = "Do it";
  foreign.projectID = other;
  auto saved = saveSessionTemplate(foreign);
  ASSERT_TRUE(saved) << saved.error().text();
  struct Case {
    std::function<void(ProjectProcess&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](ProjectProcess& p) { p.name = "   "; }, "Enter a process name up to 120 characters"},
      {[](ProjectProcess& p) { p.name = std::string(121, 'n'); }, "Enter a process name up to 120 characters"},
      {[](ProjectProcess& p) { p.projectID = ""; }, "Processes require a project"},
      {[](ProjectProcess& p) { p.projectID = "prj_gone"; }, "Project does not exist"},
      {[](ProjectProcess& p) { p.pullURL = "http://jobs.example/"; },
       "HTTPS is required (HTTP is allowed only on loopback for development)"},
      {[](ProjectProcess& p) { p.interval = 9; }, "Polling interval must be 10 seconds to 7 days"},
      {[](ProjectProcess& p) { p.timeout = 59; }, "Active work limit must be 60 seconds to 24 hours"},
      {[](ProjectProcess& p) { p.concurrency = 17; }, "Choose 1 to 16 simultaneous sessions"},
      {[](ProjectProcess& p) { p.totalTimeout = 30; },
       "Wait limit must be 1 minute to 7 days; overall limit is 0 (off) or 1 minute to 30 days"},
      {[](ProjectProcess& p) { p.templateID = "tpl_missing"; }, "Template is unavailable"},
      {[&](ProjectProcess& p) { p.templateID = saved->id; }, "Template belongs to another project"},
  };
  for (const Case& c : cases) {
    ProjectProcess p = draft();
    c.change(p);
    auto st = validateProjectProcess(p);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().text(), c.error);
  }
  ProjectProcess p = draft();
  p.name = "  Jobs  ";
  p.waitTimeout = 0;
  ASSERT_TRUE(validateProjectProcess(p));
  EXPECT_EQ(p.name, "Jobs");
  EXPECT_EQ(p.waitTimeout, 86400);
}

TEST_P(ProcessStoreOnEach, SaveCreatesPausedWithSealedIdentityAndRaisesTheRevision) {
  const std::int64_t before = revision();
  ProjectProcess p = draft();
  p.enabled = true;  // a save never enables
  ASSERT_TRUE(saveProjectProcess(std::nullopt, p));
  EXPECT_TRUE(p.id.starts_with("proc_")) << p.id;
  EXPECT_FALSE(p.enabled);
  EXPECT_FALSE(p.paired);
  EXPECT_GT(revision(), before);

  auto keys = processIdentity(p.id);
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_TRUE(keys->identity.valid());
  EXPECT_FALSE(keys->peer.valid());
  // The private keys are not in the row in the clear.
  const std::string stored = rows("SELECT identity FROM project_processes WHERE id=?", dbArgs(p.id)).at(0);
  EXPECT_EQ(stored.find(processwire::wireBase64(*keys->identity.signingPrivate)), std::string::npos);
  EXPECT_EQ(rows("SELECT enabled FROM project_processes").at(0), "0");

  // Only next_poll changes: nothing the pages show, so no new revision.
  const std::int64_t saved = revision();
  exec("UPDATE project_processes SET next_poll=123 WHERE id=?", dbArgs(p.id));
  EXPECT_EQ(revision(), saved);
  exec("UPDATE project_processes SET enabled=1 WHERE id=?", dbArgs(p.id));
  EXPECT_GT(revision(), saved);

  auto listed = listProjectProcesses(project_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].enabled);
  EXPECT_EQ((*listed)[0].nextPoll, 123);
}

TEST_P(ProcessStoreOnEach, UpdatesAreRefusedWhileTheProcessRunsOrIsTrusted) {
  ProjectProcess p = saved();
  const std::string id = p.id;
  auto update = [&](std::function<void(ProjectProcess&)> change,
                    std::optional<ProcessCloudflareInput> cf = std::nullopt) {
    ProjectProcess q = *readProjectProcess(id);
    change(q);
    return saveProjectProcess(cf, q);
  };
  ASSERT_TRUE(update([](ProjectProcess& q) { q.name = "Renamed"; }));
  EXPECT_EQ(readProjectProcess(id)->name, "Renamed");

  const std::string other = saveNamed("Other");
  auto moved = update([&](ProjectProcess& q) { q.projectID = other; });
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "A process cannot move between projects");

  exec("UPDATE project_processes SET enabled=1 WHERE id=?", dbArgs(id));
  auto enabled = update([](ProjectProcess& q) { q.name = "Again"; });
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().text(), "Pause this process before editing its settings");
  exec("UPDATE project_processes SET enabled=0 WHERE id=?", dbArgs(id));

  ASSERT_NO_FATAL_FAILURE(pairWithNewServer(id));
  auto endpoint = update([](ProjectProcess& q) { q.pullURL = "https://jobs.example/other"; });
  ASSERT_FALSE(endpoint);
  EXPECT_EQ(endpoint.error().text(), "Reset pairing before changing the endpoint");

  ASSERT_NO_FATAL_FAILURE(addRun(id, "job-1", "running"));
  auto busy = update([](ProjectProcess& q) { q.name = "Busy"; });
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "Pause and wait for sessions and callbacks to finish before editing");
  exec("UPDATE process_runs SET state='completed'");

  // A pending callback still lets the token alone be replaced.
  exec("INSERT INTO process_callbacks(event_id, process_id, job_id, callback_url, payload) VALUES('e1',?,'job-1','u','')",
       dbArgs(id));
  auto renamed = update([](ProjectProcess& q) { q.name = "Pending"; });
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(update([](ProjectProcess&) {}, ProcessCloudflareInput{.clientID = "id.access", .clientSecret = "s3cret"}));
  EXPECT_EQ(readProjectProcess(id)->cloudflareClientID, "id.access");
  EXPECT_EQ(readProjectProcess(id)->name, "Renamed");
}

TEST_P(ProcessStoreOnEach, PatchesApplyInEveryStateAndOnlyInTheirProject) {
  ProjectProcess p = saved();
  exec("UPDATE project_processes SET enabled=1 WHERE id=?", dbArgs(p.id));
  ASSERT_NO_FATAL_FAILURE(addRun(p.id, "job-1", "running"));

  auto zero = setProcessConcurrency(p.id, project_, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "Choose 1 to 16 simultaneous sessions");
  ASSERT_TRUE(setProcessConcurrency(p.id, project_, 4));
  EXPECT_EQ(readProjectProcess(p.id)->concurrency, 4);
  auto foreign = setProcessConcurrency(p.id, saveNamed("Other"), 5);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().is(errNoRows()));

  // A due pull stays due; a scheduled one moves to the new interval; the active limit alone
  // leaves it.
  ASSERT_TRUE(setProcessTiming(p.id, project_, 120, 600));
  EXPECT_EQ(readProjectProcess(p.id)->nextPoll, 0);
  exec("UPDATE project_processes SET next_poll=5 WHERE id=?", dbArgs(p.id));
  ASSERT_TRUE(setProcessTiming(p.id, project_, 120, 900));
  EXPECT_EQ(readProjectProcess(p.id)->nextPoll, 5);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(setProcessTiming(p.id, project_, 300, 900));
  const ProjectProcess after = *readProjectProcess(p.id);
  EXPECT_GE(after.nextPoll, now + 300);
  EXPECT_LE(after.nextPoll, now + 302);
  EXPECT_EQ(after.interval, 300);
  EXPECT_EQ(after.timeout, 900);
  EXPECT_EQ(after.concurrency, 4);
  EXPECT_FALSE(setProcessTiming(p.id, project_, 9, 900));
}

TEST_P(ProcessStoreOnEach, CallbacksAreSealedMaskedAndCoded) {
  ProjectProcess p = saved();
  ASSERT_TRUE(vaultPutWithProjects("api_token", "tok-9f8e7d6c5b", "", std::nullopt));
  exec("INSERT INTO session_template_runs(request_id, session_key, template_id, prompt_id, snapshot, values_json, "
       "initial_message, created_at) VALUES('req-1','webui:job1','tpl_a','',?,'{}','hi','2026-01-01T00:00:00Z')",
       dbArgs(std::string(R"({"id":"tpl_a","name":"Review","skill":"x"})")));
  struct Case {
    std::optional<Error> error;
    std::string code;
    std::vector<std::string> missing;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "", {}},
      {processJobError("session_busy", "Session is busy with tok-9f8e7d6c5b"), "session_busy", {}},
      {missingTemplateFieldsError({.keys = {"domain"}, .names = {"Domain (domain)"}}), "missing_required_fields",
       {"domain"}},
      {Error("plain failure"), "", {}},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM process_callbacks");
    auto db = agentDB();
    auto tx = db->begin(Context::background());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(queueProcessCallback(*tx, "job-1", "webui:job1", "https://jobs.example/cb", "session.finished",
                                     "failed", "the token is tok-9f8e7d6c5b", c.error, p));
    ASSERT_TRUE(tx->commit());
    const std::vector<std::string> stored = rows("SELECT payload, callback_url, delivered FROM process_callbacks");
    ASSERT_EQ(stored.size(), 1u);
    const std::string sealed = stored[0].substr(0, stored[0].find('|'));
    EXPECT_EQ(sealed.find("tok-9f8e7d6c5b"), std::string::npos);
    EXPECT_EQ(sealed.find("session.finished"), std::string::npos);
    auto json = vaultDecrypt(sealed);
    ASSERT_TRUE(json);
    processwire::Callback cb;
    ASSERT_TRUE(processwire::decodeWireText(*json, cb));
    EXPECT_EQ(json->find("tok-9f8e7d6c5b"), std::string::npos) << *json;
    EXPECT_EQ(cb.result, "the token is [VAULT VALUE REDACTED]");
    EXPECT_EQ(cb.errorCode, c.code);
    EXPECT_EQ(cb.missingFields, c.missing);
    EXPECT_EQ(cb.templateID, "tpl_a");
    EXPECT_EQ(cb.templateName, "Review");
    EXPECT_EQ(cb.templateSource, "local");
    EXPECT_EQ(cb.processID, p.id);
    EXPECT_EQ(cb.projectID, project_);
    EXPECT_EQ(cb.eventID.size(), 36u);
  }
}

TEST_P(ProcessStoreOnEach, ClearingCallbacksWaitsForTheExchangeAndSparesOtherProjects) {
  ProjectProcess p = saved();
  for (const char* e : {"e1", "e2"}) {
    exec("INSERT INTO process_callbacks(event_id, process_id, job_id, callback_url, payload) VALUES(?,?,'job-1','u','x')",
         dbArgs(std::string(e), p.id));
  }
  exec("UPDATE process_callbacks SET delivered=1 WHERE event_id='e2'");
  exec("UPDATE project_processes SET last_error='Callback failed', next_poll=99 WHERE id=?", dbArgs(p.id));

  auto foreign = discardProcessCallbacks(Context::background(), p.id, saveNamed("Other"));
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().is(errNoRows()));

  // The runtime holds the lock for an exchange; clearing waits for it, then clears.
  std::unique_lock held(processMutex(p.id).mu);
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    held.unlock();
  });
  auto n = discardProcessCallbacks(Context::background(), p.id, project_);
  releaser.join();
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(rows("SELECT event_id, delivered, payload FROM process_callbacks ORDER BY event_id"),
            (std::vector<std::string>{"e1|2|", "e2|1|x"}));
  EXPECT_EQ(rows("SELECT last_error, next_poll FROM project_processes"), std::vector<std::string>{"|0"});
  EXPECT_FALSE(processMutex(p.id).clearingCallbacks.load());

  ASSERT_NO_FATAL_FAILURE(addRun(p.id, "job-2", "running"));
  auto live = discardProcessCallbacks(Context::background(), p.id, project_);
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().text(), "Wait for active sessions to finish before clearing callbacks");
}

TEST_F(ProcessStoreTest, ClearingGivesUpWhenTheRequestEnds) {
  ProjectProcess p = saved();
  std::lock_guard held(processMutex(p.id).mu);
  CancelableContext request = withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    request.cancel();
  });
  auto n = discardProcessCallbacks(request.ctx, p.id, project_);
  canceller.join();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "Callback clearing was cancelled or timed out; refresh and try again");
  EXPECT_FALSE(processMutex(p.id).clearingCallbacks.load());
}

TEST_F(ProcessStoreTest, ACorruptIdentityIsAnAuthenticationFailure) {
  ProjectProcess p = saved();
  auto other = vaultEncrypt(R"({"public":{"signing":null,"encryption":null}})");
  ASSERT_TRUE(other);
  exec("UPDATE project_processes SET identity=? WHERE id=?", dbArgs(*other, p.id));
  auto keys = processIdentity(p.id);
  ASSERT_FALSE(keys);
  EXPECT_TRUE(keys.error().is(processwire::errAuthentication()));
  EXPECT_EQ(keys.error().text(), "process peer authentication failed");
}

KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(ProcessStoreOnEach);

}  // namespace
}  // namespace kelto
