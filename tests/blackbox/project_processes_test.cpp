// Project processes over the real agent and the fake job server of tests/fakes/process_server:
// definitions and their refusals, the one-time setup bundle, pairing, verification and the block
// after a failed authentication, the change counter, TLS and the Cloudflare Access token.
#include <regex>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "chat_agent.hpp"
#include "fakes/process_server_fake.hpp"
#include "support/eventually.hpp"
#include "support/test_ca.hpp"

namespace kelto::testing {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The agent appends this tail to a process's stored last_error when a failure blocks it. The HTTP
// answer to the failing action carries the bare error, so tests add the tail only when they read
// last_error.
constexpr const char* kBlocked = ". Pulling and callbacks are blocked until the pinned server is verified.";

// Each test gets its own agent, fake job server and project, because GoogleTest builds a new
// fixture object per test. Tests drive the agent through its UI routes, steer the server through
// its switches, and check the result from both sides as well as in the database.
class ProjectProcessesTest : public WebUIAgentTest {
 protected:
  void SetUp() override {
    WebUIAgentTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the code below would go on to ask for a project from an agent that may not be up.
    if (HasFatalFailure()) return;
    auto made = ProcessServerFake::start();
    ASSERT_TRUE(made) << made.error().text();
    peer = std::move(*made);
    project = newProject("Ops");
  }

