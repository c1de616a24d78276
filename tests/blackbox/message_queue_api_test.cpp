// The web UI's message queue on the real agent, signed in: adding, pausing and resuming, the
// dispatch of a resumed row, the row limit, the retry of a failed reply, queued images, and the
// /inject route of a managed agent.
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "chat_agent.hpp"
#include "support/eventually.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The image test posts this string as image data and later compares the served bytes with its
// decoding, so it must stay valid base64 for value() to succeed there.
constexpr const char* kQueuedPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// Tests call signIn() first. It stores the session cookie in cookie_, which send() then attaches
// to each request, and queue() posts through send(). Clearing cookie_ is enough to make the
// following requests signed out.
class QueueAPIAgentTest : public ChatAgentTest {
 protected:
  Json extraConfig() const override {
    return {{"webui_enabled", true}, {"webui_user", "u"}, {"webui_password", "pw-correct-1"}};
  }

  // POST requests carry the agent's own origin, because the queue route answers 403 to a foreign
  // one. A failed transfer is recorded as a test failure and yields a default response, so callers
  // can still read the result without a check of their own.
  http::WholeResponse send(const std::string& method, const std::string& path, const std::string& body) {
    http::ClientRequest req;
    req.method = method;
    req.url = url(path);
    if (!cookie_.empty()) req.headers.add("Cookie", "zkui=" + cookie_);
    if (method == "POST") {
      req.headers.add("Content-Type", "application/json");
      req.headers.add("Origin", "http://127.0.0.1:" + std::to_string(port));
    }
    req.body = body;
    req.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(req), 8 << 20);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : http::WholeResponse{};
  }

  // An ASSERT here only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
  // the test as well.
  void signIn() {
    auto r = send("POST", "/ui/api/login", R"({"user":"u","password":"pw-correct-1"})");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string set = r.headers.get("Set-Cookie");
    ASSERT_TRUE(set.starts_with("zkui=")) << set;
    // Takes the text between "zkui=" and the first ";". For "zkui=abc; Path=/" the semicolon is at
    // 8, so 8 - 5 = 3 characters are kept, "abc". Without a semicolon the count is huge and the
    // rest of the header is taken.
    cookie_ = set.substr(5, set.find(';') - 5);
  }

  http::WholeResponse queue(const Json& body) { return send("POST", "/ui/api/message-queue", body.dump()); }
  // With exceptions off, a body that is not JSON becomes a discarded value instead of a throw, and
  // the checks on it fail.
  static Json parsed(const http::WholeResponse& r) { return Json::parse(r.body, nullptr, false); }

  std::string cookie_;
};

TEST_F(QueueAPIAgentTest, PausedRowsWaitAndRunOnResume) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  // Pausing comes before any row is added, so the rows below stay pending and can be inspected
  // instead of being dispatched.
  auto paused = parsed(queue({{"session_key", "webui:q1"}, {"action", "pause"}}));
  EXPECT_EQ(paused["paused"], true);
  EXPECT_EQ(paused["reason"], "user");

  // The same id is posted twice. Both posts must answer 200 and list a single row, so a client may
  // repeat an add without queueing the message again.
  for (int i = 0; i < 2; ++i) {
    auto added = queue({{"session_key", "webui:q1"}, {"id", "m1"}, {"text", "hello"}});
    ASSERT_EQ(added.status, 200) << added.body;
    const Json items = parsed(added)["items"];
    ASSERT_EQ(items.size(), 1u) << added.body;
    Json row = items[0];
    EXPECT_FALSE(row.value("created_at", "").empty());
    // The creation time differs on each run, so it is only checked for presence and then removed.
    // The comparison that follows is exact and also fails on an unexpected extra field.
    row.erase("created_at");
    EXPECT_EQ(
        row,
        (Json{{"id", "m1"}, {"text", "hello"}, {"mode", "next"}, {"state", "pending"}, {"held", false}}));
  }
  // Row ids are unique across conversations: an id held by q1 is refused for q2, not treated as a
  // repeat.
  auto foreign = queue({{"session_key", "webui:q2"}, {"id", "m1"}, {"text", "hello"}});
  EXPECT_EQ(foreign.status, 409);
  EXPECT_EQ(foreign.body, "{\"error\":\"queue identifier belongs to another conversation\"}\n");
  auto steer = queue({{"session_key", "webui:q1"}, {"action", "steer"}, {"id", "m1"}});
  EXPECT_EQ(steer.status, 409);
  EXPECT_EQ(steer.body, "{\"error\":\"Queue paused; resume it to send waiting messages\"}\n");

  auto resumed = parsed(queue({{"session_key", "webui:q1"}, {"action", "resume"}}));
  EXPECT_EQ(resumed["paused"], false);
  EXPECT_EQ(resumed["reason"], "");
  // Delivery keeps the row but empties its body, hence nothing after the bar in "delivered|".
  EXPECT_TRUE(eventually(
      [&] { return sql("SELECT state,body FROM chat_message_queue WHERE id='m1'") == "delivered|\n"; }, 3s));
  // Delivery happens before the reply is complete, so this waits separately for both conversation
  // rows and for inflight to return to 0.
  EXPECT_TRUE(eventually(
      [&] {
        return sql("SELECT role||'|'||content FROM conversations WHERE session_key='webui:q1' ORDER BY id") ==
                   "user|hello\nassistant|ok\n" &&
               sql("SELECT inflight FROM chat_queue_state WHERE session_key='webui:q1'") == "0\n";
      },
      5s))
      << sql("SELECT role||'|'||content FROM conversations WHERE session_key='webui:q1'");

  // A paused queue keeps its rows waiting, so none leaves while the limit is being reached. Ids f0
  // to f49 fill the 50 places and f50 is the first one refused.
  ASSERT_EQ(queue({{"session_key", "webui:full"}, {"action", "pause"}}).status, 200);
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(queue({{"session_key", "webui:full"}, {"id", "f" + std::to_string(i)}, {"text", "x"}}).status,
              200);
  auto full = queue({{"session_key", "webui:full"}, {"id", "f50"}, {"text", "x"}});
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.body, "{\"error\":\"queue is full (50 messages)\"}\n");
}

