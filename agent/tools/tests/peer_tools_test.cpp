// The peer tools against a fake peer and manager: the name lookup, the final answer read from the
// stream as it arrives, the limits, the plain-http token rule and the report to the webhook.
#include "tools/peer_tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/tasks.hpp"
#include "service_fixture.hpp"
#include "support/agent_process.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace services = testing::services;
using testing::jsonAnswer;
using testing::ScriptedResponse;
using services::eventLine;

// Builds an entry with just a name and permissions, which is enough for the lookup because
// findPeer makes no connection.
PeerConfig peer(std::string name, bool message, bool task) {
  return PeerConfig{.name = std::move(name), .canMessage = message, .canAssignTask = task};
}

TEST(FindPeerTest, FirstEntryOfTheNameDecides) {
  // The first Dup has no permission and the second has both. Since the first entry of a name
  // decides, neither permission is found for "dup"; the search does not go on to a more generous
  // entry.
  const std::vector<PeerConfig> peers = {peer("Builder", true, false), peer(" Lead", true, true),
                                         peer("Dup", false, false), peer("Dup", true, true)};
  const struct {
    std::string name;
    PeerPermission permission;
    const char* want;  // null: none
  } cases[] = {
      {"builder", PeerPermission::kMessage, "Builder"},
      {"  BUILDER ", PeerPermission::kMessage, "Builder"},
      {"Builder", PeerPermission::kMessage, "Builder"},
      {"Builder", PeerPermission::kTask, nullptr},
      // The configured name is not trimmed, the asked one is: a leading blank matches nothing.
      {" Lead", PeerPermission::kMessage, nullptr},
      {"lead", PeerPermission::kMessage, nullptr},
      {"dup", PeerPermission::kMessage, nullptr},
      {"dup", PeerPermission::kTask, nullptr},
      {"nobody", PeerPermission::kMessage, nullptr},
  };
  for (const auto& c : cases) {
    auto found = findPeer(peers, c.name, c.permission);
    if (!c.want) {
      EXPECT_FALSE(found) << c.name;
    } else {
      ASSERT_TRUE(found) << c.name;
      // The result carries the configured spelling, so asking for "  BUILDER " yields "Builder".
      EXPECT_EQ(found->name, c.want);
    }
  }
}

TEST(AssignTaskMessageTest, HeadingWithAndWithoutTitle) {
  // Without a title the colon goes as well, leaving no dangling "TASK:" in the heading.
  EXPECT_EQ(assignTaskMessage("", "do x", "Tess"),
            "📋 TASK\n\ndo x\n\n(Sent by Tess via assign_task. Please complete and reply with your result.)");
  EXPECT_EQ(assignTaskMessage("Fix", "do x", "Tess"),
            "📋 TASK: Fix\n\ndo x\n\n(Sent by Tess via assign_task. Please complete and reply with your result.)");
}

// Reports to the manager run in the background. The fixture puts them into its own task group, so
// a test can stop that group before it checks that nothing was sent.
class PeerToolsTest : public testing::ServiceToolTest {
 protected:
  void SetUp() override {
    ServiceToolTest::SetUp();
    setPeerReportStarter([this](std::function<void(const Context&)> run) { reports_.start("report", std::move(run)); });
  }
  // The order matters: reports still running use the fake server, so the group is stopped first,
  // then the starter that points at this fixture is removed, and the base is torn down last.
  void TearDown() override {
    (void)reports_.stop(std::chrono::steady_clock::now() + 10s);
    setPeerReportStarter(nullptr);
    ServiceToolTest::TearDown();
  }

  // Describes the fake server as a peer that takes messages but no tasks. A test that assigns
  // tasks has to set canAssignTask itself.
  PeerConfig fakePeer(std::string token = "pt") const {
    return PeerConfig{.name = "Builder", .host = "127.0.0.1", .port = fake->port(), .token = std::move(token),
                      .canMessage = true, .canAssignTask = false};
  }
  void peerAnswers(ScriptedResponse r) { fake->route("POST", std::string(services::kPeerChatPath), {std::move(r)}); }
  std::vector<testing::RecordedRequest> chats() const { return fake->requests("POST", services::kPeerChatPath); }

  TaskGroup reports_{Context::background()};
};

