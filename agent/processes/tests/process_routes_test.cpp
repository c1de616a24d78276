// The process routes' own refusals, called as handlers: managed mode, the busy lock, the locked
// agent, the patches' answers, and deleting after the pending callbacks are cleared.
#include "processes/process_routes.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "processes/tests/process_store_fixture.hpp"
#include "support/recording_writer.hpp"

namespace kelto {
namespace {

using Json = nlohmann::json;
using testing::makeRequest;
using testing::ProcessStoreTest;
using testing::RecordingWriter;

// Calls the two process handlers directly, with no server between, and checks status, JSON body
// and cache header of their answers. Every test goes through call(), which builds the request and
// picks the handler by path; act() wraps it for actions posted for the fixture's own project. The
// tests then read or change the fixture's database with rows() and exec(), to set up states the
// routes do not offer and to see what an action really stored.
class ProcessRoutesTest : public ProcessStoreTest {
 protected:
  // `body` is JSON null when the answer is not valid JSON, so a comparison fails with a readable
  // difference.
  struct Reply {
    int status;
    Json body;
    std::string cache;
  };
  Reply call(std::string method, std::string target, std::string body = {},
             std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}}) {
    RecordingWriter w;
    http::Request r = makeRequest(std::move(method), target, std::move(body), std::move(headers));
    // The handlers read path and query separately, so the target is split here: "/a?id=7" becomes
    // path "/a" and raw query "id=7". The choice of handler below compares the path without its
    // query.
    if (size_t q = target.find('?'); q != std::string::npos) {
      r.path = target.substr(0, q);
      r.rawQuery = target.substr(q + 1);
    }
    if (r.path == "/ui/api/project-process-events") {
      uiHandleProjectProcessEvents(w, r);
    } else {
      uiHandleProjectProcesses(w, r);
    }
    return {w.status(), parseJSON(w.body()).value_or(nullptr), w.headers().get("Cache-Control")};
  }
  // Overwrites action, id and project_id in `extra`, so a request for another project cannot be
  // made with it and has to use call().
  Reply act(const std::string& action, const std::string& id, Json extra = Json::object()) {
    extra["action"] = action;
    extra["id"] = id;
    extra["project_id"] = project_;
    return call("POST", "/ui/api/project-processes", extra.dump());
  }
};

TEST_F(ProcessRoutesTest, ManagedModeRefusesEveryMethod) {
  Config c = *config();
  c.standalone = false;
  publishConfig(c);
  // Managed mode is tested ahead of the method, so all three get the same 403.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    Reply r = call(method, "/ui/api/project-processes?project_id=" + project_, "{}");
    EXPECT_EQ(r.status, 403) << method;
    EXPECT_EQ(r.body, (Json{{"error", "Project processes are available in standalone mode"}}));
    EXPECT_EQ(r.cache, "no-store");
  }
  // The events route answers in its own way, with 405 and a shorter text.
  Reply events = call("GET", "/ui/api/project-process-events");
  EXPECT_EQ(events.status, 405);
  EXPECT_EQ(events.body, (Json{{"error", "Unavailable"}}));
}

