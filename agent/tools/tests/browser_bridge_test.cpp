// The browser bridge driven through its three handlers: polls, jobs, acknowledgements, replies,
// re-deliveries, skips, time-outs and the computer bindings.
#include "tools/browser_bridge.hpp"

#include <future>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/tests/agent_db_fixture.hpp"
#include "core/tool_catalog_generation.hpp"
#include "support/eventually.hpp"
#include "support/recording_writer.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Used by submit() when no headers are given. Its value is what appears in the setting key
// browser_bridge_owner:s1.
const BrowserHeaders kConv{{"X-Kelto-Conversation", "s1"}};

// A poll answered by the handler on a thread of its own.
struct Poll {
  // Shared with the handler's thread, which writes to it while the test holds the Poll.
  std::shared_ptr<testing::RecordingWriter> w = std::make_shared<testing::RecordingWriter>();
  // Canceling this context plays the part of the app's connection closing, or of a server shutdown
  // when a cause is given.
  CancelableContext conn = withCancel(Context::background());
  // The future comes from std::async, so destroying a Poll blocks until its handler has returned.
  // Cancel conn first if the poll may still be open.
  std::future<void> done;

  // Call it only after done is ready and the status is 200. Before that the other thread may be
  // writing, and the empty body of a 204 does not parse.
  json job() const { return json::parse(w->body()); }
};

class BrowserBridgeTest : public testing::AgentDBTest {
 protected:
  // The bridge's state and timings belong to the process, not to the fixture, so each test starts
  // by clearing what an earlier one may have left. The short timings let time-outs happen within a
  // test.
  void SetUp() override {
    AgentDBTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(openDB());
    prepareBaseTables();
    resetBrowserBridge();
    setBridgeTimings({.pickUp = 1500ms, .overall = 20s, .ack = 300ms, .poll = 3s, .connected = 40s});
  }
  // Empty timings put the defaults back, so that tests outside this fixture do not run with the
  // short ones.
  void TearDown() override {
    resetBrowserBridge();
    setBridgeTimings({});
    AgentDBTest::TearDown();
  }

  static http::Request request(std::string method, std::string path, std::string body,
                               std::vector<std::pair<std::string, std::string>> headers) {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    http::Request r = testing::makeRequest(std::move(method), std::move(path), std::move(body), std::move(headers));
    // The host part becomes the client's name when a request has no client header, and it appears
    // in the log line for a new app.
    r.remoteAddr = "127.0.0.1:50123";
    return r;
  }

  // With acks set, the app declares that it acknowledges jobs, and its replies are refused until
  // it has done so. With acks off, it may reply straight away.
  std::unique_ptr<Poll> poll(std::string client, bool acks = true) {
    auto p = std::make_unique<Poll>();
    std::vector<std::pair<std::string, std::string>> h;
    if (!client.empty()) h.emplace_back("X-Kelto-Bridge-Client", client);
    if (acks) h.emplace_back("X-Kelto-Bridge-Ack", "1");
    auto w = p->w;
    auto ctx = p->conn.ctx;
    // The thread gets its own copies of the writer, the context and the headers, so it does not
    // depend on the Poll object.
    p->done = std::async(std::launch::async, [w, ctx, h] {
      http::Request r = request("GET", "/ui/api/browser-bridge/poll", "", h);
      r.setContext(ctx);
      handleBrowserBridgePoll(*w, r);
    });
    return p;
  }