TEST_F(PeerToolsTest, TheLastNonEmptyDoneEventIsTheAnswer) {
  // Only a done event with non-empty text replaces the answer. "second" comes on a bare JSON line
  // without the data prefix and still counts, while the later empty text, the array and the
  // numeric content leave it in place.
  peerAnswers(services::peerStream({eventLine("delta", "x"), eventLine("done", "first"), "\n\n", "not json\n",
                                    R"({"type":"done","content":"second"})" "\n", eventLine("done", ""),
                                    "data: [1]\n", R"(data: {"type":"done","content":7})" "\n"},
                                   2ms));
  EXPECT_EQ(text(dispatchToPeer(fakePeer(), R"({"message":"hi"})")), "second");
  ASSERT_EQ(chats().size(), 1u);
  // The arguments are forwarded as the body unchanged.
  EXPECT_EQ(chats()[0].body, R"({"message":"hi"})");
  EXPECT_EQ(chats()[0].header("Authorization"), "Bearer pt");
  EXPECT_EQ(chats()[0].header("Content-Type"), "application/json");

  peerAnswers(services::peerStream({"\n", "junk\n", eventLine("done", "")}));
  // An empty token means no Authorization header at all, not a header with an empty value.
  EXPECT_EQ(text(dispatchToPeer(fakePeer(""), "{}")), "(no response from Builder)");
  EXPECT_FALSE(chats().back().headers.has("Authorization"));
}

TEST_F(PeerToolsTest, APeerThatOutlastsTheLimitYieldsWhatCameInTime) {
  // Short enough for the test to run into it, yet long enough for an event sent at once to arrive.
  const PeerCallOptions shortLimit{.timeout = 400ms};
  peerAnswers(services::peerStream({eventLine("done", "early")}, 0ms, true));
  // Running out of time is no error in itself: a done event that arrived before the limit is
  // returned as the answer.
  EXPECT_EQ(text(dispatchToPeer(fakePeer(), "{}", shortLimit)), "early");
  peerAnswers(services::peerStream({eventLine("delta", "thinking")}, 0ms, true));
  // A delta is not an answer, so partial text is not passed off as one when time runs out.
  EXPECT_EQ(text(dispatchToPeer(fakePeer(), "{}", shortLimit)), "(no response from Builder)");
}

TEST_F(PeerToolsTest, RefusalsUnreachablePeersAndOversizedAnswers) {
  peerAnswers(jsonAnswer(500, {{"error", "boom"}}));
  EXPECT_EQ(text(dispatchToPeer(fakePeer(), "{}")), R"(error: Builder returned HTTP 500: {"error":"boom"})");

  // Five MiB without a single line break, so the size limit must also hold while a line is still
  // incomplete.
  peerAnswers(services::peerStream({std::string(5 << 20, 'x')}));
  EXPECT_EQ(text(dispatchToPeer(fakePeer(), "{}")), "error: Builder answer too large");
  // The limit applies to error bodies as well, and its message takes the place of the HTTP 502
  // one.
  peerAnswers(ScriptedResponse{.status = 502, .body = std::string(5 << 20, 'x')});
  EXPECT_EQ(text(dispatchToPeer(fakePeer(), "{}")), "error: Builder answer too large");

  PeerConfig closed = fakePeer();
  // The port was free a moment ago, so a connection to it should fail at once rather than run into
  // the time limit.
  closed.port = testing::freePort();
  EXPECT_THAT(text(dispatchToPeer(closed, "{}")),
              StartsWith("error: failed to reach Builder (127.0.0.1:" + std::to_string(closed.port) + "): "));
}

TEST_F(PeerToolsTest, ATokenGoesOverPlainHTTPOnlyToLoopback) {
  peerAnswers(services::peerStream({eventLine("done", "ok")}));
  // A blank scheme counts as http, and " HTTP " is trimmed and lowercased before the check. The
  // ftp row carries no token, so it is the scheme itself that is refused.
  const struct {
    std::string host, scheme, token;
    std::string want;
  } cases[] = {
      {"10.1.2.3", "", "pt", "error: peer Builder: refusing to send its token over plain http; configure https"},
      {"peer.example", " HTTP ", "pt", "error: peer Builder: refusing to send its token over plain http; configure https"},
      {"peer.example", "ftp", "", R"(error: peer Builder: unsupported scheme "ftp" (use "http" or "https"))"},
      {"localhost", "", "pt", "ok"},
      {"127.0.0.1", "http", "pt", "ok"},
  };
  for (const auto& c : cases) {
    PeerConfig p = fakePeer(c.token);
    // Host and scheme are replaced but the port stays the fake's, so the loopback rows really
    // reach it.
    p.host = c.host;
    p.scheme = c.scheme;
    EXPECT_EQ(text(dispatchToPeer(p, "{}")), c.want) << c.host;
  }
  // Of the five rows, the two loopback ones arrive; the refusals happen before a connection is
  // made.
  EXPECT_EQ(chats().size(), 2u);
}