TEST_F(ProcessRoutesTest, RefusalsNameTheirReason) {
  const ProjectProcess p = saved();
  EXPECT_EQ(call("PUT", "/ui/api/project-processes", "{}").status, 405);
  EXPECT_EQ(call("GET", "/ui/api/project-processes?project_id=prj_none").status, 404);
  // The action would be a known one; it is the content type that gets this request refused.
  EXPECT_EQ(call("POST", "/ui/api/project-processes", R"({"action":"save"})", {{"Content-Type", "text/plain"}}).status,
            403);

  struct Case {
    std::string action;
    Json extra;
    int status;
    std::string error;
  };
  // Each case breaks one rule only. The timeout of 600 is valid, as the accepted call at the end
  // of this test shows, so the second error is about the interval of 5 seconds. The poll fails
  // because the process was never paired.
  const std::vector<Case> cases = {
      {"set_concurrency", {{"max_sessions", 0}}, 400, "Choose 1 to 16 simultaneous sessions"},
      {"set_timing", {{"interval_seconds", 5}, {"timeout_seconds", 600}}, 400,
       "Polling interval must be 10 seconds to 7 days"},
      {"poll", {}, 400, "Pair and verify the server before enabling this process"},
      {"pairing_dance", {}, 400, "Unknown process action"},
  };
  for (const Case& c : cases) {
    Reply r = act(c.action, p.id, c.extra);
    EXPECT_EQ(r.status, c.status) << c.action;
    EXPECT_EQ(r.body, (Json{{"error", c.error}})) << c.action;
  }
  // The process exists but under another project, and the answer is the same as for an unknown id.
  Json foreign = {{"action", "set_concurrency"}, {"id", p.id}, {"project_id", saveNamed("Other")}, {"max_sessions", 2}};
  Reply other = call("POST", "/ui/api/project-processes", foreign.dump());
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, (Json{{"error", "Process not found"}}));
  // An accepted patch answers with just the values it set.
  EXPECT_EQ(act("set_concurrency", p.id, {{"max_sessions", 3}}).body, (Json{{"max_sessions", 3}}));
  EXPECT_EQ(act("set_timing", p.id, {{"interval_seconds", 30}, {"timeout_seconds", 600}}).body,
            (Json{{"interval_seconds", 30}, {"timeout_seconds", 600}}));
}

TEST_F(ProcessRoutesTest, ActionsThatTalkToTheServerFailFastWhileItIsBusy) {
  const ProjectProcess p = saved();
  // Paired beforehand, so that the refusals below come from the held lock and not from missing
  // trust.
  ASSERT_NO_FATAL_FAILURE(pairWithNewServer(p.id));
  {
    // Stands in for a running exchange with the server. The block ends the hold, as the enable and
    // poll calls further down need the lock free.
    std::lock_guard held(processMutex(p.id).mu);
    for (const char* action : {"pair", "verify", "enable", "poll", "delete", "reset_pairing", "pairing_bundle"}) {
      Reply r = act(action, p.id);
      EXPECT_EQ(r.status, 409) << action;
      EXPECT_EQ(r.body, (Json{{"error", "Process is communicating with its server. Try again shortly."}}));
    }
    // The patches and pause never wait for it.
    EXPECT_EQ(act("pause", p.id).body, (Json{{"ok", true}}));
    EXPECT_EQ(act("set_concurrency", p.id, {{"max_sessions", 2}}).status, 200);
  }
  // The agent can be locked here only after a secret is stored and locking is enabled, and each
  // step is asserted so that a failed setup is not taken for a wrong answer.
  auto secret = lockTOTPSecret();
  ASSERT_TRUE(secret);
  ASSERT_TRUE(lockStateInitSecret(*secret));
  ASSERT_TRUE(lockStateSetEnabled(true));
  ASSERT_TRUE(lockStateSetLocked(true));
  EXPECT_EQ(act("enable", p.id).body, (Json{{"error", "Unlock the agent first"}}));
  ASSERT_TRUE(lockStateSetLocked(false));
  // With the agent unlocked, poll gets as far as the next condition: the process is paired but
  // still paused.
  EXPECT_EQ(act("poll", p.id).body, (Json{{"error", "Enable the process before pulling"}}));
  EXPECT_EQ(act("enable", p.id).body, (Json{{"ok", true}}));
  // rows() joins columns with a bar, so this reads enabled 1 and next_poll 0.
  EXPECT_EQ(rows("SELECT enabled, next_poll FROM project_processes"), std::vector<std::string>{"1|0"});
}

