// The agent joined to a real nats-server over WebSocket: heartbeats, commands and their checks,
// session snapshots and notification batches through JetStream, the saved mark across a restart,
// the reconnects after the broker takes a publish right away, and an SDK integration driving a
// conversation of its granted project.
#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/nats_server.hpp"
#include "tool_agent.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Shared by the broker's account and the agent's configuration. It is distinctive enough to search
// for, and several tests require that it does not turn up in the agent's log or the broker's
// monitoring output.
constexpr const char* kPassword = "mesh-pw-5c1d9e";

// Runs a private broker, a test client that plays the other side of the link, and the agent
// configured to join as a1 in workspace w1. Tests publish commands through the client and read
// heartbeats, answers and events from its three subscriptions.
class MeshAgentTest : public ToolAgentTest {
 protected:
  // Read by extraConfig() while the agent's configuration is built, so a derived fixture changes
  // the access level by overriding just this.
  virtual std::string permission() const { return "read_only"; }

  // The order matters: the broker has to run before extraConfig() can ask for its URL, and the
  // stream and subscriptions have to exist before the agent starts, or its first heartbeat and
  // snapshot could be missed. The base SetUp therefore comes last.
  void SetUp() override {
    if (!NatsServer::installed()) GTEST_SKIP() << "nats-server missing";
    auto made = NatsServer::start({.agentPassword = kPassword});
    ASSERT_TRUE(made) << made.error().text();
    nats = std::move(*made);
    auto c = NatsTestClient::connect(nats->clientPort());
    ASSERT_TRUE(c) << c.error().text();
    client = std::move(*c);
    ASSERT_TRUE(client->createEventsStream());
    beats = client->subscribe("kelto.w1.agent.a1.heartbeat");
    // The ">" wildcard takes answers on every reply subject, so a test sees an answer whatever id
    // it was sent under.
    results = client->subscribe("kelto.w1.agent.a1.command-results.>");
    events = client->subscribe("kelto.w1.agent.a1.events");
    ToolAgentTest::SetUp();
  }

  Json extraConfig() const override {
    return {{"mesh_servers", Json::array({{{"id", "m1"},
                                           {"url", nats->wsURL("/mesh")},
                                           {"workspace_id", "w1"},
                                           {"agent_id", "a1"},
                                           {"username", "a1"},
                                           {"password", kPassword},
                                           {"permission", permission()},
                                           {"enabled", true}}})}};
  }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    auto env = ToolAgentTest::extraEnv();  // the fake model's address
    // Shortens the link's timers to a tenth, for instance the 15 s heartbeat interval to 1.5 s.
    // The time limits in the tests below count on this factor.
    env.emplace_back("KELTO_MESH_TIME_SCALE", "0.1");
    return env;
  }

  // A command with a valid envelope, expiring after `in`.
  static std::string command(const std::string& id, const std::string& action, std::chrono::seconds in = 30s,
                             const std::string& session = "webui:t1") {
    return dumpJSON(Json{{"schema_version", 1},
                         {"id", id},
                         {"workspace_id", "w1"},
                         {"agent_id", "a1"},
                         {"action", action},
                         {"session_id", session},
                         {"prompt", "hello"},
                         {"expires_at", formatRFC3339(std::chrono::system_clock::now() + in)}});
  }
  // Sends the command with its reply subject and returns the answer's JSON, or null after 3 s.
  Json ask(const std::string& body, const std::string& replyID) {
    client->publish("kelto.w1.agent.a1.commands", body, "kelto.w1.agent.a1.command-results." + replyID);
    auto m = client->next(results, 3s);
    return m ? Json::parse(m->payload, nullptr, false) : Json();
  }

  // The next event of the type on the events subject, within the limit.
  std::optional<NatsTestMsg> nextEvent(const std::string& type, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto m = client->next(events, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!m) return std::nullopt;
      if (Json::parse(m->payload, nullptr, false).value("type", "") == type) return m;
    }
    return std::nullopt;
  }

  // The broker gives each connection a new cid, so the ids tell a redial from a connection that
  // stayed. The name filter leaves out the test's own client; a failed monitor query looks the
  // same as no connection.
  std::vector<std::string> meshClientIDs() {
    std::vector<std::string> ids;
    auto z = nats->connz();
    if (!z) return ids;
    for (const auto& c : (*z)["connections"]) {
      if (c.value("name", "") == "kelto-agent-mesh-m1") ids.push_back(std::to_string(c.value("cid", 0)));
    }
    return ids;
  }

  // Declared before the client, so it is destroyed after it and the client's connection does not
  // outlive its broker during destruction.
  std::unique_ptr<NatsServer> nats;
  std::unique_ptr<NatsTestClient> client;
  // Subscription handles for client->next(), filled in by SetUp() before the agent starts.
  int beats = 0, results = 0, events = 0;
};