  // Runs the handler on the calling thread. With an empty client the header is left out, and the
  // bridge then accepts the post for a delivery made to any app.
  static json post(void (*handler)(http::ResponseWriter&, http::Request&), std::string path, const json& body,
                   std::string client = {}, int* status = nullptr) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!client.empty()) h.emplace_back("X-Kelto-Bridge-Client", client);
    http::Request r = request("POST", std::move(path), body.dump(), h);
    testing::RecordingWriter w;
    handler(w, r);
    if (status) *status = w.status();
    return json::parse(w.body());
  }
  static json ack(const std::string& id, std::string client = {}) {
    return post(handleBrowserBridgeAck, "/ui/api/browser-bridge/ack", {{"id", id}}, std::move(client));
  }
  // The status travels inside the posted JSON and is the app's result for the command. It is not
  // the HTTP status of this post.
  static json reply(const std::string& id, int status, const json& body, std::string client = {}) {
    return post(handleBrowserBridgeReply, "/ui/api/browser-bridge/reply", {{"id", id}, {"status", status}, {"body", body}},
                std::move(client));
  }

  // The call blocks until an app replies or the command fails, so it needs its own thread while
  // the test plays the app. Passing {} for the headers sends none, whereas leaving them out sends
  // kConv.
  static std::future<BrowserAnswer> submit(std::string method, std::string path, BrowserHeaders headers = kConv,
                                           std::optional<Context> ctx = {}) {
    return std::async(std::launch::async, [=] {
      return browserBridgeDoContext(ctx.value_or(Context::background()), method, path,
                                    method == "GET" ? "" : R"({"url":"http://example.test/"})", headers);
    });
  }

  // True once the handler has returned, whatever it answered. The zero wait makes this a check,
  // not a pause.
  static bool wrote(const Poll& p) { return p.done.wait_for(0s) == std::future_status::ready; }

  // A missing row reads as an empty string, which the tests take as "not bound".
  std::string setting(const std::string& key) {
    auto r = rows("SELECT value FROM settings WHERE key=?", dbArgs(key));
    return r.empty() ? "" : r[0];
  }
};

TEST_F(BrowserBridgeTest, IdlePollAnswers204AnnouncesTheAppAndRefusesThe129th) {
  // The poll outlasts starting 128 of them on a loaded machine: an early one that ended would
  // come back as a second connection.
  setBridgeTimings({.pickUp = 1500ms, .overall = 20s, .ack = 300ms, .poll = 15s, .connected = 40s});
  // Read before the first poll, because the first app to connect is what moves the generation on.
  const auto generation = toolCatalogGeneration();
  std::vector<std::unique_ptr<Poll>> polls;
  for (int i = 0; i < 128; ++i) polls.push_back(poll("mac-1"));
  // All 128 must be waiting before the next poll starts, or that one could take a free place and
  // not be refused.
  ASSERT_TRUE(testing::eventually([] { return browserBridgeStats().waiters == 128; }, 20s));
  EXPECT_GT(toolCatalogGeneration(), generation);
  // 128 polls from one app are announced once.
  EXPECT_EQ(logsContaining(R"([browser-bridge] app connected: "mac-1" from "127.0.0.1" (ack=true))").size(), 1u);

  // A different client name shows that the cap counts polls from all apps together.
  auto extra = poll("mac-2");
  extra->done.wait();
  EXPECT_EQ(extra->w->status(), 503);
  EXPECT_EQ(json::parse(extra->w->body()), json({{"error", "too many browser polls"}}));
  for (auto& p : polls) {
    p->done.wait();
    EXPECT_EQ(p->w->status(), 204);
    EXPECT_EQ(p->w->body(), "");
  }
}

