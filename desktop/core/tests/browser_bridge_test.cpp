// The browser bridge: its rules as tables, the answers only a fake agent gives (refused and
// withdrawn jobs, failing replies and polls, a poll held for ever), and a job delivered by this
// build's real agent.
#include "desktop/core/browser_bridge.hpp"

#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/http_client.hpp"
#include "desktop/core/app_log.hpp"
#include "desktop/core/main_loop.hpp"
#include "desktop/core/tests/local_agent_env.hpp"
#include "fakes/fake_agent.hpp"

namespace keltomac {
namespace {

using nlohmann::json;
using testing::FakeAgent;
using namespace std::chrono_literals;

// Drives the browser bridge through its whole round: poll the agent for a job, acknowledge it, run
// it on the control server, post the reply. The BridgeRules tests call the deciding functions
// directly with fixed input. BridgeTest scripts a fake agent's answers per path, then judges the
// bridge by the requests that agent logged, the app log and the reported states. The bridge works
// on the main loop, so a test must pump that loop while it waits; a plain sleep would hold the
// bridge up. The last test swaps in a running agent and a second thread as its caller.
constexpr const char* kPoll = "/ui/api/browser-bridge/poll";
constexpr const char* kAck = "/ui/api/browser-bridge/ack";
constexpr const char* kReply = "/ui/api/browser-bridge/reply";

// A transport error is judged first, so a 404 that came with one is kNotAcknowledged. Then 404 and
// 405 mean kUnsupported whatever the body. A 200 needs a JSON object: ok exactly true accepts,
// anything else in it, such as the text "yes", withdraws; an array, an empty body or HTML does not
// count as an acknowledgement.
TEST(BridgeRules, AcknowledgementVerdicts) {
  struct Case {
    int status;
    std::string body;
    bool transportError;
    AckVerdict verdict;
  };
  using V = AckVerdict;
  for (const auto& c : std::vector<Case>{{200, R"({"ok":true})", false, V::kAccepted},
                                         {200, R"({"ok":false})", false, V::kWithdrawn},
                                         {200, R"({"ok":"yes"})", false, V::kWithdrawn},
                                         {200, R"({})", false, V::kWithdrawn},
                                         {200, R"([true])", false, V::kNotAcknowledged},
                                         {200, "", false, V::kNotAcknowledged},
                                         {200, "<html>", false, V::kNotAcknowledged},
                                         {404, "", false, V::kUnsupported},
                                         {405, R"({"ok":true})", false, V::kUnsupported},
                                         {500, R"({"ok":true})", false, V::kNotAcknowledged},
                                         {0, "", true, V::kNotAcknowledged},
                                         {404, "", true, V::kNotAcknowledged}}) {
    EXPECT_EQ(ackVerdict(c.status, c.body, c.transportError), c.verdict) << c.status << " " << c.body;
  }
}

TEST(BridgeRules, TheCookieHeaderCarriesOnlyTheAgentsSessionCookie) {
  // A fixed clock lets the expiry cases sit one second either side of it: 1799999999 is over,
  // 1800000001 still holds.
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  auto cookie = [](std::string name, std::string value, std::string domain, bool secure = false,
                   std::string path = "/", std::optional<long long> expires = std::nullopt) {
    AgentCookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    c.domain = std::move(domain);
    c.secure = secure;
    c.path = std::move(path);
    c.expires = expires;
    return c;
  };
  struct Case {
    std::string url;
    std::vector<AgentCookie> cookies;
    std::optional<std::string> header;
  };
  const std::string poll = "/ui/api/browser-bridge/poll";
  // Names match at a boundary, not by letters: ample.test ends example.test but is no parent
  // domain of it, and the path /ui/api/browser-bridge/p begins the poll path but stops inside a
  // segment, while /ui/api covers it. A secure cookie is withheld from http, and the case of the
  // host is ignored.
  const std::vector<Case> cases = {
      {"http://a.example.test" + poll, {cookie("zkui", "p", ".example.test")}, "zkui=p"},
      {"http://a.example.test" + poll, {cookie("zkui", "p", "example.test")}, "zkui=p"},
      {"http://example.test" + poll, {cookie("zkui", "p", "ample.test")}, std::nullopt},
      {"http://A.Example.Test" + poll, {cookie("zkui", "own", "a.example.test")}, "zkui=own"},
      // The host's own wins over a parent domain's, whatever the order.
      {"http://a.example.test" + poll, {cookie("zkui", "parent", ".example.test"), cookie("zkui", "own", "a.example.test")},
       "zkui=own"},
      {"http://a.example.test" + poll, {cookie("session", "s", "a.example.test"), cookie("tracker", "t", ".example.test")},
       std::nullopt},
      {"http://a.example.test" + poll, {cookie("session", "s", "a.example.test"), cookie("zkui", "z", "a.example.test")},
       "zkui=z"},
      {"http://agent.lan" + poll, {cookie("zkui", "z", "agent.lan", true)}, std::nullopt},
      {"https://agent.lan" + poll, {cookie("zkui", "z", "agent.lan", true)}, "zkui=z"},
      {"https://agent.lan" + poll, {cookie("zkui", "z", "agent.lan", false, "/ui/api")}, "zkui=z"},
      {"https://agent.lan" + poll, {cookie("zkui", "z", "agent.lan", false, "/ui/api/browser-bridge/p")}, std::nullopt},
      {"https://agent.lan" + poll, {cookie("zkui", "z", "agent.lan", false, "/other")}, std::nullopt},
      {"https://agent.lan" + poll, {cookie("zkui", "old", "agent.lan", false, "/", 1799999999)}, std::nullopt},
      {"https://agent.lan" + poll, {cookie("zkui", "new", "agent.lan", false, "/", 1800000001)}, "zkui=new"},
      {"http://127.0.0.1:18669" + poll, {cookie("zkui", "l", "127.0.0.1")}, "zkui=l"},
      {"http://127.0.0.1:18669" + poll, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cookieHeader(c.url, c.cookies, now), c.header) << c.url << " " << c.cookies.front().domain;
  }
}

TEST(BridgeRules, ReadsJobsAndRefusesWhatItWillNotRun) {
  using oj = nlohmann::ordered_json;
  // Header names are lowered, so the two spellings fall on one key and the later value, b, stays.
  // The body comes back as compact JSON text.
  auto job = readBridgeJob(oj::parse(R"({"id":"d1","method":"POST","path":"/session",
      "headers":{"X-Kelto-Conversation":"a","x-kelto-conversation":"b","X-Other":"o"},"body":{"url":"x"}})"));
  EXPECT_EQ(job.refusal, std::nullopt);
  EXPECT_EQ(job.headers, (ControlHeaders{{"x-kelto-conversation", "b"}, {"x-other", "o"}}));
  EXPECT_EQ(job.body, R"({"url":"x"})");
  // With only an id given, method, path and body fall back to GET, / and {}. A null body counts as
  // absent, whereas a number gives an empty text.
  auto bare = readBridgeJob(oj::parse(R"({"id":"d2","body":null,"headers":null})"));
  EXPECT_EQ(bare.method, "GET");
  EXPECT_EQ(bare.path, "/");
  EXPECT_EQ(bare.body, "{}");
  EXPECT_EQ(readBridgeJob(oj::parse(R"({"id":"d3","body":5})")).body, "");
  EXPECT_EQ(readBridgeJob(oj::parse(R"({"id":"d4","method":"DELETE","path":"/session/t1"})")).refusal, std::nullopt);

  struct Case {
    std::string json;
    std::string refusal;
  };
  // An id that is not a text counts as no id. In a URL reference a path opening with // would name
  // a host. The last body holds 9 MiB of padding, 9,437,184 bytes against a limit of 8,388,608.
  for (const auto& c : std::vector<Case>{
           {R"({"method":"GET","path":"/health"})", "the job has no id"},
           {R"({"id":7,"path":"/health"})", "the job has no id"},
           {R"({"id":"p","method":"PUT","path":"/health"})", "the browser does not serve PUT"},
           {R"({"id":"p","path":"health"})", "the path must begin with a single /"},
           {R"({"id":"p","path":"//evil.example/x"})", "the path must begin with a single /"},
           {R"({"id":"p","path":"/health","headers":"x"})", "the headers are not an object"},
           {R"({"id":"p","path":"/health","headers":[["a","b"]]})", "the headers are not an object"},
           {R"({"id":"p","path":"/health","headers":{"a":1}})", "the header a is not a text"},
           {R"({"id":"p","method":"POST","path":"/session","body":{"pad":")" + std::string(9 << 20, 'p') + "\"}}",
            "the body is larger than 8 MiB"},
       }) {
    auto j = readBridgeJob(oj::parse(c.json));
    EXPECT_EQ(j.refusal, c.refusal) << c.json.substr(0, 80);
  }
  EXPECT_EQ(jsonString("a\"b\\c\n/é"), R"("a\"b\\c\n/é")");
  // A byte that is not valid UTF-8 becomes U+FFFD, the bytes ef bf bd, where the JSON library's
  // default dump would throw.
  EXPECT_EQ(jsonString("\xff"), "\"\xef\xbf\xbd\"");
}

TEST(BridgeRules, OnlyMoreThanTheLimitIsAStall) {
  auto t = std::chrono::system_clock::now();
  EXPECT_FALSE(pollStalled(t, t + 75s, 75s));
  EXPECT_TRUE(pollStalled(t, t + 75s + 1ms, 75s));
  EXPECT_TRUE(pollStalled(t, t + 76s, 75s));
}

// Keeps cookies in a vector and calls done before returning, so callers must cope with the
// callback running inside add or all. add appends without replacing, so a name stored twice is
// held twice.
class MemoryCookies : public CookieStore {
 public:
  void add(const std::vector<AgentCookie>& cookies, std::function<void()> done) override {
    stored.insert(stored.end(), cookies.begin(), cookies.end());
    done();
  }
  void all(std::function<void(std::vector<AgentCookie>)> done) override { done(stored); }
  std::vector<AgentCookie> stored;
};

// A bridge to a fake agent on 127.0.0.1, signed in, with short waits.
class BridgeTest : public testing::DesktopTest {
 protected:
  static constexpr const char* kClient = "mac-test-0123abcd";