// The same setup with an access level that lets commands through to the later checks, which a
// read-only server does not reach.
class MeshManageAgentTest : public MeshAgentTest {
 protected:
  std::string permission() const override { return "manage"; }
};

// A manage server granted the local project p1, with the web UI on for the Vault.
class MeshSDKAgentTest : public MeshManageAgentTest {
 protected:
  Json baseConfig() const override { return withWebUI(MeshManageAgentTest::baseConfig()); }
  Json extraConfig() const override {
    Json cfg = MeshManageAgentTest::extraConfig();
    // Builds on the manage entry and ties it to one project; index 0 is the single server that the
    // base configuration lists.
    cfg["mesh_servers"][0]["sdk_project_id"] = "p1";
    return cfg;
  }
  void SetUp() override {
    MeshManageAgentTest::SetUp();
    // A skip or fatal failure in the parent's SetUp returns from that function only. Without this
    // check the insert below would run with no agent set up.
    if (IsSkipped() || HasFatalFailure()) return;
    sql("INSERT INTO projects (id, name, created_at, updated_at) VALUES ('p1', 'P1', 'x', 'x');");
  }

  // One SDK request over the broker; its answer, or null after 3 s.
  Json sdk(const std::string& operation, const Json& params, const std::string& requestID = "r1") {
    const std::string id = "k" + std::to_string(++sent);
    const Json cmd{
        {"schema_version", 1},
        {"id", id},
        {"workspace_id", "w1"},
        {"agent_id", "a1"},
        {"action", "sdk.request"},
        {"sdk",
         {{"request_id", requestID}, {"operation", operation}, {"client_id", "app1"}, {"params", params}}},
        {"expires_at", formatRFC3339(std::chrono::system_clock::now() + 30s)}};
    return ask(dumpJSON(cmd), id);
  }
  int sent = 0;
};

TEST_F(MeshAgentTest, HeartbeatsGoOutAtOnceAndEveryScaledInterval) {
  auto first = client->next(beats, 2s);
  ASSERT_TRUE(first) << agent->log();
  const auto at = std::chrono::steady_clock::now();
  // 15 s scaled by 0.1, twice: the first beat may have reached the client late under load, which
  // shortens the gap measured from it, so the check spans two intervals and allows a second.
  ASSERT_TRUE(client->next(beats, 5s));
  ASSERT_TRUE(client->next(beats, 5s));
  // Two scaled intervals are nominally 2 × 1.5 = 3 s, so the 2 s bound still rules out beats that
  // come at twice the rate.
  EXPECT_GE(std::chrono::steady_clock::now() - at, 2s);
  http::ClientRequest req;
  req.url = url("/version");
  const Json version = Json::parse(send(std::move(req)).body);
  // Compared as text, so the order of the fields is part of the expectation; ordered_json keeps
  // them as listed here, where plain Json would sort them. The version is taken from the agent's
  // own endpoint so that a new release does not break the test.
  EXPECT_EQ(first->payload, dumpJSON(nlohmann::ordered_json{{"schema_version", 1},
                                                            {"workspace_id", "w1"},
                                                            {"agent_id", "a1"},
                                                            {"status", "idle"},
                                                            {"version", version["version"]},
                                                            {"current_task_id", ""}}));
  EXPECT_EQ(meshClientIDs().size(), 1u);
}