TEST_F(BrowserBridgeTest, JobAckReplyBindsConversationAndNewTab) {
  auto p = poll("mac-1");
  // An unbound command is refused at once when no app is connected, so the poll has to be
  // registered before the command is submitted.
  ASSERT_TRUE(testing::eventually([] { return browserBridgeConnected(); }));
  auto result = submit("POST", "/session");
  p->done.wait();
  ASSERT_EQ(p->w->status(), 200);
  EXPECT_EQ(p->w->headers().get("Cache-Control"), "no-store");
  const json job = p->job();
  EXPECT_EQ(job["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(job["method"], "POST");
  EXPECT_EQ(job["path"], "/session");
  EXPECT_EQ(job["body"], json({{"url", "http://example.test/"}}));
  EXPECT_EQ(job["headers"], json({{"X-Kelto-Conversation", "s1"}}));

  EXPECT_EQ(ack(job["id"], "mac-1"), json({{"ok", true}}));
  // A reply status of 0 counts as 200, as the log line checked below shows.
  EXPECT_EQ(reply(job["id"], 0, {{"session_id", "t1"}, {"url", "http://example.test/"}}, "mac-1"),
            json({{"ok", true}}));
  BrowserAnswer a = result.get();
  ASSERT_TRUE(a.ok()) << a.error->text();
  EXPECT_EQ(json::parse(a.body)["session_id"], "t1");
  EXPECT_EQ(setting("browser_bridge_owner:s1"), "mac-1");
  // The path /session names no tab, so t1 can only have come from the session_id in the answer.
  EXPECT_EQ(setting("browser_bridge_tab:t1"), "mac-1");
  EXPECT_THAT(logsContaining("← 200 from \"mac-1\""), ::testing::SizeIs(1));

  // The same delivery cannot be answered twice.
  EXPECT_EQ(reply(job["id"], 200, json::object(), "mac-1"), json({{"ok", false}}));
}

TEST_F(BrowserBridgeTest, StaleForeignAndUnacknowledgedRepliesAreRejected) {
  auto p = poll("mac-1");
  ASSERT_TRUE(testing::eventually([] { return browserBridgeConnected(); }));
  auto result = submit("GET", "/session/t9/read");
  p->done.wait();
  const std::string id = p->job()["id"];

  // An acknowledging app must acknowledge before its reply counts.
  EXPECT_EQ(reply(id, 200, json::object(), "mac-1"), json({{"ok", false}}));
  EXPECT_EQ(ack(id, "mac-2"), json({{"ok", false}}));
  EXPECT_EQ(ack("not-a-delivery"), json({{"ok", false}}));
  EXPECT_EQ(ack(id), json({{"ok", true}}));  // no client header: any poster
  // A refused reply does not use up the delivery: after the stale id and the wrong app, the reply
  // further down is still accepted.
  EXPECT_EQ(reply("stale", 200, json::object(), "mac-1"), json({{"ok", false}}));
  EXPECT_EQ(reply(id, 200, json::object(), "mac-2"), json({{"ok", false}}));
  EXPECT_EQ(logsContaining(R"([browser-bridge] rejected stale or mismatched reply from "mac-2")").size(), 1u);
  EXPECT_EQ(reply(id, 404, {{"error", "no such session"}}), json({{"ok", true}}));
  BrowserAnswer a = result.get();
  ASSERT_FALSE(a.ok());
  // An error status puts the code and the body into the error text, and the body is still returned
  // beside it for the caller to parse.
  EXPECT_EQ(a.error->text(), R"(browser bridge 404: {"error":"no such session"})");
  EXPECT_EQ(json::parse(a.body)["error"], "no such session");
}

TEST_F(BrowserBridgeTest, UnacknowledgedJobIsHandedOutFourTimesThenFails) {
  std::unique_ptr<Poll> p = poll("mac-1");
  ASSERT_TRUE(testing::eventually([] { return browserBridgeConnected(); }));
  auto result = submit("GET", "/session/t1/read", {});
  std::vector<std::string> ids;
  // Plays an app that takes jobs but never acknowledges them. A poll that ends without a job does
  // not count, and the loop stops at the fourth delivery because a fifth poll would find nothing
  // to take.
  for (;;) {
    p->done.wait();
    p->done.wait();
    if (p->w->status() == 200) ids.push_back(p->job()["id"]);
    if (ids.size() == 4) break;
    p = poll("mac-1");
  }
  BrowserAnswer a = result.get();
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error->text(), "browser bridge: no browser app acknowledged the request (4 attempts)");
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 4u);  // a new id per delivery
  EXPECT_FALSE(logsContaining("is on a skip until").empty());           // the only app, asked anyway
  EXPECT_FALSE(logsContaining("not acknowledged").empty());
  // Each new delivery replaces the id before it, so a reply to the first one can no longer reach
  // the command.
  EXPECT_EQ(reply(ids.front(), 200, json::object()), json({{"ok", false}}));
}