TEST_F(QueueAPIAgentTest, FailedReplyIsRetriedOnceThroughTheQueue) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  // The first turn gets the 401 and the retry gets "recovered". The third answer is there for a
  // further turn, so a repeated retry would not run out of replies.
  fake->route("POST", std::string(openai::kChatPath),
              openai::besideTitles(sequence(
                  {openai::errorResponse(401, {.message = "invalid key"}), answer("recovered"), answer("again")})));
  sql("INSERT INTO session_meta(session_key) VALUES('webui:r1')");
  ASSERT_EQ(queue({{"session_key", "webui:r1"}, {"id", "first"}, {"text", "do the thing"}}).status, 200);
  // Waiting for inflight 0 as well as the pause makes sure the failed turn has ended before its
  // assistant row is looked up.
  ASSERT_TRUE(eventually(
      [&] {
        return sql("SELECT paused,reason,inflight FROM chat_queue_state WHERE session_key='webui:r1'") ==
               "1|interrupted|0\n";
      },
      5s))
      << sql("SELECT paused,reason,inflight FROM chat_queue_state");
  // A failed turn still leaves an assistant row, and its id is what the retry action takes. The
  // output ends in a newline, which stoll ignores, but empty output would make it throw, so that
  // is asserted first.
  const std::string answer =
      sql("SELECT id FROM conversations WHERE session_key='webui:r1' AND role='assistant' ORDER BY id DESC "
          "LIMIT 1");
  ASSERT_FALSE(answer.empty());
  const std::int64_t answerID = std::stoll(answer);

  auto retried = queue({{"session_key", "webui:r1"}, {"action", "retry"}, {"message_id", answerID}});
  EXPECT_EQ(retried.status, 200) << retried.body;
  // The retry runs as a new user message. Only its first 51 characters, the length of the expected
  // sentence, are compared, so text after them is not checked.
  EXPECT_TRUE(eventually(
      [&] {
        return sql("SELECT substr(content,1,51) FROM conversations WHERE session_key='webui:r1' AND "
                   "role='user' "
                   "ORDER BY id DESC LIMIT 1") == "Retry the previous request after the model failure.\n";
      },
      5s));
  // Repeating the retry for the same message is accepted but adds no second row: the count of
  // model-retry ids stays at 1.
  EXPECT_EQ(queue({{"session_key", "webui:r1"}, {"action", "retry"}, {"message_id", answerID}}).status, 200);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM chat_message_queue WHERE id LIKE 'model-retry:%'"), "1\n");
  auto none = queue({{"session_key", "webui:r1"}, {"action", "retry"}, {"message_id", 0}});
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body, "{\"error\":\"A saved failed message is required\"}\n");
}