  // When a reply is not JSON, body holds the library's discarded value, which equals no expected
  // object. The comparison in the test then fails instead of an exception ending it.
  struct Answer {
    int status;
    Json body;
  };
  // The tests' well-formed process posts pass through here, so the no-store check covers refusals
  // as well as successes.
  Answer procs(const Json& body) {
    auto r = uiRequest("POST", "/ui/api/project-processes", body.dump());
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store") << body.dump();
    return {r.status, Json::parse(r.body, nullptr, false)};
  }
  // extra is taken by value because the three routing keys are written into it. They overwrite
  // keys of the same name that a caller passed.
  Answer action(const std::string& name, const std::string& id, Json extra = Json::object()) {
    extra["action"] = name;
    extra["id"] = id;
    extra["project_id"] = project;
    return procs(extra);
  }
  std::string newProject(const std::string& name) {
    auto r = uiRequest("POST", "/ui/api/projects", Json{{"action", "save"}, {"name", name}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body, nullptr, false)["project"].value("id", "");
  }
  // A definition that is sound as it stands if url is. Keys in extra replace whole top-level
  // values, project_id included, so a test can break one field and know which one caused the
  // refusal.
  Json definition(const std::string& url, const Json& extra = Json::object()) {
    Json p = {{"name", "p"}, {"pull_url", url}, {"interval_seconds", 60}, {"max_sessions", 1},
              {"timeout_seconds", 3600}, {"verify_ssl", true}, {"project_id", project}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  }
  // The outer project_id stays the fixture's project even when the definition names another one.
  // The tests for an empty project and for moving a process rely on that difference.
  Answer save(const Json& process) { return procs({{"action", "save"}, {"project_id", project}, {"process", process}}); }
  // Returns the new id. It uses EXPECT because GoogleTest's ASSERT macros work only in functions
  // that return void.
  std::string saved(const std::string& url, const Json& extra = Json::object()) {
    Answer a = save(definition(url, extra));
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body["process"].value("id", "");
  }
  // The process as the project's listing shows it; null once it is gone.
  Json process(const std::string& id) {
    auto r = uiRequest("GET", "/ui/api/project-processes?project_id=" + project);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
    const Json listed = Json::parse(r.body, nullptr, false);
    for (const Json& p : listed.value("processes", Json::array())) {
      if (p.value("id", "") == id) return p;
    }
    // Null is not equal to false in this JSON library, so a check such as ["paired"] == false
    // fails for a process that has vanished rather than passing by accident.
    return nullptr;
  }
  // A setup bundle of the process, handed to the fake, then the pairing.
  void pairWith(const std::string& id, ProcessServerFake& server) {
    // The order matters: the agent issues the secret, the server must hold it, and only then can
    // the pairing request be answered. Callers wrap this in ASSERT_NO_FATAL_FAILURE, since a
    // failed ASSERT here leaves this helper but not the test.
    Answer bundle = action("pairing_bundle", id);
    ASSERT_EQ(bundle.status, 200) << bundle.body.dump();
    server.holdBundle(bundle.body["bundle"]);
    Answer paired = action("pair", id);
    ASSERT_EQ(paired.status, 200) << paired.body.dump();
  }
  std::string databaseBytes() {
    std::string all;
    // In SQLite's write-ahead mode, recent commits sit in the -wal file until a checkpoint.
    // Searching the main file alone could miss a secret that was just written. A file that cannot
    // be read is skipped.
    for (const char* suffix : {"", "-wal"}) {
      if (auto bytes = readFile(dir.file(std::string("agent.db") + suffix))) all += *bytes;
    }
    return all;
  }

  std::unique_ptr<ProcessServerFake> peer;
  std::string project;
};

TEST_F(ProjectProcessesTest, SavesOnlySoundDefinitions) {
  // A private network address is not loopback, so plain HTTP is refused here, while the fake's own
  // address is accepted below.
  Answer lan = save(definition("http://10.0.0.5/pull"));
  EXPECT_EQ(lan.status, 400);
  EXPECT_EQ(lan.body, (Json{{"error", "HTTPS is required (HTTP is allowed only on loopback for development)"}}));

  Answer ok = save(definition(peer->pullURL()));
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  // This is a reference into ok.body, so ok has to outlive it; the id is read again at the end of
  // the test.
  const Json& p = ok.body["process"];
  EXPECT_TRUE(std::regex_match(p.value("id", ""), std::regex("^proc_[0-9a-f-]{36}$"))) << p.dump();
  // The definition sends none of these three fields, so these are the defaults: off, unpaired, and
  // a wait limit of 86400 seconds, which is 24 hours.
  EXPECT_EQ(p["enabled"], false);
  EXPECT_EQ(p["paired"], false);
  EXPECT_EQ(p["wait_timeout_seconds"], 86400);

  const std::string urlTail = peer->url().substr(peer->url().find("//") + 2);
  // Each case changes one field of a sound definition, mostly to a value just outside its range:
  // 121 characters where 120 pass, 9 seconds where 10 is the least, 17 sessions where 16 is the
  // most.
  struct Case {
    Json change;
    std::string error;
  } const cases[] = {
      {{{"name", std::string(121, 'n')}}, "Enter a process name up to 120 characters"},
      {{{"name", "   "}}, "Enter a process name up to 120 characters"},
      {{{"pull_url", "https://u:pw@jobs.example/pull"}}, "Use an absolute HTTPS URL without credentials, query or fragment"},
      {{{"pull_url", "https://jobs.example/pull?x=1"}}, "Use an absolute HTTPS URL without credentials, query or fragment"},
      {{{"pull_url", "https://jobs.example/pull#f"}}, "Use an absolute HTTPS URL without credentials, query or fragment"},
      {{{"interval_seconds", 9}}, "Polling interval must be 10 seconds to 7 days"},
      {{{"max_sessions", 17}}, "Choose 1 to 16 simultaneous sessions"},
      {{{"total_timeout_seconds", 30}},
       "Wait limit must be 1 minute to 7 days; overall limit is 0 (off) or 1 minute to 30 days"},
      {{{"template_id", "tpl_missing"}}, "Template is unavailable"},
      {{{"project_id", ""}}, "Project is required"},
  };
  for (const Case& c : cases) {
    Json d = definition(peer->pullURL());
    for (auto& [k, v] : c.change.items()) d[k] = v;
    Answer a = save(d);
    EXPECT_EQ(a.status, 400) << c.change.dump();
    EXPECT_EQ(a.body, (Json{{"error", c.error}})) << c.change.dump();
  }
  // The upper bound itself is accepted, which together with the 121-character case fixes the limit
  // exactly.
  EXPECT_EQ(save(definition(peer->pullURL(), {{"name", std::string(120, 'n')}})).status, 200);
  EXPECT_EQ(save(definition("http://localhost:" + urlTail.substr(urlTail.find(':') + 1) + "/pull")).status, 200);

  // A fixed template and per-job templates exclude each other.
  auto tpl = uiRequest("POST", "/ui/api/session-templates",
                       Json{{"action", "save"}, {"template", {{"name", "T"}, {"skill", "Say hi"}}}}.dump());
  ASSERT_EQ(tpl.status, 200) << tpl.body;
  const std::string tplID = Json::parse(tpl.body)["template"].value("id", "");
  Answer both = save(definition(peer->pullURL(), {{"template_id", tplID}, {"allow_inline", true}}));
  EXPECT_EQ(both.body, (Json{{"error", "Choose a fixed template or per-job templates"}}));
  EXPECT_EQ(save(definition(peer->pullURL(), {{"template_id", tplID}})).status, 200);

  // Bodies that are no JSON object, or too large, and other projects' processes.
  auto raw = [&](const std::string& body, const std::string& type) {
    // The request is built by hand so that the test can choose the Content-Type and send broken
    // bodies. Cookie and Origin are still supplied, so a refusal is not caused by their absence.
    http::ClientRequest req;
    req.method = "POST";
    req.url = url("/ui/api/project-processes");
    req.headers.add("Cookie", "zkui=" + cookie);
    req.headers.add("Content-Type", type);
    req.headers.add("Origin", "http://127.0.0.1:" + std::to_string(port));
    req.body = body;
    return send(std::move(req));
  };
  // The body is well-formed JSON, so the refusal comes from its declared type. Browsers may send
  // text/plain across origins without a preflight request, unlike application/json.
  EXPECT_EQ(raw(Json{{"action", "save"}, {"process", definition(peer->pullURL())}}.dump(), "text/plain").status, 403);
  // One byte more than 1 MiB (1024 * 1024 = 1048576). Trailing spaces are legal in JSON, so the
  // padded body below would parse, and its size is what gets it refused as invalid.
  const std::string pad(1048577, ' ');
  for (const std::string& body : {std::string("{\"action\":"), std::string("[1]"), "{\"action\":\"save\"}" + pad}) {
    auto r = raw(body, "application/json");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Json::parse(r.body, nullptr, false), (Json{{"error", "Invalid JSON"}}));
  }
  const std::string other = newProject("Other");
  // The process exists, but under the fixture's project. Asking through another project gives the
  // same answer as an unknown id would be expected to give: not found.
  Answer foreign = procs({{"action", "pause"}, {"id", p.value("id", "")}, {"project_id", other}});
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, (Json{{"error", "Process not found"}}));
  // Here the request names the process's real project and the definition inside names the other
  // one, so the refusal is about the move and not about finding the process.
  Answer moved = save(definition(peer->pullURL(), {{"id", p.value("id", "")}, {"project_id", other}}));
  EXPECT_EQ(moved.body, (Json{{"error", "A process cannot move between projects"}}));
}

TEST_F(ProjectProcessesTest, TheSetupBundleIsTheOnlyPlainCopyOfTheSecret) {
  const std::string id = saved(peer->pullURL());
  // Taken before the request so the expiry can be bracketed without knowing the agent's exact
  // clock reading. If before is 1000, the bundle is made at 1001 and the check runs at 1002, the
  // expiry 1901 lies within 1900 to 1902.
  const auto before = std::time(nullptr);
  Answer a = action("pairing_bundle", id);
  ASSERT_EQ(a.status, 200) << a.body.dump();
  const Json& b = a.body["bundle"];
  EXPECT_EQ(b["version"], "kelto.process.v1");
  EXPECT_EQ(b["process_id"], id);
  EXPECT_EQ(b["endpoint"], peer->pullURL());
  EXPECT_EQ(b["agent"]["signing"].get<std::string>().size(), 44u);
  EXPECT_EQ(b["agent"]["encryption"].get<std::string>().size(), 44u);
  const std::string secret = b.value("pairing_secret", "");
  EXPECT_EQ(secret.size(), 44u);
  EXPECT_GE(b["expires"].get<std::int64_t>(), before + 900);
  EXPECT_LE(b["expires"].get<std::int64_t>(), std::time(nullptr) + 900);

  // The field names are searched for as well as the secret. A record stored as readable JSON would
  // show up by its keys even if the value were written in another form.
  const std::string stored = databaseBytes();
  for (const std::string& plain : {secret, std::string("pairing_secret"), std::string("signing_private"),
                                   std::string("encryption_private")}) {
    EXPECT_EQ(stored.find(plain), std::string::npos) << plain;
  }
  EXPECT_EQ(agent->log().find(secret), std::string::npos);
  // A second bundle replaces the first: the first no longer pairs.
  peer->holdBundle(b);
  // The new bundle is deliberately not handed to the fake, which still holds the first one, so the
  // two sides now disagree about the secret.
  ASSERT_EQ(action("pairing_bundle", id).status, 200);
  Answer stale = action("pair", id);
  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(stale.body, (Json{{"error", "process peer authentication failed"}}));
  EXPECT_EQ(process(id)["paired"], false);
}

TEST_F(ProjectProcessesTest, PairsOnceThenEnablesVerifiesAndPauses) {
  const std::string id = saved(peer->pullURL());
  // Both enable and verify are refused before pairing, each with its own text, because there is no
  // pinned server yet to check against.
  Answer early = action("enable", id);
  EXPECT_EQ(early.body, (Json{{"error", "Pair and verify the server before enabling this process"}}));
  EXPECT_EQ(action("verify", id).body, (Json{{"error", "Pair the server first"}}));
  ASSERT_NO_FATAL_FAILURE(pairWith(id, *peer));
  Json p = process(id);
  EXPECT_EQ(p["paired"], true);
  EXPECT_EQ(p["fingerprint"], peer->fingerprint());
  // The secret is good for one pairing: the server has dropped it, and the agent refuses a second
  // pair below until a new bundle exists.
  EXPECT_EQ(peer->state()["holds_secret"], false);
  EXPECT_EQ(action("pair", id).body, (Json{{"error", "Generate a new setup bundle first"}}));
  // sql prints one line per row, so a lone newline means the single process row is there with
  // nothing in its pairing column.
  EXPECT_EQ(sql("SELECT pairing FROM project_processes"), "\n");
  // Once the pinned server is known, a new setup code needs the pairing reset first.
  EXPECT_EQ(action("pairing_bundle", id).body,
            (Json{{"error", "Pause and reset pairing before requesting a new setup code"}}));

  EXPECT_EQ(action("verify", id).body, (Json{{"ok", true}}));
  EXPECT_EQ(action("poll", id).body, (Json{{"error", "Enable the process before pulling"}}));
  EXPECT_EQ(action("enable", id).body, (Json{{"ok", true}}));
  EXPECT_EQ(process(id)["enabled"], true);
  EXPECT_EQ(action("poll", id).body, (Json{{"ok", true}}));
  // The asked pull runs at the loop's next tick, and holds the process while it talks: waited
  // for, so that the answers below do not depend on where that tick falls.
  const auto kinds = [&] {
    std::vector<std::string> out;
    // The state is kept in a local because the loop walks a part of it. Looping directly over a
    // member of the temporary would leave the range dangling before C++23.
    const Json seen = peer->state();
    for (const Json& r : seen["requests"]) out.push_back(r.value("kind", ""));
    return out;
  };
  // The three requests are the pairing, the ping sent by verify, and the pull asked for by poll.
  ASSERT_TRUE(eventually([&] { return kinds().size() == 3; }, 10s, 20ms));
  const Json pauseFirst{{"error", "Pause this process before editing its settings"}};
  // While the pull still holds the process, save may answer differently, so it is retried until
  // the expected refusal appears. Repeating it changes nothing, since an enabled process does not
  // accept the edit.
  EXPECT_TRUE(eventually(
      [&] {
        return save(definition(peer->pullURL(), {{"id", id}, {"name", "q"}})).body == pauseFirst;
      },
      10s, 20ms));
  EXPECT_EQ(action("delete", id).body,
            (Json{{"error", "Pause and wait for sessions and callbacks before removing trust or deleting"}}));
  EXPECT_EQ(action("pause", id).body, (Json{{"ok", true}}));
  EXPECT_EQ(process(id)["enabled"], false);
  // Pausing unlocks ordinary settings but not the endpoint, which the pairing is tied to. The
  // rename just below succeeds and keeps the pairing.
  EXPECT_EQ(save(definition(peer->pullURL() + "2", {{"id", id}})).body,
            (Json{{"error", "Reset pairing before changing the endpoint"}}));
  EXPECT_EQ(save(definition(peer->pullURL(), {{"id", id}, {"name", "renamed"}})).status, 200);
  EXPECT_EQ(process(id)["paired"], true);

  // The request of every exchange reached the fake signed, sealed and of its kind.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"pair.request", "ping", "pull"}));

  EXPECT_EQ(action("reset_pairing", id).body, (Json{{"ok", true}}));
  p = process(id);
  EXPECT_EQ(p["paired"], false);
  EXPECT_FALSE(p.contains("fingerprint"));
  // Resetting removes the trust that enable depends on, so the process is back to the state it had
  // before pairing.
  EXPECT_EQ(action("enable", id).status, 400);
  EXPECT_EQ(action("delete", id).body, (Json{{"ok", true}}));
  EXPECT_TRUE(process(id).is_null());
}

TEST_F(ProjectProcessesTest, AFailedAuthenticationBlocksUntilAGoodVerify) {
  const std::string id = saved(peer->pullURL());
  ASSERT_NO_FATAL_FAILURE(pairWith(id, *peer));
  ASSERT_EQ(action("enable", id).status, 200);

  // A switch stays in force until it is set to null, so each misbehaviour has to be cleared before
  // a good exchange can follow.
  peer->switches({{"pingNotOK", true}});
  Answer refused = action("verify", id);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, (Json{{"error", "process peer authentication failed"}}));
  // The process was enabled when verify failed, so this shows that the block also switches pulling
  // off.
  Json p = process(id);
  EXPECT_EQ(p["blocked"], true);
  EXPECT_EQ(p["enabled"], false);
  EXPECT_EQ(p["last_error"], std::string("process peer authentication failed") + kBlocked);
  EXPECT_EQ(action("enable", id).body, (Json{{"error", "Pair and verify the server before enabling this process"}}));
  peer->switches({{"pingNotOK", nullptr}});
  EXPECT_EQ(action("verify", id).body, (Json{{"ok", true}}));
  p = process(id);
  EXPECT_EQ(p["blocked"], false);
  EXPECT_FALSE(p.contains("last_error"));
  EXPECT_EQ(p["enabled"], false);  // trust comes back; pulling is the user's call