TEST_F(BrowserBridgeTest, JobNotAcknowledgedGoesToAnAppThatIsNotSkipped) {
  // The longer acknowledgement time leaves room to start mac-2's poll and acknowledge its job, and
  // the longer poll time keeps mac-1's second poll open to the end.
  setBridgeTimings({.pickUp = 1500ms, .overall = 20s, .ack = 1500ms, .poll = 8s, .connected = 40s});
  auto first = poll("mac-1");
  ASSERT_TRUE(testing::eventually([] { return browserBridgeConnected(); }));
  // A command with no conversation and no tab: the app that takes it does not bind it.
  auto result = submit("GET", "/sessions", {});
  first->done.wait();
  // mac-1 polls again ahead of mac-2, but its job went unacknowledged: it is passed over.
  auto again = poll("mac-1");
  // The first poll has ended, so a count of one means that mac-1's second poll is in line before
  // mac-2 arrives.
  ASSERT_TRUE(testing::eventually([] { return browserBridgeStats().waiters == 1; }));
  auto other = poll("mac-2");
  other->done.wait();
  ASSERT_EQ(other->w->status(), 200);
  const std::string id = other->job()["id"];
  EXPECT_EQ(ack(id, "mac-2"), json({{"ok", true}}));
  EXPECT_EQ(reply(id, 200, {{"url", "u"}}, "mac-2"), json({{"ok", true}}));
  EXPECT_TRUE(result.get().ok());
  EXPECT_FALSE(wrote(*again)) << "the skipped app's poll stays open";
  EXPECT_FALSE(logsContaining(R"([browser-bridge] skipping "mac-1" for 1m0s: b)").empty());
  // A skipped app is asked anyway only when there is no other, as in the test before. Here mac-2
  // was free.
  EXPECT_TRUE(logsContaining("asking it anyway").empty());
  // Without this, destroying the Poll would wait for the open poll to run out.
  again->conn.cancel();
}

TEST_F(BrowserBridgeTest, AppThatLeavesMidPollGetsTheJobRequeued) {
  // The app polls once and leaves. It still counts as connected for a while afterwards, so the
  // unbound command below is queued, not refused.
  auto first = poll("mac-1");
  ASSERT_TRUE(testing::eventually([] { return browserBridgeConnected(); }));
  first->conn.cancel();
  first->done.wait();
  auto result = submit("GET", "/session/t1/read", {});
  // This app's connection is gone when its poll takes the job: nothing is written, the job is
  // queued again, and the next poll gets it as the second attempt.
  auto gone = std::make_unique<Poll>();
  gone->conn.cancel();
  {
    auto w = gone->w;
    http::Request r = request("GET", "/ui/api/browser-bridge/poll", "",
                              {{"X-Kelto-Bridge-Client", "mac-1"}, {"X-Kelto-Bridge-Ack", "1"}});
    r.setContext(gone->conn.ctx);
    // The command is submitted from another thread and may not be queued at the first call. The
    // context is already canceled, so the handler returns quickly and can be called again until it
    // has taken the job.
    ASSERT_TRUE(testing::eventually([&] {
      handleBrowserBridgePoll(*w, r);
      return !logsContaining("back in queue").empty();
    }));
    EXPECT_EQ(w->body(), "");
  }
  auto p = poll("mac-1");
  p->done.wait();
  ASSERT_EQ(p->w->status(), 200);
  const std::string id = p->job()["id"];
  EXPECT_EQ(ack(id), json({{"ok", true}}));
  EXPECT_EQ(reply(id, 200, {{"url", "u"}}), json({{"ok", true}}));
  EXPECT_TRUE(result.get().ok());
  // The hand-out that was never written still counts as an attempt.
  EXPECT_FALSE(logsContaining("(attempt 2, ack=true)").empty());
}

