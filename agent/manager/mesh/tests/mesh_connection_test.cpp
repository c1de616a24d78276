// One connection to a Mesh server: against a real nats-server (heartbeats, JetStream events and
// their duplicate and missing-stream answers, commands and what gets no answer, refused
// permissions and credentials), and against a scripted broker that splits, garbles or stalls
// the protocol.
#include <future>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "fakes/websocket_peer.hpp"
#include "manager/mesh/connection.hpp"
#include "manager/mesh/nats_ws.hpp"
#include "support/eventually.hpp"
#include "support/nats_server.hpp"

namespace kelto::mesh {
namespace {

using namespace std::chrono_literals;
using testing::NatsServer;
using testing::NatsTestClient;
namespace peer = testing::websocket;

Config serverFor(const std::string& url, const std::string& permission = "read_only") {
  return Config{.id = "m1",
                .url = url,
                .workspaceID = "w1",
                .agentID = "a1",
                .username = "a1",
                .password = "pw",
                .permission = permission,
                .enabled = true};
}

// A command with a valid envelope; prompts carry a conversation and a text.
std::string commandJSON(const std::string& id, const std::string& action, const std::string& extra = "") {
  const std::string expires = formatRFC3339(std::chrono::system_clock::now() + 30s);
  const std::string prompt = action == "prompt" ? R"("session_id":"webui:t1","prompt":"hi",)" : "";
  return R"({"schema_version":1,"id":")" + id + R"(","workspace_id":"w1","agent_id":"a1","action":")" + action +
         "\"," + prompt + R"("expires_at":")" + expires + "\"" + extra + "}";
}

Event event(const std::string& id) {
  return Event{.eventID = id,
               .workspaceID = "w1",
               .agentID = "a1",
               .type = "agent.sessions",
               .timestamp = std::chrono::system_clock::now(),
               .data = R"({"total":0})"};
}

class MeshConnectionTest : public ::testing::Test {
 protected:
  std::unique_ptr<Connection> dial(const NatsServer& nats, Handler handler = nullptr,
                                   const std::string& permission = "read_only") {
    auto c = dialNATS(Context::background(), "v9", handler, serverFor(nats.wsURL(), permission));
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }
};

TEST_F(MeshConnectionTest, HeartbeatsAndEventsReachTheBroker) {
  KELTO_REQUIRE_NATS_SERVER(nats);
  auto client = NatsTestClient::connect(nats->clientPort());
  ASSERT_TRUE(client) << client.error().text();
  const int beats = (*client)->subscribe("kelto.w1.agent.a1.heartbeat");

  auto conn = dial(*nats);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->heartbeat(Context::background(), "working", "t1"));
  auto beat = (*client)->next(beats, 5s);
  ASSERT_TRUE(beat);
  EXPECT_EQ(beat->payload, R"({"schema_version":1,"workspace_id":"w1","agent_id":"a1","status":"working",)"
                           R"("version":"v9","current_task_id":"t1"})");
  auto connz = nats->connz();
  ASSERT_TRUE(connz) << connz.error().text();
  ASSERT_EQ((*connz)["connections"].size(), 2u);
  bool named = false;
  for (const auto& c : (*connz)["connections"]) named = named || c.value("name", "") == "kelto-agent-mesh-m1";
  EXPECT_TRUE(named) << connz->dump();
  EXPECT_EQ(connz->dump().find("\"pw\""), std::string::npos);

  // Nothing listens yet: the publication fails on the broker's no-responders answer, well
  // before the deadline the worker gives it.
  auto limit = withTimeout(Context::background(), 2s);
  auto missing = conn->publishEvent(limit.ctx, event("e0"));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(limit.ctx.err().has_value()) << missing.error().text();
  const int events = (*client)->subscribe("kelto.w1.agent.a1.events");
  ASSERT_TRUE((*client)->createEventsStream());
  ASSERT_TRUE(conn->publishEvent(Context::background(), event("e1")));
  // The same id again is acknowledged as a duplicate and stored once.
  ASSERT_TRUE(conn->publishEvent(Context::background(), event("e1")));
  EXPECT_EQ((*client)->streamMessages("EVENTS"), 1);
  auto stored = (*client)->streamMessage("EVENTS", 1);
  ASSERT_TRUE(stored);
  EXPECT_NE((*stored)["hdrs"].get<std::string>().find("Nats-Msg-Id: w1:a1:e1"), std::string::npos);
  EXPECT_EQ(parseJSON((*stored)["data"].get<std::string>())->at("event_id"), "e1");
  EXPECT_TRUE((*client)->next(events, 5s));
  conn->close();
}