TEST_F(MeshAgentTest, AReadOnlyServerIsRefusedWorkAndMalformedCommandsGetNoAnswer) {
  EXPECT_EQ(ask(command("c1", "prompt"), "c1"),
            Json::parse(R"({"id":"c1","status":"rejected","message":"This Mesh server has read-only access"})"));
  std::string extra = command("c1", "prompt");
  // Puts the new field just before the closing brace, turning {"a":1} into {"a":1,"extra":1}. An
  // unknown field makes the whole command malformed, and that gets silence, not a rejection.
  extra.insert(extra.size() - 1, R"(,"extra":1)");
  EXPECT_TRUE(ask(extra, "c1").is_null());
  // The body is well formed, but its id c1 does not match the reply subject's c2. Like the line
  // above, this waits out the full 3 s before it can report silence.
  EXPECT_TRUE(ask(command("c1", "prompt"), "c2").is_null());
}

TEST_F(MeshManageAgentTest, ManageCommandsAreCheckedBeforeTheyReachAConversation) {
  const auto message = [](const Json& j) { return j.value("message", "(no answer)"); };
  // A lifetime of 61 s is refused, while the 30 s of the other commands is accepted, so an expiry
  // too far ahead counts as invalid just as a past one would.
  EXPECT_EQ(message(ask(command("c1", "prompt", 61s), "c1")), "Invalid or expired command");
  // The session id is one character above 512, with everything else as in an acceptable command.
  EXPECT_EQ(message(ask(command("c2", "prompt", 30s, std::string(513, 's')), "c2")), "Invalid or expired command");
  EXPECT_EQ(message(ask(command("c3", "reboot"), "c3")), "Unsupported action");
  // This one passes the envelope and action checks and stops at the last step: no chat has been
  // held here, so webui:t1 does not exist yet.
  EXPECT_EQ(ask(command("c4", "prompt"), "c4"),
            Json::parse(R"({"id":"c4","status":"rejected","message":"Choose an existing conversation"})"));
}