  // Each misbehaviour of the server ends in its own text; only authentication failures block.
  // The skews leave a few seconds' margin past the 300 s window for a reply read late under load.
  struct Case {
    Json switches;
    std::string error;
    bool blocks;
  } const cases[] = {
      {{{"redirect", true}}, "process peer authentication failed", true},
      {{{"status", 401}}, "process peer authentication failed", true},
      {{{"status", 403}}, "process peer authentication failed", true},
      {{{"status", 500}}, "Process server returned HTTP 500", false},
      {{{"oversize", true}}, "process peer authentication failed", true},
      {{{"wrongReplyTo", true}}, "process peer authentication failed", true},
      {{{"wrongKind", true}}, "process peer authentication failed", true},
      {{{"wrongEndpoint", true}}, "process peer authentication failed", true},
      {{{"skew", 305}}, "process peer authentication failed", true},
      {{{"skew", -305}}, "process peer authentication failed", true},
  };
  for (const Case& c : cases) {
    peer->switches(c.switches);
    Answer a = action("verify", id);
    EXPECT_EQ(a.status, 400) << c.switches.dump();
    EXPECT_EQ(a.body, (Json{{"error", c.error}})) << c.switches.dump();
    p = process(id);
    // HTTP 500 is the one case that must leave the process unblocked: it reports a server in
    // trouble, not one that failed to prove who it is.
    EXPECT_EQ(p["blocked"], c.blocks) << c.switches.dump();
    EXPECT_EQ(p["last_error"], c.error + (c.blocks ? kBlocked : "")) << c.switches.dump();
    // Clearing the switches and verifying again lifts the block before the next case. Without it,
    // the 500 case would still see the block left by the 403 before it.
    for (auto& [k, v] : c.switches.items()) peer->switches({{k, nullptr}});
    ASSERT_EQ(action("verify", id).status, 200) << c.switches.dump();
  }
  // A skew of exactly 300 seconds is still accepted, so the window includes its edge.
  peer->switches({{"skew", 300}});
  EXPECT_EQ(action("verify", id).status, 200);
}