  void SetUp() override {
    DesktopTest::SetUp();
    AgentCookie c;
    c.name = "zkui";
    c.value = "tok";
    // cookieHeader matches on the host, so this must be the address the fake agent listens on, or
    // the bridge would have no session to send.
    c.domain = "127.0.0.1";
    c.path = "/";
    cookies_->stored.push_back(c);
    // Without more scripted, polls are held a little and then answered 204.
    fake_.setRoute(kPoll, FakeAgent::Answer{204, {}, "", 300ms});
    fake_.setRoute(kAck, FakeAgent::Answer{200, {}, R"({"ok":true})"});
    fake_.setRoute(kReply, FakeAgent::Answer{200, {}, R"({"ok":true})"});
  }
  void TearDown() override {
    // stop reports the lost connection through onState, which pushes onto states_, so it has to
    // run while the fixture's members are alive.
    if (bridge_) bridge_->stop();
    bridge_.reset();
    DesktopTest::TearDown();
  }
  static BrowserBridge::Timing fast() {
    BrowserBridge::Timing t;
    t.pollTimeout = 10s;
    // The post limit stays the app's own: no case lets a post hang, and a 10 MiB job holds the
    // main loop for seconds in the sanitizer build, through which a post in flight waits.
    t.watchdog = 100ms;
    t.afterNoAgent = t.afterNotSignedIn = t.afterFailure = t.afterUnauthorized = 300ms;
    t.replyRetries = {100ms, 200ms, 400ms};
    return t;
  }
  // Builds a bridge on the fixture's cookies and server and starts it; an empty base means fake_.
  // bridge_ is replaced, so a test that starts several stops each before the next. onState is set
  // before start, or the first report could be lost.
  std::shared_ptr<BrowserBridge> start(BrowserBridge::Timing timing = fast(), std::string base = "") {
    BrowserBridge::Options o;
    o.server = &server_;
    o.agentBase = base.empty() ? fake_.base(false) : base;
    o.cookies = cookies_;
    o.clientID = kClient;
    o.remoteAgent = [] { return false; };
    o.timing = timing;
    bridge_ = BrowserBridge::create(std::move(o));
    bridge_->onState = [this](bool up) { states_.push_back(up); };
    bridge_->start();
    return bridge_;
  }
  // Polls answered: first the jobs, then 204 after a short hold for ever after.
  void polls(std::vector<FakeAgent::Answer> answers) {
    answers.push_back({204, {}, "", 300ms});
    fake_.setRoute(kPoll, std::move(answers));
  }
  static FakeAgent::Answer job(const json& j) { return {200, {{"Content-Type", "application/json"}}, j.dump()}; }
  // Reads fake_ alone, in the order the requests came. The requests are not cleared between cases,
  // so a test that loops must subtract what was there before.
  std::vector<FakeAgent::Logged> logged(const std::string& path) const {
    std::vector<FakeAgent::Logged> out;
    for (auto& r : fake_.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  bool waitFor(const std::string& path, size_t n, std::chrono::milliseconds limit = 20s) {
    return testing::pumpMainLoop([&] { return logged(path).size() >= n; }, limit);
  }
  bool waitLog(const std::string& text, size_t n = 1, std::chrono::milliseconds limit = 20s) {
    return testing::pumpMainLoop([&] { return count(log(), text) >= n; }, limit);
  }
  static std::string log() {
    return std::filesystem::exists(logURL()) ? kelto::testing::readTestFile(logURL()) : "";
  }
  static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // The condition is never true, so this pumps for the whole time; tests use it to give an
  // unwanted request the chance to show.
  static void settle(std::chrono::milliseconds d) { testing::pumpMainLoop([] { return false; }, d); }

  FakeAgent fake_{"127.0.0.1", FakeAgent::Serve::kPlain};
  std::shared_ptr<MemoryCookies> cookies_ = std::make_shared<MemoryCookies>();
  // The bridge is given a raw pointer to this; declared before bridge_, it is destroyed after it.
  ControlServer server_{0, nullptr};
  std::shared_ptr<BrowserBridge> bridge_;
  std::vector<bool> states_;
};

TEST_F(BridgeTest, AcknowledgesRunsAndRepliesWithTheControlServersAnswer) {
  polls({job({{"id", "d1"},
              {"method", "GET"},
              {"path", "/health"},
              {"headers", {{"X-Kelto-Conversation", "c1"}}},
              {"body", nullptr}})});
  start();
  // The reply is the last step, so once it is logged the poll and the acknowledgement are too, and
  // front() below has an entry.
  ASSERT_TRUE(waitFor(kReply, 1));
  auto poll = logged(kPoll).front();
  EXPECT_EQ(poll.method, "GET");
  EXPECT_EQ(poll.cookie, "zkui=tok");
  EXPECT_EQ(poll.headers["x-kelto-bridge-ack"], "1");
  EXPECT_EQ(poll.headers["x-kelto-bridge-client"], kClient);
  auto ack = logged(kAck).front();
  EXPECT_EQ(ack.body, R"({"id":"d1"})");
  EXPECT_EQ(ack.contentType, "application/json");
  EXPECT_EQ(ack.cookie, "zkui=tok");
  EXPECT_EQ(ack.headers["x-kelto-bridge-client"], kClient);
  auto reply = json::parse(logged(kReply).front().body);
  EXPECT_EQ(reply["id"], "d1");
  EXPECT_EQ(reply["status"], 200);
  EXPECT_EQ(reply["body"]["kind"], "kelto-mac");
  EXPECT_EQ(count(log(), "[bridge] connected to " + fake_.base(false) + " as " + kClient + "\n"), 1U) << log();
  EXPECT_NE(log().find("[control] GET /health [c1]"), std::string::npos) << log();
  EXPECT_EQ(states_, std::vector<bool>{true});
  EXPECT_EQ(bridge_->lastStatus, 200);
  bridge_->stop();
  EXPECT_EQ(states_, (std::vector<bool>{true, false}));
  EXPECT_NE(log().find("[bridge] not connected: stopped\n"), std::string::npos);
}

TEST_F(BridgeTest, AJobRunsOnlyOnceTheAgentLetsItRun) {
  struct Case {
    FakeAgent::Answer ack;
    bool runs;
    std::string line;
  };
  const std::string job1 = "[bridge] GET /health: ";
  // Neither an unexpected answer nor a server error lets a job run, but a 404 does: an agent
  // without the acknowledgement route still gets its jobs run and answered.
  for (const auto& c : std::vector<Case>{
           {{200, {}, R"({"ok":false})"}, false, job1 + "the agent withdrew job d1 before it ran"},
           {{200, {}, R"({"ok":"yes"})"}, false, job1 + "the agent withdrew job d1 before it ran"},
           {{500, {}, R"({"ok":true})"}, false, job1 + "could not acknowledge job d1 (HTTP 500) — not run"},
           {{404, {}, "no such route"}, true, ""},
       }) {
    // An agent of its own each case: a poll the last case's bridge sent just before it stopped
    // would take this case's jobs.
    FakeAgent agent{"127.0.0.1", FakeAgent::Serve::kPlain};
    agent.setRoute(kAck, c.ack);
    agent.setRoute(kReply, FakeAgent::Answer{200, {}, R"({"ok":true})"});
    agent.setRoute(kPoll, std::vector<FakeAgent::Answer>{job({{"id", "d1"}, {"path", "/health"}}),
                                                         job({{"id", "d2"}, {"path", "/sessions"}}),
                                                         {204, {}, "", 300ms}});
    auto served = [&](const std::string& path) {
      size_t n = 0;
      for (auto& r : agent.requests()) n += r.path == path ? 1 : 0;
      return n;
    };
    // The log is kept from case to case and the first two expect the same line, so the second has
    // to see it twice.
    size_t lines = c.line.empty() ? 0 : count(log(), c.line);
    start(fast(), agent.base(false));
    ASSERT_TRUE(testing::pumpMainLoop([&] { return served(kAck) >= 2; }, 20s));
    if (c.runs) {
      ASSERT_TRUE(testing::pumpMainLoop([&] { return served(kReply) >= 2; }, 20s));
    } else {
      ASSERT_TRUE(waitLog(c.line, lines + 1));
      // The line tells that d1 was dropped; the extra 300 ms lets a wrongly sent reply arrive
      // before zero is checked.
      settle(300ms);
      EXPECT_EQ(served(kReply), 0U) << c.line;
    }
    // The agent dies with this iteration, so the bridge must stop polling it first.
    bridge_->stop();
  }
}

TEST_F(BridgeTest, RepliesAreRetriedOnlyWhenTheAgentMayStillTakeThem) {
  struct Case {
    std::vector<FakeAgent::Answer> replies;
    size_t posts;
    std::vector<std::string> lines;
  };
  const FakeAgent::Answer bad{502, {}, "bad gateway"};
  // 502 and 429 are passing troubles and are tried again; 400 is final at once, and a 200 with ok
  // false means the agent took the post but no longer wants it. Four 502s use up the first post
  // and the three retries, so the last line says lost, not retrying.
  for (const auto& c : std::vector<Case>{
           {{bad, bad, bad, bad},
            4,
            {"[bridge] reply to job d1 failed (HTTP 502), attempt 1 — retrying",
             "[bridge] reply to job d1 failed (HTTP 502), attempt 2 — retrying",
             "[bridge] reply to job d1 failed (HTTP 502), attempt 3 — retrying",
             "[bridge] reply to job d1 lost (HTTP 502) — the agent will time out on it"}},
           {{{400, {}, R"({"error":"invalid browser reply"})"}},
            1,
            {"[bridge] reply to job d1 lost (HTTP 400) — the agent will time out on it"}},
           {{{429, {}, ""}, {200, {}, R"({"ok":true})"}},
            2,
            {"[bridge] reply to job d1 failed (HTTP 429), attempt 1 — retrying"}},
           {{{200, {}, R"({"ok":false})"}},
            1,
            {"[bridge] reply to job d1 came too late — the agent had given up on it"}},
       }) {
    // A fresh log makes the line count below belong to this case alone; the agent's list of
    // requests keeps growing, so before marks where the case starts.
    std::filesystem::remove(logURL());
    size_t before = logged(kReply).size();
    fake_.setRoute(kReply, c.replies);
    polls({job({{"id", "d1"}, {"path", "/health"}})});
    start();
    ASSERT_TRUE(waitFor(kReply, before + c.posts));
    ASSERT_TRUE(waitLog(c.lines.back()));
    // Longer than the longest step, 400 ms, so one post too many would be seen.
    settle(700ms);
    auto posted = logged(kReply);
    EXPECT_EQ(posted.size(), before + c.posts);
    std::string text = log();
    size_t at = 0;
    for (const auto& line : c.lines) {
      // Searching on from the last hit checks the order too; after a miss at is npos and the later
      // lines fail with it.
      at = text.find(line + "\n", at);
      EXPECT_NE(at, std::string::npos) << line << "\n" << text;
    }
    EXPECT_EQ(count(text, "[bridge] reply to job d1"), c.lines.size()) << text;
    // 1, 2 and 4 times the step apart (here 100 ms), never sooner.
    for (size_t i = before + 1; i < posted.size(); ++i) {
      EXPECT_GE(posted[i].at - posted[i - 1].at, fast().replyRetries[i - before - 1]) << i;
    }
    bridge_->stop();
  }
}

TEST_F(BridgeTest, PollProblemsAreLoggedWhenTheyChange) {
  polls({{401, {}, R"({"error":"unauthorized"})"},
         {500, {}, "boom"},
         {500, {}, "boom"},
         {204, {}, ""},
         {500, {}, "boom"}});
  start();
  // Five scripted answers and two held polls: by the seventh request the last 500 has been handled
  // and its log line written.
  ASSERT_TRUE(waitFor(kPoll, 7));
  auto posted = logged(kPoll);
  EXPECT_GE(posted[1].at - posted[0].at, fast().afterUnauthorized);
  std::string text = log();
  EXPECT_EQ(count(text, "[bridge] not connected: the agent answered 401 — sign in again\n"), 1U) << text;
  // The second 500 repeats the first and is silent; the 204 after it clears that memory, so the
  // last 500 is logged again.
  EXPECT_EQ(count(text, "[bridge] poll answered HTTP 500\n"), 2U) << text;
  // Each poll counts as connected while it is under way, so every 500 ends a connection.
  EXPECT_EQ(count(text, "[bridge] not connected: HTTP 500\n"), 3U) << text;
  EXPECT_TRUE(bridge_->connected());
}

TEST_F(BridgeTest, JobsItWillNotRunAreAcknowledgedAndRefused) {
  // The first two answers are not JSON objects, so they are neither acknowledged nor answered.
  polls({{200, {}, "<html>not a job</html>"},
         {200, {}, "[1,2]"},
         job({{"method", "GET"}, {"path", "/health"}}),
         job({{"id", "p1"}, {"method", "PUT"}, {"path", "/health"}}),
         job({{"id", "p2"}, {"path", "health"}}),
         job({{"id", "p3"}, {"path", "/health"}, {"headers", "x"}}),
         job({{"id", "p4"}, {"method", "POST"}, {"path", "/session"}, {"body", {{"pad", std::string(10 << 20, 'p')}}}}),
         job({{"id", "k1"}, {"method", "DELETE"}, {"path", "/session/klt1"}})});
  // The 10 MiB job is read and written out as JSON several times on the main loop: 7 s of an
  // idle core in the unoptimised sanitizer build, some 40 s of a quarter of one, through which the
  // next poll's answer waits and must not run out of time.
  auto t = fast();
  t.pollTimeout = 120s;
  start(t);
  ASSERT_TRUE(waitFor(kReply, 5, 120s)) << logged(kReply).size() << " replies\n" << log();
  settle(500ms);
  std::set<std::string> acks;  // jobs are acknowledged side by side, in any order
  for (const auto& a : logged(kAck)) acks.insert(a.body);
  // The job without an id is acknowledged with an empty one but gets no reply, since a reply names
  // its job by id.
  EXPECT_EQ(acks, (std::set<std::string>{R"({"id":""})", R"({"id":"p1"})", R"({"id":"p2"})", R"({"id":"p3"})",
                                         R"({"id":"p4"})", R"({"id":"k1"})"}));
  std::map<std::string, std::pair<int, std::string>> replies;
  for (const auto& r : logged(kReply)) {
    auto j = json::parse(r.body);
    replies[j["id"]] = {j["status"], j["body"].value("error", "")};
  }
  EXPECT_EQ(replies.size(), 5U) << "no reply for a job without id";
  EXPECT_EQ(replies["p1"], std::pair(400, std::string("the browser does not serve PUT")));
  EXPECT_EQ(replies["p2"], std::pair(400, std::string("the path must begin with a single /")));
  EXPECT_EQ(replies["p3"], std::pair(400, std::string("the headers are not an object")));
  EXPECT_EQ(replies["p4"], std::pair(400, std::string("the body is larger than 8 MiB")));
  EXPECT_EQ(replies["k1"].first, 404);  // a real command: the control server answers it
  EXPECT_NE(log().find("[bridge] PUT /health: refused job p1 (the browser does not serve PUT)\n"), std::string::npos)
      << log();
}

TEST_F(BridgeTest, AWindowClosedBeforeTheJobRanAnswers503) {
  // The 500 ms hold opens a gap in which the agent has the acknowledgement but the bridge has no
  // verdict yet; stop has to fall in it.
  fake_.setRoute(kAck, FakeAgent::Answer{200, {}, R"({"ok":true})", 500ms});
  polls({job({{"id", "d1"}, {"path", "/health"}})});
  start();
  ASSERT_TRUE(testing::pumpMainLoop([&] { return !fake_.requests().empty() && !logged(kAck).empty(); }, 20s));
  bridge_->stop();
  // A stopped bridge still answers the job it had taken, as long as the loop is pumped, so the
  // agent is not left to time out.
  ASSERT_TRUE(waitFor(kReply, 1));
  auto reply = json::parse(logged(kReply).front().body);
  EXPECT_EQ(reply, json({{"id", "d1"}, {"status", 503}, {"body", {{"error", "Agent window closed"}}}}));
}

// Lists the process's descriptors through /proc, which needs Linux. The listing holds one itself,
// the same on each call, so differences are unaffected.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(BridgeTest, TheWatchdogRestartsAPollHeldForEver) {
  fake_.setRoute(kPoll, FakeAgent::Answer{204, {}, "", 60s});
  auto t = fast();
  // The poll would be answered after 60 s and time out after 30 s, so at 1 s only the watchdog can
  // end it.
  t.stallLimit = 1s;
  t.pollTimeout = 30s;
  start(t);
  const std::string restarted = "[bridge] no poll completed for 1 s — restarting the loop\n";
  ASSERT_TRUE(waitLog(restarted, 1));
  // Counted after the first restart, with three more to come: one leaked socket each would add 3,
  // above the 2 allowed for chance.
  size_t fds = openDescriptors();
  ASSERT_TRUE(waitLog(restarted, 4, 30s)) << log();
  EXPECT_LE(openDescriptors(), fds + 2) << "a socket stayed with every restart";
  EXPECT_GE(logged(kPoll).size(), 4U);
  std::string text = log();
  EXPECT_EQ(count(text, "[bridge] not connected: stalled\n"), count(text, restarted)) << text;
}

TEST_F(BridgeTest, APlainHTTPAgentOnAnotherComputerIsNeverPolled) {
  // The address comes from a block reserved for documentation, so no real computer is meant.
  start(fast(), "http://192.0.2.10:8080");
  bridge_->restartLoop();
  settle(400ms);
  EXPECT_FALSE(bridge_->connected());
  EXPECT_EQ(count(log(), "[bridge] not connected: http://192.0.2.10:8080 is plain http on another computer; use "
                         "https to let it drive this browser\n"),
            1U)
      << log();
  // A bridge that was never up reports nothing, not even a false.
  EXPECT_TRUE(states_.empty());
}

// The delivery path against this build's agent: signed in, polled, a command handed over,
// acknowledged, run and answered.
class BridgeRealAgentTest : public testing::LocalAgentTest {};

TEST_F(BridgeRealAgentTest, DeliversAnAgentsCommandAndItsAnswer) {
  int port = installRealAgent();
  auto config = readConfigFile();
  config["manager_token"] = "T";
  writeConfig(config);
  // Shared by both sides: login puts the session cookie in here and the bridge reads it for its
  // polls.
  auto cookies = std::make_shared<MemoryCookies>();
  auto agent = make("", fast(), cookies);
  agent->start();
  ASSERT_TRUE(pump([&] { return agent->state().kind == LocalAgent::State::Kind::kRunning; }, 40s)) << agentOutput();
  // Empty means no answer yet, so a refused login is told apart from a slow one.
  std::optional<bool> signedIn;
  agent->login([&](bool ok) { signedIn = ok; });
  ASSERT_TRUE(pump([&] { return signedIn.has_value(); }, 15s));
  ASSERT_TRUE(*signedIn);

  ControlServer server(0, nullptr);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  BrowserBridge::Options o;
  o.server = &server;
  o.agentBase = base;
  o.cookies = cookies;
  o.clientID = "mac-real-0123abcd";
  o.remoteAgent = [] { return false; };
  auto bridge = BrowserBridge::create(std::move(o));
  bridge->start();
  ASSERT_TRUE(pump([&] { return agentOutput().find("[browser-bridge] app connected: \"mac-real-0123abcd\" from "
                                                   "\"127.0.0.1\" (ack=true)") != std::string::npos;
                   }, 20s))
      << agentOutput();

  // A command of the agent's own browser routes, which goes through the bridge while an app polls.
  std::optional<kelto::Result<kelto::http::WholeResponse>> answer;
  // fetch blocks until the command is answered, and the answer needs the main loop to run the
  // bridge, so the request has its own thread; made on this one it would wait until its timeout.
  std::thread caller([&] {
    kelto::http::ClientRequest req;
    req.method = "POST";
    req.url = base + "/browser-resume";
    req.headers.set("Authorization", "Bearer T");
    req.headers.set("Content-Type", "application/json");
    req.body = R"({"session_id":"klt1"})";
    req.options.timeout = 60s;
    auto got = kelto::http::fetch(kelto::Context::background(), std::move(req), 1 << 20);
    // Setting answer on the main loop keeps it to one thread, so pump can read it without a lock.
    runOnMainLoop([&answer, got = std::move(got)]() mutable { answer = std::move(got); });
  });
  bool done = pump([&] { return answer.has_value(); }, 60s);
  // Joined before the assertion: ASSERT_TRUE returns on failure, and destroying a thread still
  // joinable ends the process.
  caller.join();
  ASSERT_TRUE(done);
  ASSERT_TRUE(*answer) << answer->error().text();
  EXPECT_NE((*answer)->body.find("no such session klt1"), std::string::npos) << (*answer)->body;
  std::string out = agentOutput();
  // The agent numbers its jobs, so the patterns accept any number after b; the three lines follow
  // a job from handover to answer.
  EXPECT_TRUE(RE2::PartialMatch(out, R"(\[browser-bridge\] b\d+ POST "/session/klt1/resume" → "mac-real-0123abcd")"))
      << out;
  EXPECT_TRUE(RE2::PartialMatch(out, R"(\[browser-bridge\] b\d+ acknowledged by "mac-real-0123abcd")")) << out;
  EXPECT_TRUE(RE2::PartialMatch(out, R"(\[browser-bridge\] b\d+ ← 404 from "mac-real-0123abcd")")) << out;
  EXPECT_NE(appLog().find("[control] POST /session/klt1/resume  → 404"), std::string::npos) << appLog();
  bridge->stop();
  agent->stop();
}

}  // namespace
}  // namespace keltomac