TEST_F(MeshConnectionTest, CommandsAreAnsweredOnTheirOwnReplySubjectOnly) {
  KELTO_REQUIRE_NATS_SERVER(nats);
  auto client = NatsTestClient::connect(nats->clientPort());
  ASSERT_TRUE(client) << client.error().text();
  auto& c = **client;
  std::atomic<int> handled{0};
  auto conn = dial(*nats, [&](const Context&, const Config&, const Command& cmd) {
    ++handled;
    return Result{.id = cmd.id, .status = "queued", .message = "Notification marked as read"};
  });
  ASSERT_TRUE(conn);
  const int r1 = c.subscribe("kelto.w1.agent.a1.command-results.>");

  c.publish("kelto.w1.agent.a1.commands", commandJSON("c1", "prompt"), "kelto.w1.agent.a1.command-results.c1");
  auto answer = c.next(r1, 5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->subject, "kelto.w1.agent.a1.command-results.c1");
  EXPECT_EQ(answer->payload, R"({"id":"c1","status":"rejected","message":"This Mesh server has read-only access"})");

  const std::uint64_t ignoredBefore = ignoredCommandCount();
  c.publish("kelto.w1.agent.a1.commands", commandJSON("c2", "prompt", R"(,"extra":1)"),
            "kelto.w1.agent.a1.command-results.c2");
  c.publish("kelto.w1.agent.a1.commands", commandJSON("c3", "prompt"), "kelto.w1.agent.a1.command-results.c4");
  c.publish("kelto.w1.agent.a1.commands", commandJSON("c5", "prompt"));
  c.publish("kelto.w1.agent.a1.commands", commandJSON("c6", "prompt", ",\"p\":\"" + std::string(65537, 'x') + "\""),
            "kelto.w1.agent.a1.command-results.c6");
  c.publish("kelto.w1.agent.a1.commands", commandJSON("c7", "notification.read", R"(,"notification_id":"n1")"),
            "kelto.w1.agent.a1.command-results.c7");
  // The read receipt after them is answered by the handler; nothing else was.
  auto next = c.next(r1, 5s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->subject, "kelto.w1.agent.a1.command-results.c7");
  EXPECT_EQ(ignoredCommandCount() - ignoredBefore, 4u);
  EXPECT_FALSE(c.next(r1, 300ms));
  conn->close();
}

TEST_F(MeshConnectionTest, ARefusedPermissionFailsTheHeartbeatAndBadCredentialsTheDial) {
  KELTO_REQUIRE_NATS_SERVER(nats, {.agentDenyPublish = {"kelto.w1.agent.a1.heartbeat"}});
  auto conn = dial(*nats);
  ASSERT_TRUE(conn);
  auto beat = conn->heartbeat(Context::background(), "idle", "");
  ASSERT_FALSE(beat);
  EXPECT_EQ(beat.error().text(), "Mesh permissions rejected");
  EXPECT_EQ(conn->publishEvent(Context::background(), event("e1")).error().text(), "Mesh permissions rejected");
  conn->close();

  Config wrong = serverFor(nats->wsURL());
  wrong.password = "not-the-password";
  auto refused = dialNATS(Context::background(), "v9", nullptr, wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Mesh connection unavailable");
  EXPECT_EQ(nats->log().find("not-the-password"), std::string::npos);
}

TEST(MeshEventAckTest, TheStreamsAnswerAcknowledgesRefusesOrFails) {
  const std::string refused = "Mesh event refused by the stream";
  const std::string missing = "Mesh event not acknowledged";
  struct Case {
    std::string headers;
    std::string payload;
    std::string error;  // empty: acknowledged
  };
  const Case cases[] = {
      {"", R"({"stream":"EVENTS","seq":1})", ""},
      {"", R"( {"domain":"d", "stream":"EVENTS","seq":2,"duplicate":true} )", ""},
      {"", R"({"stream":"E","seq":1.5})", ""},
      {"", R"({"stream":"E","seq":123456789012345678901234})", ""},
      {"", R"({"stream":"E","seq":1})", ""},
      {"", R"({"error":{"code":503,"description":"no responders"}})", refused},
      {"", R"({"stream":"E","seq":1,"error":"x"})", refused},
      {"", R"({"stream":"E"})", missing},
      {"", R"({"stream":"E","nested":{"seq":1}})", missing},
      {"", R"({"stream":"E","seq":1e400})", missing},
      {"", R"(["stream","seq"])", missing},
      {"", R"({"stream":"E","seq":1}x)", missing},
      {"", "", missing},
      {"NATS/1.0 503\r\n\r\n", "", missing + " (status 503)"},
  };
  for (const Case& c : cases) {
    const auto st = checkEventAck(c.headers, c.payload);
    EXPECT_EQ(st ? std::string() : st.error().text(), c.error) << c.payload;
  }
}

// A broker played by the test over the WebSocket peer.
class ScriptedBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testing::FakeModelServer::create();
    ASSERT_TRUE(made.has_value()) << made.error().text();
    server = std::move(*made);
    peer_ = std::make_unique<peer::Peer>();
    server->route("GET", "/mesh", peer_->upgrade());
  }
  std::string url() const { return fmt::format("ws://127.0.0.1:{}/mesh", server->port()); }

  // Dials on another thread while the test plays the broker's first lines.
  std::future<kelto::Result<std::unique_ptr<NatsConn>>> dialAsync(NatsOptions o = {}) {
    o.url = url();
    o.user = "a1";
    o.pass = "pw";
    o.inboxPrefix = "_INBOX.w1.a1";
    return std::async(std::launch::async, [o] { return NatsConn::dial(Context::background(), o); });
  }
  bool sentConnect() {
    return peer_->waitFrame([](const peer::Frame& f) { return f.payload.find("PING\r\n") != std::string::npos; },
                            5s)
        .has_value();
  }

  std::unique_ptr<testing::FakeModelServer> server;
  std::unique_ptr<peer::Peer> peer_;
};