TEST_F(ProjectProcessesTest, FailedPairingsPinNothing) {
  const std::string id = saved(peer->pullURL());
  // No bundle has been made yet, so there is no secret to pair with.
  EXPECT_EQ(action("pair", id).body, (Json{{"error", "Generate a new setup bundle first"}}));
  Answer bundle = action("pairing_bundle", id);
  ASSERT_EQ(bundle.status, 200);
  peer->holdBundle(bundle.body["bundle"]);
  peer->switches({{"pairWrongNonce", true}});
  EXPECT_EQ(action("pair", id).body, (Json{{"error", "process peer authentication failed"}}));
  EXPECT_EQ(process(id)["paired"], false);
  // One row with an empty peer column: no server was pinned. This has to run before the second
  // process is saved, since another row would add a line to the output.
  EXPECT_EQ(sql("SELECT peer FROM project_processes"), "\n");

  // A port picked as free should have no listener, so the connection itself fails. Being loopback,
  // the address still passes the HTTPS rule when saved.
  const std::string closed = saved("http://127.0.0.1:" + std::to_string(freePort()) + "/pull");
  ASSERT_EQ(action("pairing_bundle", closed).status, 200);
  EXPECT_EQ(action("pair", closed).body, (Json{{"error", "Process server is unreachable or TLS verification failed"}}));
  EXPECT_EQ(process(closed)["paired"], false);
  // An unreachable server has not failed authentication, so the process is left unblocked.
  EXPECT_EQ(process(closed)["blocked"], false);
}