TEST_F(BrowserBridgeTest, PollOpenAtShutdownAnswers503AndItsJobIsQueuedAgain) {
  auto idle = poll("mac-1");
  ASSERT_TRUE(testing::eventually([] { return browserBridgeStats().waiters == 1; }));
  // The cause tells a shutdown from an app that left: the app is still there, so it gets a 503
  // with a reason.
  idle->conn.cancel(http::errServerClosed());
  idle->done.wait();
  EXPECT_EQ(idle->w->status(), 503);
  EXPECT_EQ(json::parse(idle->w->body()), json({{"error", "agent is shutting down"}}));

  // A job handed to a poll that the shutdown ends before writing it stays for the next app.
  auto result = submit("GET", "/session/t1/read", {});
  // The job must be in the queue first, or the ending poll would have none to take and the test
  // would prove nothing about queuing it again.
  ASSERT_TRUE(testing::eventually([] { return browserBridgeStats().queued == 1; }));
  auto ending = std::make_unique<Poll>();
  ending->conn.cancel(http::errServerClosed());
  {
    http::Request r = request("GET", "/ui/api/browser-bridge/poll", "",
                              {{"X-Kelto-Bridge-Client", "mac-1"}, {"X-Kelto-Bridge-Ack", "1"}});
    r.setContext(ending->conn.ctx);
    handleBrowserBridgePoll(*ending->w, r);
  }
  EXPECT_EQ(ending->w->status(), 503);
  EXPECT_EQ(json::parse(ending->w->body()), json({{"error", "agent is shutting down"}}));
  auto p = poll("mac-1");
  p->done.wait();
  ASSERT_EQ(p->w->status(), 200);
  const std::string id = p->job()["id"];
  EXPECT_EQ(ack(id), json({{"ok", true}}));
  EXPECT_EQ(reply(id, 200, {{"url", "u"}}), json({{"ok", true}}));
  EXPECT_TRUE(result.get().ok());
}

TEST_F(BrowserBridgeTest, BoundConversationWaitsForItsOwnComputer) {
  // Written straight to the settings, as if an earlier command had bound s1 to mac-1.
  exec("INSERT INTO settings(key,value) VALUES('browser_bridge_owner:s1','mac-1')");
  // No app polls at all: the bound command still goes to the bridge and names its computer.
  BrowserAnswer a = submit("GET", "/sessions").get();
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error->text(), R"(browser computer "mac-1" is disconnected or busy; reconnect that computer. )"
                             "The command was not sent to another computer");

  // Another computer polling never receives it.
  auto other = poll("mac-2");
  ASSERT_TRUE(testing::eventually([] { return browserBridgeConnected(); }));
  a = submit("GET", "/sessions").get();
  EXPECT_THAT(a.error->text(), HasSubstr("\"mac-1\" is disconnected"));
  other->done.wait();
  // mac-2's poll ran its full time without a job, although a command was waiting for mac-1
  // meanwhile.
  EXPECT_EQ(other->w->status(), 204);

  // An unbound command with nobody polling is refused at once.
  resetBrowserBridge();
  exec("DELETE FROM settings WHERE key LIKE 'browser_bridge_%'");
  a = submit("GET", "/sessions", {}).get();
  EXPECT_EQ(a.error->text(), "no browser bridge connected");
}

TEST_F(BrowserBridgeTest, CanceledCallerEndsTheCommandAndItsLateReplyIsStale) {
  // This app does not acknowledge, so its reply below can be refused only because the command has
  // ended, not for want of an acknowledgement.
  auto p = poll("mac-1", false);
  ASSERT_TRUE(testing::eventually([] { return browserBridgeConnected(); }));
  auto turn = withCancel(Context::background());
  auto result = submit("GET", "/session/t1/text?max=8000", {}, turn.ctx);
  p->done.wait();
  const std::string id = p->job()["id"];
  turn.cancel();
  BrowserAnswer a = result.get();
  ASSERT_FALSE(a.ok());
  // The caller gets the cancellation itself in the error chain and can tell it from a bridge
  // failure.
  EXPECT_TRUE(errorIs(*a.error, errCanceled()));
  EXPECT_EQ(reply(id, 200, json::object()), json({{"ok", false}}));
}