TEST_F(QueueAPIAgentTest, QueuedImagesAreServedByTheirLinks) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  // The pause keeps the row, and with it the image, waiting while the link is read.
  ASSERT_EQ(queue({{"session_key", "webui:q8"}, {"action", "pause"}}).status, 200);
  auto added = queue({{"session_key", "webui:q8"},
                      {"id", "img1"},
                      {"text", "look"},
                      {"images", Json::array({{{"data", kQueuedPNG}, {"media_type", "image/png"}}})}});
  ASSERT_EQ(added.status, 200) << added.body;
  // The link is compared as a whole string, so the colon of the session key must be escaped as %3A
  // and the index must start at 0.
  const std::string link = "/ui/api/message-queue-image?session_key=webui%3Aq8&id=img1&index=0";
  EXPECT_EQ(parsed(added)["items"][0]["image_urls"], Json::array({link}));

  auto image = send("GET", link, "");
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.headers.get("Content-Type"), "image/png");
  EXPECT_EQ(image.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(image.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(image.body, base64Decode(kQueuedPNG).value());
  // The row has one image at index 0, so index 1 is the first past the end.
  auto past = send("GET", "/ui/api/message-queue-image?session_key=webui%3Aq8&id=img1&index=1", "");
  EXPECT_EQ(past.status, 404);
  EXPECT_EQ(past.body, "404 page not found\n");

  // Cross-site and signed-out requests change nothing.
  http::ClientRequest req;
  req.method = "POST";
  req.url = url("/ui/api/message-queue");
  req.headers.add("Cookie", "zkui=" + cookie_);
  req.headers.add("Content-Type", "application/json");
  // send() would put the agent's own origin here, which is why this request is built by hand. The
  // cookie is still valid, so the 403 comes from the origin and not from a missing sign-in.
  req.headers.add("Origin", "http://evil.example");
  req.body = R"({"session_key":"webui:q8","action":"remove","id":"img1"})";
  req.options.noProxy = true;
  auto cross = http::fetch(Context::background(), std::move(req), 1 << 20);
  ASSERT_TRUE(cross);
  EXPECT_EQ(cross->status, 403);
  cookie_.clear();
  EXPECT_EQ(send("GET", "/ui/api/message-queue?session_key=webui%3Aq8", "").status, 401);
  // The row is still pending, so the refused remove had no effect.
  EXPECT_EQ(sql("SELECT state FROM chat_message_queue WHERE id='img1'"), "pending\n");
}

TEST_F(QueueAPIAgentTest, InjectIsRefusedInStandaloneMode) {
  auto r = post(R"({"session_id":"s","message":"hi"})", "POST", "/inject");
  EXPECT_EQ(r.status, 403) << r.body;
}

// Turns standalone mode off and supplies a gateway token and a manager address. In this mode
// /inject accepts messages, while the standalone agent above answers 403.
class ManagedInjectTest : public ChatAgentTest {
 protected:
  Json extraConfig() const override {
    return {{"gateway_token", "T"}, {"manager_host", "http://127.0.0.1:1/"}};
  }
  bool standalone() const override { return false; }
};

TEST_F(ManagedInjectTest, InjectRefusesBlankMessagesAndQueuesOthers) {
  // A message of spaces counts as empty, so the check is not just for a missing or zero-length
  // field.
  auto blank = post(R"({"session_id":"s","message":"   "})", "POST", "/inject");
  EXPECT_EQ(blank.status, 400) << blank.body;
  EXPECT_EQ(blank.body, "{\"error\":\"message is required\"}\n");
  // No turn runs in this session, yet the message is accepted and reported as pending.
  auto queued = post(R"({"session_id":"idle","message":"note"})", "POST", "/inject");
  EXPECT_EQ(queued.status, 200) << queued.body;
  EXPECT_EQ(queued.body, "{\"queued\":1,\"pending\":1,\"session_id\":\"idle\"}\n");
}

TEST_F(ManagedInjectTest, InjectionReachesTheRunningTurnBetweenRounds) {
  // The first answer is a slow tool call, so the injection arrives while the round runs.
  ScriptedResponse slow = openai::StreamBuilder("fake-1")
                              .toolCall(0, "c1", "execution_history", {"{}"})
                              .finish("tool_calls")
                              .done()
                              .response();
  slow.headDelay = 1500ms;
  fake->route("POST", std::string(openai::kChatPath), openai::besideTitles(sequence({slow, answer("done")})));
  auto stream = open("start", "m1");
  // The injection may only be sent once the model has received the first request. Before that the
  // turn might not be running, and the message could take the idle path instead.
  ASSERT_TRUE(
      eventually([&] { return !openai::turnRequests(*fake).empty(); }, 5s));
  auto queued = post(R"({"session_id":"m1","message":"also check the logs"})", "POST", "/inject");
  ASSERT_EQ(queued.status, 200) << queued.body;
  EXPECT_EQ(queued.body, "{\"queued\":1,\"pending\":1,\"session_id\":\"m1\"}\n");
  Json inject;
  std::string legacy;
  // Reading to the end of the stream means the turn is over before the checks below. The legacy
  // frame is kept as raw text because it is compared byte for byte, key order included.
  while (auto frame = stream.next()) {
    if (!frame->starts_with("data: ")) continue;
    Json e = Json::parse(frame->substr(6), nullptr, false);
    if (e.value("type", "") == "inject") inject = e;
    if (e.value("legacy_only", false)) legacy = frame->substr(6);
  }
  ASSERT_TRUE(inject.is_object());
  EXPECT_EQ(inject.value("content", ""), "also check the logs");
  EXPECT_EQ(legacy,
            R"({"legacy_only":true,"type":"chunk","content":"\n\n[inject] also check the logs\n\n"})");
  EXPECT_TRUE(agent->waitForLog("[inject] delivered 1 message(s) to m1 mid-turn", 5s));
  const auto sent = openai::turnRequests(*fake);
  ASSERT_EQ(sent.size(), 2u);
  // This searches the raw JSON body, where the newline is still a backslash followed by n, hence
  // the doubled backslash.
  EXPECT_NE(sent[1].body.find("[operator inject]\\nalso check the logs"), std::string::npos);
}

TEST_F(QueueAPIAgentTest, ASteeringRowReachesTheRunningTurn) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  // This reply has no tool call, so the turn would normally end with it. The steering row has to
  // cause a second model request within the same stream.
  ScriptedResponse slow = answer("first reply");
  slow.headDelay = 1500ms;
  fake->route("POST", std::string(openai::kChatPath), openai::besideTitles(sequence({slow, answer("second reply")})));
  auto stream = open("start", "webui:q5");
  ASSERT_TRUE(
      eventually([&] { return !openai::turnRequests(*fake).empty(); }, 5s));
  auto added = queue({{"session_key", "webui:q5"}, {"id", "st1"}, {"text", "steer me"}, {"mode", "steer"}});
  ASSERT_EQ(added.status, 200) << added.body;
  std::vector<Json> injects;
  while (auto frame = stream.next()) {
    if (!frame->starts_with("data: ")) continue;
    Json e = Json::parse(frame->substr(6), nullptr, false);
    if (e.value("type", "") == "inject") injects.push_back(e);
  }
  ASSERT_EQ(injects.size(), 1u);
  EXPECT_EQ(injects[0].value("content", ""), "steer me");
  ASSERT_EQ(injects[0]["injections"].size(), 1u);
  const Json& delivered = injects[0]["injections"][0];
  EXPECT_EQ(delivered.value("id", ""), "st1");
  EXPECT_EQ(delivered.value("text", ""), "steer me");
  // A positive id shows that the steered text was already saved as a conversation row when the
  // event was sent.
  EXPECT_GT(delivered.value("message_id", 0), 0);
  const auto sent = openai::turnRequests(*fake);
  ASSERT_EQ(sent.size(), 2u);
  // Here the body is parsed, so the newline is a real one. The steered text must be the last
  // message the model sees.
  const Json last = sent[1].json()["messages"].back();
  EXPECT_TRUE(last.value("content", "").starts_with("[operator inject]\nsteer me")) << last.dump();
  // The steered message is stored after the first reply, in the order the model saw them.
  EXPECT_EQ(sql("SELECT role || '|' || content FROM conversations WHERE session_key='webui:q5' ORDER BY id"),
            "user|start\nassistant|first reply\nuser|steer me\nassistant|second reply\n");
  EXPECT_EQ(sql("SELECT state FROM chat_message_queue WHERE id='st1'"), "delivered\n");
}