TEST_F(ProcessRoutesTest, DeletingWaitsForClearedCallbacksAndKeepsTheConversations) {
  const ProjectProcess p = saved();
  // The run is completed, so the callback added below is the only thing that can block the
  // deletion.
  ASSERT_NO_FATAL_FAILURE(addRun(p.id, "job-1", "completed"));
  // Ties the run to a conversation, to show later that both outlive the process.
  exec("UPDATE process_runs SET session_key='webui:job1'");
  exec("INSERT INTO session_meta(session_key, project_id) VALUES('webui:job1', ?)", dbArgs(project_));
  exec("INSERT INTO process_callbacks(event_id, process_id, job_id, callback_url, payload) VALUES('e1',?,'job-1','u','x')",
       dbArgs(p.id));

  Reply runs = call("GET", "/ui/api/project-processes?project_id=" + project_ + "&id=" + p.id);
  ASSERT_EQ(runs.status, 200);
  EXPECT_EQ(runs.cache, "no-store");
  ASSERT_EQ(runs.body["runs"].size(), 1u);
  // The same callback is counted twice, once for its run and once for the whole process.
  EXPECT_EQ(runs.body["runs"][0]["pending_callbacks"], 1);
  EXPECT_EQ(runs.body["processes"][0]["pending_callbacks"], 1);

  EXPECT_EQ(act("delete", p.id).body,
            (Json{{"error", "Pause and wait for sessions and callbacks before removing trust or deleting"}}));
  // Reports how many callbacks it dropped, and with none pending the same delete then succeeds.
  EXPECT_EQ(act("discard_callbacks", p.id).body, (Json{{"ok", true}, {"discarded_callbacks", 1}}));
  EXPECT_EQ(act("delete", p.id).body, (Json{{"ok", true}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM project_processes"), std::vector<std::string>{"0"});
  // Only the process itself is gone: its run remains, and the conversation still belongs to the
  // project.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM process_runs"), std::vector<std::string>{"1"});
  EXPECT_EQ(rows("SELECT project_id FROM session_meta WHERE session_key='webui:job1'"),
            std::vector<std::string>{project_});
  // With the process deleted, a further action on its id finds nothing.
  EXPECT_EQ(act("discard_callbacks", p.id).status, 404);
}

TEST_F(ProcessRoutesTest, ANewSetupCodeReplacesTheStoredOneOnlyOnceTrustIsReset) {
  const ProjectProcess p = saved();
  Reply first = act("pairing_bundle", p.id);
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(first.cache, "no-store");
  // Kept to compare with the column after the reset, when a new code must have replaced it.
  const std::vector<std::string> stored = rows("SELECT pairing FROM project_processes");
  // A bundle is no way past a pending callback.
  exec("INSERT INTO process_callbacks(event_id, process_id, job_id, callback_url, payload) VALUES('e1',?,'j','u','')",
       dbArgs(p.id));
  EXPECT_EQ(act("pair", p.id).body, (Json{{"error", "Pause and reset pairing before connecting a new server"}}));
  exec("DELETE FROM process_callbacks");
  ASSERT_NO_FATAL_FAILURE(pairWithNewServer(p.id));
  // Once a server is trusted no new code is given out, until reset_pairing drops that trust.
  EXPECT_EQ(act("pairing_bundle", p.id).body,
            (Json{{"error", "Pause and reset pairing before requesting a new setup code"}}));
  EXPECT_EQ(act("reset_pairing", p.id).body, (Json{{"ok", true}}));
  Reply second = act("pairing_bundle", p.id);
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(second.body["bundle"]["pairing_secret"], first.body["bundle"]["pairing_secret"]);
  EXPECT_NE(rows("SELECT pairing FROM project_processes"), stored);
  // The secret is shown in the answer but must not appear as plain text in the stored column.
  EXPECT_EQ(rows("SELECT pairing FROM project_processes").at(0).find(second.body["bundle"]["pairing_secret"].get<std::string>()),
            std::string::npos);
}

}  // namespace
}  // namespace kelto