TEST_F(BrowserBridgeTest, MalformedAcksAndRepliesAre400) {
  struct Case {
    void (*handler)(http::ResponseWriter&, http::Request&);
    std::string body;
    std::string error;
  };
  const std::string ackErr = "invalid browser acknowledgement", replyErr = "invalid browser reply";
  // Ids may have up to 128 characters. The 4090-character id makes a body of 4099 bytes with its 9
  // bytes of JSON, past the size limit too. Reply statuses 99 and 600 lie just outside the
  // accepted range.
  const std::vector<Case> cases = {
      {handleBrowserBridgeAck, "not json", ackErr},
      {handleBrowserBridgeAck, json{{"id", std::string(129, 'a')}}.dump(), ackErr},
      {handleBrowserBridgeAck, json{{"id", std::string(4090, 'a')}}.dump(), ackErr},  // over 4096 bytes
      {handleBrowserBridgeReply, "[1,", replyErr},
      {handleBrowserBridgeReply, json{{"id", "x"}, {"status", 600}}.dump(), replyErr},
      {handleBrowserBridgeReply, json{{"id", "x"}, {"status", 99}}.dump(), replyErr},
      {handleBrowserBridgeReply, json{{"id", std::string(129, 'a')}, {"status", 200}}.dump(), replyErr},
  };
  for (const auto& c : cases) {
    http::Request r = request("POST", "/x", c.body, {});
    testing::RecordingWriter w;
    c.handler(w, r);
    // Malformed input is a 400, while a well-formed post with an unknown id gets an ordinary
    // answer with ok set to false.
    EXPECT_EQ(w.status(), 400) << c.body.substr(0, 40);
    EXPECT_EQ(json::parse(w.body())["error"], c.error);
  }
  // Another method, and a cross-site request.
  http::Request get = request("GET", "/ui/api/browser-bridge/ack", "", {});
  testing::RecordingWriter w1;
  handleBrowserBridgeAck(w1, get);
  EXPECT_EQ(w1.status(), 405);
  http::Request poster = request("POST", "/ui/api/browser-bridge/poll", "", {});
  testing::RecordingWriter w2;
  handleBrowserBridgePoll(w2, poster);
  EXPECT_EQ(w2.status(), 405);
  EXPECT_EQ(json::parse(w2.body())["error"], "GET required");
  // Browsers set this header themselves, so a page from another site cannot poll for jobs.
  http::Request cross = request("GET", "/ui/api/browser-bridge/poll", "", {{"Sec-Fetch-Site", "cross-site"}});
  testing::RecordingWriter w3;
  handleBrowserBridgePoll(w3, cross);
  EXPECT_EQ(w3.status(), 403);
  EXPECT_EQ(json::parse(w3.body())["error"], "same-origin request required");
}

TEST_F(BrowserBridgeTest, ClientIdIsCutTo64BytesAndFallsBackToTheHost) {
  // Spaces are trimmed before the cut. The other way round, the two leading spaces would use up
  // part of the 64 bytes and leave 62 letters.
  http::Request big = request("GET", "/", "", {{"X-Kelto-Bridge-Client", "  " + std::string(10000, 'm') + " "}});
  EXPECT_EQ(bridgeClientOf(big), std::string(64, 'm'));
  http::Request bare = request("GET", "/", "", {});
  EXPECT_EQ(bridgeClientOf(bare), "127.0.0.1");
  // The port and the brackets of an IPv6 address are both removed.
  bare.remoteAddr = "[::1]:4000";
  EXPECT_EQ(bridgeClientOf(bare), "::1");
}

TEST_F(BrowserBridgeTest, RouteKeysAndBindingRules) {
  struct Case {
    std::string path;
    BrowserHeaders headers;
    std::vector<std::string> keys;
  };
  // The conversation's key comes before the tab's. A query is not part of the tab id, and an empty
  // id gives no key. Conversation names are percent-decoded, but one with a bad escape is used as
  // it stands.
  const std::vector<Case> cases = {
      {"/sessions", {}, {}},
      {"/session", kConv, {"browser_bridge_owner:s1"}},
      {"/session/t1/read", kConv, {"browser_bridge_owner:s1", "browser_bridge_tab:t1"}},
      {"/session/t1", {}, {"browser_bridge_tab:t1"}},
      {"/session/t1/text?max=5", {}, {"browser_bridge_tab:t1"}},
      {"/session/", {}, {}},
      {"/health", {{"X-Kelto-Conversation", "webui%3Aa%2Fb"}}, {"browser_bridge_owner:webui:a/b"}},
      {"/health", {{"X-Kelto-Conversation", "bad%zz"}}, {"browser_bridge_owner:bad%zz"}},
  };
  for (const auto& c : cases) EXPECT_EQ(bridgeRouteKeys(c.path, c.headers), c.keys) << c.path;

  exec("INSERT INTO settings(key,value) VALUES('browser_bridge_owner:s1','mac-1'),('browser_bridge_tab:t2','mac-2')");
  auto bound = browserBridgeBoundClient("/session/t2/read", kConv);
  // When the conversation and the tab are bound to different computers, neither wins and the
  // command fails.
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().text(),
            "browser tab belongs to a different computer than this conversation; open a tab in this conversation");
  // t1 has no binding of its own, so the conversation's computer is used. With no keys at all the
  // result is an empty name, not an error.
  EXPECT_EQ(browserBridgeBoundClient("/session/t1/read", kConv).value(), "mac-1");
  EXPECT_EQ(browserBridgeBoundClient("/sessions", {}).value(), "");
}