TEST_F(MeshManageAgentTest, APromptIsQueuedOnceTheTurnIsReportedAndTheLockRefusesWork) {
  script({answer("done"), answer("again"), answer("third")});
  (void)chat("hello", "webui:t1");
  // The start has to be awaited before the completion, because nextEvent() throws away what it
  // passes over.
  auto started = nextEvent("task.started", 5s);
  ASSERT_TRUE(started) << agent->log();
  auto finished = nextEvent("task.completed", 5s);
  ASSERT_TRUE(finished) << agent->log();
  const Json s = Json::parse(started->payload), f = Json::parse(finished->payload);
  EXPECT_EQ(s["task_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(s["task_id"], f["task_id"]);
  EXPECT_EQ(s["data"], (Json{{"session_id", "webui:t1"}}));

  std::string body = command("c5", "prompt");
  const std::string hello = R"("prompt":"hello")";
  // Changes the text to "hi" so that the delivered message can be told from the "hello" typed into
  // the chat.
  body.replace(body.find(hello), hello.size(), R"("prompt":"hi")");
  const Json queued =
      Json::parse(R"({"id":"c5","status":"queued",)"
                  R"("message":"Added to the conversation; existing tool permissions still apply"})");
  EXPECT_EQ(ask(body, "c5"), queued);
  // Sending the identical command again gets the same answer without a second entry, so a sender
  // that missed the reply can repeat it.
  EXPECT_EQ(ask(body, "c5"), queued);
  const std::string rows = sql("SELECT id FROM chat_message_queue;");
  // The pattern has to match the entire output, so it also shows that there is exactly one row.
  EXPECT_THAT(rows, ::testing::MatchesRegex("mesh-[0-9a-f]{64}\n"));
  // Delivered into the conversation as the user's next message.
  ASSERT_TRUE(eventually(
      [&] {
        // The stored text is a line naming the server, a line break (char(10)) and the prompt. A
        // count of exactly 1 also rules out that the repeated command was delivered a second time.
        return sql("SELECT COUNT(*) FROM conversations WHERE role = 'user' AND content = '[Mesh: m1]' || "
                   "char(10) || "
                   "'hi';") == "1\n";
      },
      10s))
      << sql("SELECT role, content FROM conversations;") << agent->log();

  // Locks the agent directly in its database while it runs, so the next commands show that the
  // state is consulted for each command and not just at startup.
  sql("UPDATE agent_lock_state SET enabled=1, locked=1;");
  EXPECT_EQ(ask(command("c6", "prompt"), "c6").value("message", ""),
            "Agent is locked or lock status unavailable");
  EXPECT_EQ(ask(command("c7", "retry"), "c7").value("message", ""),
            "Agent is locked or lock status unavailable");
}

TEST_F(MeshManageAgentTest, TheSettingsAPIHidesPasswordsAndRefusesBadChanges) {
  // Returns the status with the parsed body. Parsing does not throw, so an unreadable reply shows
  // up as a failed comparison and not as an exception.
  const auto call = [&](const std::string& method, const std::string& body = {},
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::ClientRequest req;
    req.method = method;
    req.url = url("/mesh/servers");
    req.headers.add("Authorization", "Bearer T");
    for (auto& [k, v] : headers) req.headers.add(k, v);
    req.body = body;
    const auto r = send(std::move(req));
    return std::pair{r.status, Json::parse(r.body, nullptr, false)};
  };
  Json list;
  // The link is established in the background, so the list is polled until the server from the
  // configuration reports itself connected.
  ASSERT_TRUE(eventually(
      [&] {
        list = call("GET").second;
        return list.is_array() && list.size() == 1 && list[0]["status"]["state"] == "connected";
      },
      10s))
      << list.dump();
  EXPECT_EQ(list[0]["password_set"], true);
  EXPECT_FALSE(list[0].contains("password"));

  // The entries are disabled, so the test needs nothing to answer at their address. Apart from the
  // id they are identical, which leaves the id and the number of servers as what differs.
  const auto entry = [&](const std::string& id) {
    return dumpJSON(Json{{"id", id},
                         {"url", "wss://mesh.example/"},
                         {"workspace_id", "w1"},
                         {"agent_id", "a1"},
                         {"username", "u"},
                         {"password", "p"},
                         {"enabled", false}});
  };
  // The request carries a valid token, yet the cross-site header alone is enough for the refusal.
  EXPECT_EQ(call("POST", entry("x"), {{"Sec-Fetch-Site", "cross-site"}}),
            (std::pair{403, Json{{"error", "Cross-origin change denied"}}}));
  EXPECT_EQ(call("DELETE", entry("nope")), (std::pair{404, Json{{"error", "Mesh server not found"}}}));
  std::string extra = entry("x");
  extra.insert(extra.size() - 1, R"(,"extra":1)");
  EXPECT_EQ(call("POST", extra), (std::pair{400, Json{{"error", "Invalid Mesh configuration"}}}));
  // With the configured m1 these make 1 + 15 = 16 servers, the limit, so s15 would be the
  // seventeenth. The count also shows that the two refused attempts to add x left nothing behind,
  // or the last of these would already fail.
  for (int i = 0; i < 15; ++i) ASSERT_EQ(call("POST", entry("s" + std::to_string(i))).first, 200);
  EXPECT_EQ(call("POST", entry("s15")), (std::pair{400, Json{{"error", "At most 16 Mesh servers"}}}));
  // The running server kept its worker and its saved password through every change.
  EXPECT_EQ(call("GET").second[0]["status"]["state"], "connected");
  EXPECT_THAT(agent->log(), Not(HasSubstr(kPassword)));
}

TEST_F(MeshAgentTest, SessionSnapshotsReachTheStreamAndListAFinishedTurn) {
  auto snap = nextEvent("agent.sessions", 5s);
  ASSERT_TRUE(snap) << agent->log();
  const Json e = Json::parse(snap->payload);
  // JetStream drops messages that repeat this header within its duplicate window. Building it from
  // workspace, agent and event id lets the same event be published again without being stored
  // twice.
  EXPECT_THAT(snap->headers, HasSubstr("Nats-Msg-Id: w1:a1:" + e["event_id"].get<std::string>()));
  // No conversation has been held yet, and a snapshot is still sent, with an empty array and not a
  // missing field.
  EXPECT_EQ(e["data"]["total"], 0);
  EXPECT_EQ(e["data"]["sessions"], Json::array());
  EXPECT_EQ(e["timestamp"], e["data"]["captured_at"]);
  EXPECT_GE(client->streamMessages("EVENTS"), 1);

  script({answer("done")});
  (void)chat("hello", "webui:t1");
  Json listed;
  // Snapshots made before or during the turn may still be waiting in the subscription, so they are
  // read one after another until one shows the finished state. The last one seen is kept outside
  // for the failure message.
  ASSERT_TRUE(eventually(
      [&] {
        auto next = nextEvent("agent.sessions", 3s);
        if (!next) return false;
        const Json data = Json::parse(next->payload)["data"];
        if (data["sessions"].empty()) return false;
        listed = data["sessions"][0];
        // A snapshot taken while the turn still ran lists it working; a later one, completed.
        return listed["status"] == "completed";
      },
      15s))
      << listed.dump() << agent->log();
  EXPECT_EQ(listed["id"], "webui:t1");
}

TEST_F(MeshAgentTest, NotificationsGoOutInBatchesOnceEvenAcrossARestart) {
  std::vector<ScriptedResponse> rounds;
  // Counts on across the rounds, so all 45 call ids and subjects differ and no notice can be taken
  // for a repeat of another.
  int n = 0;
  for (int r = 0; r < 3; ++r) {
    std::vector<ScriptedCall> list;
    for (int i = 0; i < 15; ++i, ++n) {
      list.push_back({"n" + std::to_string(n), "notify_admin",
                      dumpJSON(Json{{"subject", "notice " + std::to_string(n)}, {"severity", "note"}})});
    }
    rounds.push_back(calls(list));
  }
  rounds.push_back(answer("filed"));
  script(std::move(rounds));
  (void)chat("file them", "webui:n");
  ASSERT_EQ(sql("SELECT COUNT(*) FROM operator_notifications"), "45\n");

  std::vector<std::size_t> sizes;
  std::size_t sent = 0;
  // Adds up the batches as they come. Since each holds at most 20, the 45 notices need at least
  // three; a missing one ends the loop through the 10 s limit, and a repeated one would push the
  // total over 45.
  while (sent < 45) {
    auto batch = nextEvent("agent.notifications", 10s);
    ASSERT_TRUE(batch) << "after " << sent << "\n" << agent->log();
    const std::size_t size = Json::parse(batch->payload)["data"]["notifications"].size();
    sizes.push_back(size);
    sent += size;
  }
  // Each report carries at most one batch; reports may go while the turn still files, so only
  // the bound and the total are fixed.
  EXPECT_EQ(sent, 45u);
  for (std::size_t size : sizes) EXPECT_LE(size, 20u);

  // The delivery is marked after its publish: a stop before the mark sends the batch again.
  ASSERT_TRUE(eventually(
      [&] {
        // The highest delivered revision has caught up with the highest filed one, so nothing is
        // left to send when the agent is stopped.
        return sql("SELECT MAX(revision) FROM operator_notification_delivery") ==
               sql("SELECT MAX(revision) FROM operator_notifications");
      },
      10s));
  // Ends the agent with a normal stop signal and waits for the exit, so the second process starts
  // from what the first one left on disk.
  ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
  ASSERT_TRUE(agent->waitExit(30s));
  ASSERT_NO_FATAL_FAILURE(startAgent());
  ASSERT_TRUE(nextEvent("agent.sessions", 10s)) << agent->log();
  // Silence can only be shown by waiting: had the mark been lost, the restarted agent would send
  // the old notices again within this time.
  EXPECT_FALSE(nextEvent("agent.notifications", 2s));
}

TEST_F(MeshAgentTest, ARemovedPublishRightMakesTheWorkerRedialWithBackOff) {
  // The agent has to be connected first, so that the refusals that follow come from taking the
  // right away and not from a slow start.
  ASSERT_TRUE(eventually([&] { return meshClientIDs().size() == 1; }, 10s));
  ASSERT_TRUE(nats->reload({.agentPassword = kPassword, .agentDenyPublish = {"kelto.w1.agent.a1.heartbeat"}}));
  // Each connection lives for one refused heartbeat, too briefly to be sure to see it in the
  // monitor; the broker's log stamps every refusal, a connection each.
  const auto refusals = [&] {
    std::vector<std::chrono::microseconds> at;
    for (const std::string& line : split(nats->log(), "\n")) {
      if (line.find("Publish Violation") == std::string::npos) continue;
      // "[pid] 2026/12/17 17:32:57.064658 [ERR] ...": the time of day.
      const auto space = line.find(' ', line.find(' ') + 1);
      const std::string t = line.substr(space + 1, 15);
      at.push_back(std::chrono::hours(std::stoi(t.substr(0, 2))) + std::chrono::minutes(std::stoi(t.substr(3, 2))) +
                   std::chrono::microseconds(std::llround(std::stod(t.substr(6)) * 1e6)));
    }
    return at;
  };
  ASSERT_TRUE(eventually([&] { return refusals().size() >= 5; }, 20s)) << nats->log();
  // A single snapshot is used for both comparisons, as the log keeps growing; the wait above
  // ensures that indices 0 to 4 exist.
  const auto at = refusals();
  // Waits of about 0.1, 0.2 and 0.4 s (1, 2, 4 s scaled): each gap longer than the one before.
  EXPECT_GE(at[3] - at[2], 150ms);
  // The second bound is twice the first, so a worker that redials at a constant short interval
  // fails. No upper bound is set, as a busy machine can stretch any gap.
  EXPECT_GE(at[4] - at[3], 300ms);
  // Connection details and refusals are both places where credentials could be echoed, so the
  // broker's monitor output and the agent's log are searched for the password.
  auto z = nats->connz();
  ASSERT_TRUE(z);
  EXPECT_THAT(z->dump(), Not(HasSubstr(kPassword)));
  EXPECT_THAT(agent->log(), Not(HasSubstr(kPassword)));
}

TEST_F(MeshSDKAgentTest, AnIntegrationCreatesAConversationSendsIdempotentlyAndPagesItsEvents) {
  const Json caps = sdk("capabilities", nullptr);
  ASSERT_EQ(caps.value("status", ""), "ok") << caps.dump() << agent->log();
  EXPECT_EQ(caps["data"]["protocol_version"], 1);
  EXPECT_EQ(caps["data"]["event_delivery"], "cursor_poll");
  EXPECT_EQ(caps["data"]["max_message_bytes"], 32768);
  EXPECT_EQ(caps["data"]["project_id"], "p1");

  // The session is created under request id r1 and asked for again under the same id. The repeat
  // returns the same key, and the row count below shows that no second conversation was made.
  const Json made = sdk("sessions.create", Json::object(), "r1");
  const std::string key = made["data"].value("session_id", "");
  EXPECT_THAT(key, ::testing::MatchesRegex("webui:sdk_[0-9a-f]{64}")) << made.dump();
  EXPECT_EQ(sdk("sessions.create", Json::object(), "r1")["data"]["session_id"], key);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM session_meta WHERE session_key LIKE 'webui:sdk_%';"), "1\n");

  // The value is stored before the turn runs, so that the model's scripted answer, which repeats
  // it word for word, can be recognised and redacted.
  auto saved =
      uiRequest("POST", "/ui/api/vault",
                dumpJSON(Json{{"action", "save"}, {"name", "deploy_token"}, {"value", "tok-998877"}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  // One tool call and then a final text: the call provides the tool events checked below, and the
  // text provides the value that has to be hidden.
  script({calls({{"c1", "shell", R"({"command":"echo hi"})"}}), answer("the token is tok-998877")});
  const Json queued = sdk("messages.send", {{"session_id", key}, {"text", "run it"}}, "s1");
  EXPECT_EQ(queued["data"]["status"], "queued") << queued.dump();
  // The replay answers the new command with the first answer's data.
  EXPECT_EQ(sdk("messages.send", {{"session_id", key}, {"text", "run it"}}, "s1")["data"], queued["data"]);
  // The request id s1 is bound to its first content. Other text under the same id is an error, not
  // a second message and not a silent replay.
  const Json conflict = sdk("messages.send", {{"session_id", key}, {"text", "something else"}}, "s1");
  EXPECT_EQ(conflict.value("code", ""), "idempotency_conflict") << conflict.dump();
  // One above the largest page: the same kind of limit is accepted at 50 in the event query below.
  EXPECT_EQ(sdk("messages.list", {{"session_id", key}, {"limit", 51}}).value("code", ""), "invalid_request");

  // The queue runs the turn; its public events arrive by cursor.
  Json events;
  ASSERT_TRUE(eventually(
      [&] {
        // Without a cursor each query starts from the beginning, so the list that finally contains
        // "done" also holds the earlier tool events.
        events = sdk("events.list", {{"session_id", key}, {"limit", 50}});
        for (const Json& item : events["data"]["items"])
          if (item["event"].value("type", "") == "done") return true;
        return false;
      },
      15s))
      << events.dump() << agent->log();
  std::vector<std::string> tools;
  for (const Json& item : events["data"]["items"]) {
    const Json& e = item["event"];
    const std::string type = e.value("type", "");
    if (type == "tool_use" || type == "tool_result") {
      tools.push_back(type + ":" + e.value("tool", ""));
      // Tool events may carry no other field than these three, so neither the command nor its
      // output reaches the integration.
      for (const auto& [k, v] : e.items())
        EXPECT_TRUE(k == "type" || k == "status" || k == "tool") << e.dump();
      // A result has to state how the tool ended; a call that has merely started may leave the
      // status out.
      EXPECT_TRUE(type == "tool_use" || !e.value("status", "").empty()) << e.dump();
    }
    if (type == "done") {
      EXPECT_EQ(e.value("text", ""), "the token is [VAULT VALUE REDACTED]") << e.dump();
    }
  }
  // Fixes both number and order: one use followed by one result, with nothing repeated between
  // pages or rounds.
  EXPECT_EQ(tools, (std::vector<std::string>{"tool_use:shell", "tool_result:shell"})) << events.dump();

  const Json messages = sdk("messages.list", {{"session_id", key}});
  std::string answerText;
  // Later assistant entries overwrite earlier ones, so the comparison is made with the turn's
  // final text even if the tool call left an entry of its own.
  for (const Json& item : messages["data"]["items"])
    if (item.value("role", "") == "assistant") answerText = item.value("text", "");
  EXPECT_EQ(answerText, "the token is [VAULT VALUE REDACTED]") << messages.dump();
  // Searches both complete answers, so the value may not hide in a field that the checks above do
  // not look at.
  EXPECT_THAT(messages.dump() + events.dump(), Not(HasSubstr("tok-998877")));

  // Removing the conversation's own row has to take its SDK events and its session mapping with
  // it; the test deletes from neither table itself.
  sql("DELETE FROM session_meta WHERE session_key = '" + key + "';");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM sdk_events;"), "0\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM sdk_sessions;"), "0\n");
}

}  // namespace
}  // namespace kelto::testing