TEST_F(PeerToolsTest, ArgumentsAndPermissionsAreCheckedBeforeAnyRequest) {
  // This peer may receive messages but not tasks, which the last row depends on.
  configure([&](Config& c) { c.allowedPeers = {fakePeer()}; });
  const struct {
    Result<std::string> (*run)(std::string_view);
    std::string input, want;
  } cases[] = {
      {executeSendMessage, "[1]", "error: invalid params: tool arguments must be a JSON object, not array"},
      {executeSendMessage, R"({"peer":1})", ""},
      {executeSendMessage, R"({"peer":"Builder"})", "error: peer and message are required"},
      {executeSendMessage, R"({"message":"hi"})", "error: peer and message are required"},
      {executeSendMessage, R"({"peer":"Nobody","message":"hi"})",
       R"(error: peer "Nobody" not in allowed list (or no message permission))"},
      {executeAssignTask, R"({"peer":"Builder","title":"t"})", "error: peer and task are required"},
      {executeAssignTask, R"({"peer":"Builder","task":"do x"})",
       R"(error: peer "Builder" not authorised for task assignment)"},
  };
  for (const auto& c : cases) {
    const std::string got = text(c.run(c.input));
    // An empty expectation stands for the wrongly typed peer, where the words after the prefix are
    // left open.
    if (c.want.empty()) {
      EXPECT_THAT(got, StartsWith("error: invalid params: ")) << c.input;
    } else {
      EXPECT_EQ(got, c.want) << c.input;
    }
  }
  EXPECT_TRUE(chats().empty());
}

TEST_F(PeerToolsTest, AnExchangeIsReportedToTheManagerOnlyWhenItIsConfigured) {
  // The manager answers with an error throughout, to show that a failed report does not change the
  // tool's result.
  services::managerRoute(*fake, "POST", std::string(services::kCommsWebhookPath), testing::kGatewayToken,
                         {jsonAnswer(500, {{"error", "down"}})});
  peerAnswers(services::peerStream({eventLine("done", "on it")}));
  PeerConfig tasked = fakePeer();
  tasked.canAssignTask = true;
  configure([&](Config& c) {
    c.allowedPeers = {tasked};
    c.managerHost = "127.0.0.1:" + std::to_string(fake->port()) + "/";  // bare: the scheme is added
  });

  // A failing manager changes nothing for the tool.
  EXPECT_EQ(text(executeSendMessage(R"({"peer":" builder ","message":"hi"})")), "on it");
  EXPECT_EQ(text(executeAssignTask(R"({"peer":"BUILDER","title":"T","task":"do x"})")), "on it");
  // The tools may return before their reports are sent, hence the wait. It is an ASSERT because
  // both entries are indexed below.
  ASSERT_TRUE(fake->waitForRequests("POST", services::kCommsWebhookPath, 2, 10s));
  const auto sent = fake->requests("POST", services::kCommsWebhookPath);
  std::vector<std::string> bodies = {sent[0].body, sent[1].body};
  // The two reports may arrive in either order. Sorted, the task comes first: the bodies are equal
  // up to the message, and '[' sorts before 'h'.
  std::sort(bodies.begin(), bodies.end());
  // to_host holds the peer's name rather than its address. The report also carries the bare task
  // behind a [TASK] mark, without the title or the heading that the peer itself received.
  EXPECT_EQ(bodies[0], R"({"from_name":"Tess","to_name":"Builder","to_host":"Builder","message":"[TASK] do x","response":"on it"})");
  EXPECT_EQ(bodies[1], R"({"from_name":"Tess","to_name":"Builder","to_host":"Builder","message":"hi","response":"on it"})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_THAT(chats().back().json()["message"].get<std::string>(), StartsWith("📋 TASK: T\n\ndo x\n\n(Sent by Tess "));

  fake->clearRequests();
  // The unary plus turns each lambda into a plain function pointer. Without it the two would have
  // different types and the braced list could not be deduced.
  for (auto edit : {+[](Config& c) { c.gatewayToken.clear(); }, +[](Config& c) { c.managerHost.clear(); }}) {
    configure([&](Config& c) {
      // The peer is listed again together with each edit, so the call fails neither on the lookup
      // nor on the permission.
      c.allowedPeers = {tasked};
      edit(c);
    });
    EXPECT_EQ(text(executeSendMessage(R"({"peer":"Builder","message":"hi"})")), "on it");
  }
  EXPECT_EQ(chats().size(), 2u);
  (void)reports_.stop(std::chrono::steady_clock::now() + 10s);
  // The group has been stopped by now, so a report still under way could not slip in after this
  // check.
  EXPECT_TRUE(fake->requests("POST", services::kCommsWebhookPath).empty());
}

}  // namespace
}  // namespace kelto