TEST_F(QueueAPIAgentTest, AMessageAnswered200SurvivesAKillRightAfter) {
  // Killed at once after the 200, the message is a waiting row or already the conversation's
  // user row, whether its turn was still being claimed, held by the model or done.
  ScriptedResponse held = answer("never");
  held.holdHead = true;
  // The first and last rounds leave the model without an answer, and the middle one lets the turn
  // finish, so the kill can land at different stages.
  const ScriptedResponse models[] = {held, answer("ok"), held};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    fake->route("POST", std::string(openai::kChatPath), {models[round]});
    ASSERT_NO_FATAL_FAILURE(signIn());
    // Each round has its own id and text, so the count below sees only that round's message.
    const std::string id = "kill-" + std::to_string(round);
    auto added = queue({{"session_key", "webui:kill"}, {"id", id}, {"text", "keep " + id}});
    ASSERT_EQ(added.status, 200) << added.body;
    ::kill(agent->pid(), SIGKILL);
    ASSERT_TRUE(agent->waitExit(10s));
    agent.reset();
    // Adds undelivered queue rows to matching user rows. A waiting message gives 1 + 0 and a
    // started one 0 + 1. A lost message would give 0, and one both waiting and stored would give
    // 2.
    EXPECT_EQ(sql("SELECT (SELECT COUNT(*) FROM chat_message_queue WHERE id='" + id +
                  "' AND state<>'delivered') + (SELECT COUNT(*) FROM conversations WHERE session_key='webui:kill' "
                  "AND role='user' AND content='keep " +
                  id + "')"),
              "1\n");
    // The next round needs a running agent, and it signs in again at its start.
    ASSERT_NO_FATAL_FAILURE(startAgent());
  }
}

}  // namespace
}  // namespace kelto::testing