TEST_F(ProjectProcessesTest, TheEventsRouteCountsChanges) {
  auto events = [&] {
    auto r = uiRequest("GET", "/ui/api/project-process-events");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
    return Json::parse(r.body, nullptr, false);
  };
  // Read before any process is saved, to fix the starting point. Revisions travel as strings, so
  // zero is "0" and the later comparison converts the text to a number.
  Json first = events();
  EXPECT_EQ(first, (Json{{"revision", "0"}, {"retention_revision", "0"}, {"has_processes", false}}));
  const std::string id = saved(peer->pullURL());
  Json second = events();
  ASSERT_TRUE(second["revision"].is_string());
  EXPECT_GT(std::stoll(second["revision"].get<std::string>()), 0);
  EXPECT_EQ(second["has_processes"], true);
  // Written straight to the table: a change to the next poll time alone must not raise the
  // revision, or routine scheduling would look like a change to whoever watches it.
  sql("UPDATE project_processes SET next_poll=12345");
  EXPECT_EQ(events()["revision"], second["revision"]);
  ASSERT_EQ(action("pairing_bundle", id).status, 200);  // the bundle alone shows nothing
  EXPECT_EQ(events()["revision"], second["revision"]);
  ASSERT_EQ(save(definition(peer->pullURL(), {{"id", id}, {"name", "renamed"}})).status, 200);
  // A rename shows in the listing, so it must count. The check asks for a different value rather
  // than a particular step.
  EXPECT_NE(events()["revision"], second["revision"]);
  EXPECT_EQ(uiRequest("POST", "/ui/api/project-process-events", "{}").status, 405);
}