TEST_F(ScriptedBrokerTest, LinesSplitAndMergedAcrossFramesAreRead) {
  std::promise<NatsMsg> got;
  NatsOptions o;
  o.subscriptions.push_back({"kelto.w1.agent.a1.commands", [&](NatsMsg m) { got.set_value(std::move(m)); }});
  auto dialing = dialAsync(o);
  ASSERT_TRUE(peer_->waitConnections(1, 5s));
  ASSERT_TRUE(peer_->sendRaw(peer::frame(peer::kBinary, "IN")));
  ASSERT_TRUE(peer_->sendRaw(peer::frame(peer::kBinary, "FO {\"max_payload\":1048576}\r")));
  ASSERT_TRUE(peer_->sendRaw(peer::frame(peer::kBinary, "\n")));
  ASSERT_TRUE(sentConnect());
  const auto hello = peer_->frames().back().payload;
  EXPECT_NE(hello.find(R"("user":"a1","pass":"pw")"), std::string::npos);
  EXPECT_NE(hello.find(R"("verbose":false)"), std::string::npos);
  EXPECT_NE(hello.find(R"("headers":true)"), std::string::npos);
  EXPECT_NE(hello.find(R"("no_responders":true)"), std::string::npos);
  EXPECT_NE(hello.find("SUB kelto.w1.agent.a1.commands 2\r\n"), std::string::npos);
  EXPECT_NE(hello.find("SUB _INBOX.w1.a1.* 1\r\n"), std::string::npos);
  ASSERT_TRUE(peer_->sendRaw(peer::frame(peer::kBinary, "PONG\r\nMSG kelto.w1.agent.a1.commands 2 r 5\r\nab")));
  auto conn = dialing.get();
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE(peer_->sendRaw(peer::frame(peer::kText, "cde\r\nPING\r\n")));
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get().payload, "abcde");
  // The server's PING is answered.
  EXPECT_TRUE(peer_->waitFrame([](const peer::Frame& fr) { return fr.payload == "PONG\r\n"; }, 5s));
  (*conn)->close();
}

TEST_F(ScriptedBrokerTest, ABrokerThatNeverAnswersFailsTheDialWithinItsBudget) {
  NatsOptions o;
  o.dialBudget = 500ms;
  const auto began = std::chrono::steady_clock::now();
  auto dialing = dialAsync(o);
  ASSERT_TRUE(peer_->waitConnections(1, 5s));
  ASSERT_TRUE(peer_->sendRaw(peer::frame(peer::kBinary, "INFO {}\r\n")));
  ASSERT_TRUE(sentConnect());
  auto conn = dialing.get();
  EXPECT_FALSE(conn);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST_F(ScriptedBrokerTest, GarbageAFatalErrorOrACutFrameEndTheConnection) {
  const std::vector<std::string> endings = {
      peer::frame(peer::kBinary, "NONSENSE here\r\n"),
      peer::frame(peer::kBinary, "-ERR 'Stale Connection'\r\n"),
      peer::frameHeader(peer::kBinary, 100) + "MSG a 2 9\r\n",
  };
  for (std::size_t i = 0; i < endings.size(); ++i) {
    auto dialing = dialAsync();
    ASSERT_TRUE(peer_->waitConnections(i + 1, 5s));
    ASSERT_TRUE(peer_->sendRaw(peer::frame(peer::kBinary, "INFO {}\r\n"), i + 1));
    ASSERT_TRUE(peer_->waitFrame(
        [&](const peer::Frame& f) { return f.connection == i + 1 && f.payload.find("PING") != std::string::npos; },
        5s));
    ASSERT_TRUE(peer_->sendRaw(peer::frame(peer::kBinary, "PONG\r\n"), i + 1));
    auto conn = dialing.get();
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(peer_->sendRaw(endings[i], i + 1));
    if (i == 2) peer_->drop(i + 1);
    EXPECT_TRUE(testing::eventually([&] { return !(*conn)->alive(); })) << i;
    EXPECT_FALSE((*conn)->flush(Context::background())) << i;
    (*conn)->close();
  }
}

}  // namespace
}  // namespace kelto::mesh