TEST_F(BrowserBridgeTest, SessionsAnswerBindsEveryListedTabButNavigateBindsNone) {
  // Plays one full exchange with mac-1. No headers are sent, so any binding that appears comes
  // from the path or the answer.
  auto run = [&](std::string method, std::string path, const json& answer) {
    auto p = poll("mac-1", false);
    EXPECT_TRUE(testing::eventually([] { return browserBridgeStats().waiters == 1; }));
    auto result = submit(method, path, {});
    p->done.wait();
    EXPECT_EQ(reply(p->job()["id"], 200, answer), json({{"ok", true}}));
    EXPECT_TRUE(result.get().ok());
  };
  // The entry 7 is not an object and is passed over without spoiling the others. A listed tab is
  // bound whether or not it has an owner.
  ASSERT_NO_FATAL_FAILURE(run("GET", "/sessions",
                              {{"sessions", {{{"session_id", "a"}, {"owner", "s1"}}, {{"session_id", "b"}}, 7}}}));
  EXPECT_EQ(setting("browser_bridge_tab:a"), "mac-1");
  EXPECT_EQ(setting("browser_bridge_tab:b"), "mac-1");
  ASSERT_NO_FATAL_FAILURE(run("POST", "/session/c/navigate", {{"session_id", "d"}}));
  EXPECT_EQ(setting("browser_bridge_tab:c"), "mac-1");  // bound at dispatch, as the command's tab
  // The session_id in an answer to navigate is ignored, unlike the one in an answer to POST
  // /session.
  EXPECT_EQ(setting("browser_bridge_tab:d"), "");
}

TEST(BrowserBridgeMemoryTest, WithoutDatabaseBindingsLiveInProcess) {
  // The test means something only without a database. If one were left open, the bindings would go
  // to its settings table.
  ASSERT_EQ(agentDB(), nullptr);
  resetBrowserBridge();
  setBridgeTimings({.pickUp = 1s, .overall = 10s, .ack = 300ms, .poll = 3s, .connected = 40s});
  auto w = std::make_shared<testing::RecordingWriter>();
  auto polled = std::async(std::launch::async, [w] {
    http::Request r = testing::makeRequest("GET", "/ui/api/browser-bridge/poll", "", {{"X-Kelto-Bridge-Client", "m"}});
    handleBrowserBridgePoll(*w, r);
  });
  ASSERT_TRUE(testing::eventually([] { return browserBridgeConnected(); }));
  auto result = std::async(std::launch::async, [] {
    return browserBridgeDoContext(Context::background(), "GET", "/session/t1/read", "", kConv);
  });
  polled.wait();
  const json job = json::parse(w->body());
  http::Request r = testing::makeRequest("POST", "/r", json{{"id", job["id"]}, {"status", 200}, {"body", 1}}.dump(),
                                         {{"Content-Type", "application/json"}});
  testing::RecordingWriter rw;
  handleBrowserBridgeReply(rw, r);
  // The reply's body is handed back as JSON text, so the number 1 arrives as "1".
  EXPECT_EQ(result.get().body, "1");
  // One command bound both the tab from its path and the conversation from its header, and each is
  // found by itself.
  EXPECT_EQ(browserBridgeBoundClient("/session/t1/x", {}).value(), "m");
  EXPECT_EQ(browserBridgeBoundClient("/sessions", kConv).value(), "m");
  // There is no fixture here to clean up, and these bindings live in the process, so they would
  // carry over into the next test.
  resetBrowserBridge();
  setBridgeTimings({});
}

}  // namespace
}  // namespace kelto