// The agent trusts a CA of the test's own: its system bundle is replaced inside a mount namespace
// of its own, since the HTTP client reads no variable for extra trust.
class ProcessTLSTest : public ProjectProcessesTest {
 protected:
  void restartTrusting(const std::string& caFile) {
    // The old agent has to go first because its successor uses the same port and data directory.
    // Keeping the directory is what keeps the project made in SetUp valid, while the old agent's
    // cookie is dropped.
    agent.reset();
    cookie.clear();
    auto env = extraEnv();
    env.emplace_back("KELTO_DATA_DIR", dir.path());
    // unshare -r maps the user to root in a new user namespace, which permits the mount, and -m
    // keeps that mount out of the host's view. In the script, the second "sh" is $0 and caFile is
    // $1; shift drops caFile, and exec replaces the shell with the agent command.
    agent.emplace(AgentOptions{{"--standalone", "--port", std::to_string(port)}, env, dir.path(), dir.file("agent.log"),
                               {"unshare", "-rm", "sh", "-c",
                                "mount --bind \"$1\" /etc/ssl/certs/ca-certificates.crt && shift && exec \"$@\"", "sh",
                                caFile}});
    ASSERT_TRUE(agent->waitServing(port, std::chrono::seconds(60))) << agent->log();
  }
};

TEST_F(ProcessTLSTest, CertificatesAreVerifiedAsSetAndTheAccessTokenTravelsOnEveryRequest) {
  // The certificate names the IP address because the fake is reached by address, and host
  // verification compares the two.
  TestCA ca("IP:127.0.0.1");
  ASSERT_TRUE(ca.ready()) << ca.error();
  ASSERT_NO_FATAL_FAILURE(restartTrusting(ca.caFile()));
  auto own = ProcessServerFake::start({.tls = true});  // its own self-signed certificate
  ASSERT_TRUE(own) << own.error().text();
  auto trusted = ProcessServerFake::start({.tls = true, .certFile = ca.certFile(), .keyFile = ca.keyFile()});
  ASSERT_TRUE(trusted) << trusted.error().text();

  // The self-signed server is reached only with verification off.
  const std::string strict = saved((*own)->pullURL());
  ASSERT_EQ(action("pairing_bundle", strict).status, 200);
  EXPECT_EQ(action("pair", strict).body, (Json{{"error", "Process server is unreachable or TLS verification failed"}}));
  // The same server under a second process: verification is a setting of each process, so the
  // strict one above is unaffected.
  const std::string lax = saved((*own)->pullURL(), {{"verify_ssl", false}});
  ASSERT_NO_FATAL_FAILURE(pairWith(lax, **own));
  EXPECT_EQ(action("verify", lax).status, 200);

  // A token needs HTTPS with verification; it is stored sealed and shown only by its client id.
  const Json token = {{"client_id", "id-1.access"}, {"client_secret", "s3cret-value"}};
  // The endpoint is already HTTPS, so it is the disabled verification that makes the agent refuse
  // the token.
  Answer refused = save(definition((*own)->pullURL(), {{"id", lax}, {"verify_ssl", false}, {"cloudflare_access", token}}));
  EXPECT_EQ(refused.body, (Json{{"error", "Cloudflare service tokens require HTTPS with TLS certificate verification enabled"}}));
  Answer badID = save(definition(trusted->get()->pullURL(), {{"cloudflare_access", {{"client_id", "a b"}, {"client_secret", "x"}}}}));
  EXPECT_EQ(badID.body, (Json{{"error", "Enter a valid Cloudflare Client ID"}}));
  // Neither refused save left an access row behind, not even the one whose client id was
  // malformed.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM project_process_access"), "0\n");
  Answer withToken = save(definition((*trusted)->pullURL(), {{"cloudflare_access", token}}));
  ASSERT_EQ(withToken.status, 200) << withToken.body.dump();
  const std::string id = withToken.body["process"].value("id", "");
  // The answer gives the client id and a flag that a secret is set. The searches below check that
  // the secret itself is absent from the answer and from the database files, write-ahead log
  // included.
  EXPECT_EQ(withToken.body["process"]["cloudflare_client_id"], "id-1.access");
  EXPECT_EQ(withToken.body["process"]["cloudflare_secret_set"], true);
  EXPECT_EQ(withToken.body.dump().find("s3cret-value"), std::string::npos);
  EXPECT_EQ(databaseBytes().find("s3cret-value"), std::string::npos);

  (*trusted)->switches({{"requireAccess", token}});
  // The server already demands the token here, so the pairing request has to carry it too, not
  // just the requests that follow.
  ASSERT_NO_FATAL_FAILURE(pairWith(id, **trusted));
  EXPECT_EQ(action("verify", id).status, 200);
  const Json seen = (*trusted)->state();
  for (const Json& r : seen["requests"]) {
    EXPECT_EQ(r["cf_id"], "id-1.access") << r.dump();
    EXPECT_EQ(r["cf_secret"], "s3cret-value") << r.dump();
  }
  // The server's access policy changes: its 403 blocks the process.
  (*trusted)->switches({{"requireAccess", {{"client_id", "id-2"}, {"client_secret", "other"}}}});
  EXPECT_EQ(action("verify", id).body, (Json{{"error", "process peer authentication failed"}}));
  EXPECT_EQ(process(id)["blocked"], true);
  // Replacing the token brings it back; removing it sends no headers any more.
  Answer replaced = save(definition((*trusted)->pullURL(), {{"id", id}, {"cloudflare_access", {{"client_id", "id-2"}, {"client_secret", "other"}}}}));
  ASSERT_EQ(replaced.status, 200) << replaced.body.dump();
  // Verify succeeds without a new pairing, so changing the token keeps the pinned server, and a
  // good verify lifts the block as it does elsewhere.
  EXPECT_EQ(action("verify", id).status, 200);
  (*trusted)->switches({{"requireAccess", nullptr}});
  // Removal is asked for explicitly with remove set to true. The fake stops demanding a token
  // first, so the verify below can succeed without the headers.
  Answer removed = save(definition((*trusted)->pullURL(), {{"id", id}, {"cloudflare_access", {{"remove", true}}}}));
  ASSERT_EQ(removed.status, 200) << removed.body.dump();
  EXPECT_FALSE(removed.body["process"].contains("cloudflare_client_id"));
  EXPECT_EQ(action("verify", id).status, 200);
  // The newest request is the verify just made, and the fake reports an empty client id for it;
  // earlier entries still show the old tokens.
  EXPECT_EQ((*trusted)->state()["requests"].back()["cf_id"], "");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM project_process_access"), "0\n");
}

}  // namespace
}  // namespace kelto::testing
