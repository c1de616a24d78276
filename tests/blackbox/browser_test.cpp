// The model drives the user's browser through the running agent: the desktop app's bridge with a
// fake app polling the web UI API (jobs, acknowledgements, replies, re-deliveries, bindings per
// computer), the browser service over HTTP, the per-turn budget and loop stop, the user's own
// actions in a tab, and the agent API's browser routes.
#include <algorithm>
#include <filesystem>
#include <future>
#include <set>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/bridge_poller.hpp"
#include "fakes/browser_dialect.hpp"
#include "support/eventually.hpp"
#include "tool_agent.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

constexpr const char* kPollPath = "/ui/api/browser-bridge/poll";

// The answer that arrived on a raw connection within the time: the status line, then the body.
std::string answerOn(int fd, std::chrono::milliseconds within) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + within;
  size_t want = std::string::npos;
  while (got.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (const size_t end = got.find("\r\n\r\n"); end != std::string::npos && want == std::string::npos) {
      const std::string head = toLowerASCII(got.substr(0, end));
      const size_t cl = head.find("content-length: ");
      want = end + 4 + (cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16)));
    }
  }
  const size_t end = got.find("\r\n\r\n");
  if (end == std::string::npos) return got;
  return got.substr(0, got.find("\r\n")) + "\n" + got.substr(end + 4);
}

class BrowserAgentTest : public ToolAgentTest {
 protected:
  void SetUp() override {
    auto made = browser::startFakeBrowser(serviceKind());
    ASSERT_TRUE(made) << made.error().text();
    service = std::move(made->server);
    browser = std::move(made->browser);
    ToolAgentTest::SetUp();
  }
  // The web UI on for the bridge, the fake service as the browser service, and a budget of 3,
  // which the agent raises to its floor of 5 calls a turn.
  Json baseConfig() const override {
    Json cfg = ToolAgentTest::baseConfig();
    cfg["webui_enabled"] = true;
    cfg["webui_user"] = "u";
    cfg["webui_password"] = "pw-correct-1";
    cfg["workspace_dir"] = dir.file("ws");
    cfg["browser_service_url"] = service->baseURL() + "/";
    cfg["browser_turn_budget"] = 3;
    if (managed_) cfg["manager_host"] = "127.0.0.1:" + std::to_string(fake->port());
    return cfg;
  }
  bool standalone() const override { return !managed_; }
  // What the browser service says it is at /health.
  virtual std::string serviceKind() const { return "kelto-mac"; }

  std::string agentURL() const { return url(""); }
  const std::string& signedIn() {
    if (cookie_.empty()) cookie_ = bridge::webUISignIn(agentURL(), "u", "pw-correct-1");
    EXPECT_FALSE(cookie_.empty()) << "web UI sign-in refused";
    return cookie_;
  }

  // A fake desktop app on the bridge; waits for the agent to announce it when it is the first.
  void connect(bridge::PollerOptions o = {}, bool first = true) {
    o.agentURL = agentURL();
    o.cookie = signedIn();
    o.serviceURL = service->baseURL();
    const std::string announced = "[browser-bridge] app connected: \"" + o.client.substr(0, 64) + "\"";
    poller = std::make_unique<bridge::FakeBridgePoller>(std::move(o));
    if (first) {
      ASSERT_TRUE(agent->waitForLog(announced, 15s)) << agent->log();
    }
  }

  // One turn of conversation s1 making the browser calls; each result as "status text".
  std::vector<std::string> browse(const std::vector<Json>& calls) {
    std::vector<std::pair<std::string, Json>> named;
    for (const Json& c : calls) named.emplace_back("browser", c);
    std::vector<std::string> out;
    for (const std::string& r : toolTurn("s1", named)) out.push_back(r.substr(0, r.find(' ')) + " " + toolText(r));
    EXPECT_EQ(out.size(), calls.size());
    out.resize(calls.size());
    return out;
  }

  // A request of the signed-in page to a bridge route, with extra headers.
  http::WholeResponse bridgeRequest(const std::string& method, const std::string& path, const std::string& body,
                                    std::vector<std::pair<std::string, std::string>> headers = {},
                                    bool withCookie = true) {
    http::ClientRequest req;
    req.method = method;
    req.url = url(path);
    if (withCookie) req.headers.add("Cookie", "zkui=" + signedIn());
    for (const auto& [k, v] : headers) req.headers.add(k, v);
    req.body = body;
    return send(std::move(req));
  }

  // A poll on a connection of its own, left open.
  int openPoll(const std::string& client) {
    const int fd = connectLoopback(port);
    EXPECT_GE(fd, 0);
    const std::string head = std::string("GET ") + kPollPath + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nCookie: zkui=" + signedIn() + "\r\nX-Kelto-Bridge-Client: " + client +
                             "\r\nX-Kelto-Bridge-Ack: 1\r\n\r\n";
    EXPECT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    return fd;
  }

  std::string bindings() {
    return sql("SELECT key||'='||value FROM settings WHERE key LIKE 'browser_bridge_%' ORDER BY key");
  }

  // The system prompt of the latest model request, as text.
  std::string lastSystemPrompt() {
    const auto sent = modelRequests();
    if (sent.empty()) return {};
    const Json system = sent.back().json()["system"];
    if (system.is_string()) return system.get<std::string>();
    std::string out;
    for (const Json& b : system) out += b.value("text", "");
    return out;
  }

  std::unique_ptr<FakeModelServer> service;
  std::unique_ptr<browser::FakeBrowser> browser;
  std::unique_ptr<bridge::FakeBridgePoller> poller;  // declared after the agent: it stops first
  bool managed_ = false;

 private:
  std::string cookie_;
};

TEST_F(BrowserAgentTest, IdlePollIsHeld25SecondsAndThe129thIsRefused) {
  std::vector<int> polls;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 128; ++i) polls.push_back(openPoll("mac-1"));
  ASSERT_TRUE(agent->waitForLog(R"([browser-bridge] app connected: "mac-1" from "127.0.0.1" (ack=true))", 15s))
      << agent->log();

  // One more poll is refused once all 128 are held; the agent reads the heads on threads of its
  // own, so extra polls are sent until one of them is the one too many.
  std::string refused;
  std::vector<int> extra;
  for (int i = 0; i < 10 && refused.empty(); ++i) {
    extra.push_back(openPoll("mac-1"));
    refused = answerOn(extra.back(), 1s);
  }
  EXPECT_EQ(trimSpace(refused), "HTTP/1.1 503 Service Unavailable\n{\"error\":\"too many browser polls\"}");
  EXPECT_EQ(answerOn(polls.front(), 100ms), "") << "the first 128 stay open";

  // Nothing is pending: each held poll ends with 204 after 25 seconds.
  const std::string idle = answerOn(polls.front(), 35s);
  const auto held = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(idle, StartsWith("HTTP/1.1 204"));
  EXPECT_GE(held, 24s);
  // Heads are read in no fixed order under load, so a later poll can take an earlier one's place
  // and the earlier one is refused; either way 128 are held and end with 204.
  int ended = 1;
  for (size_t i = 1; i < polls.size(); ++i) ended += answerOn(polls[i], 10s).starts_with("HTTP/1.1 204");
  for (size_t i = 0; i + 1 < extra.size(); ++i) ended += answerOn(extra[i], 10s).starts_with("HTTP/1.1 204");
  EXPECT_EQ(ended, 128);
  for (int fd : polls) ::close(fd);
  for (int fd : extra) ::close(fd);
}

TEST_F(BrowserAgentTest, TurnDrivesTheDesktopBrowserThroughTheBridgeAndStaysOnItsComputer) {
  ASSERT_NO_FATAL_FAILURE(connect({.foreignReply = true}));

  auto r = browse({{{"action", "navigate"}, {"url", "http://example.test/"}}});
  EXPECT_THAT(r[0], StartsWith("succeeded Done: http://example.test/ is now open and visible in the user's browser "
                               "(tab session_id=t1, title \"Ex\")."));
  // The desktop flavour of the tool is what the model was offered.
  const Json tools = modelRequests().front().json()["tools"];
  auto offered = std::find_if(tools.begin(), tools.end(), [](const Json& t) { return t.value("name", "") == "browser"; });
  ASSERT_NE(offered, tools.end()) << tools.dump();
  EXPECT_THAT(offered->value("description", ""), StartsWith("Drive the user's own browser window"));

  ASSERT_EQ(poller->jobs().size(), 1u);
  Json job = poller->jobs()[0];
  const std::string id = job["id"];
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  job.erase("id");
  EXPECT_EQ(job, Json({{"method", "POST"},
                       {"path", "/session"},
                       {"body", {{"url", "http://example.test/"}}},
                       {"headers", {{"X-Kelto-Conversation", "s1"}}}}));
  std::vector<std::string> answers;
  for (const auto& p : poller->posted()) answers.push_back(p.route + " " + std::to_string(p.status) + " " + p.answer.dump());
  EXPECT_EQ(answers, (std::vector<std::string>{R"(ack 200 {"ok":true})", R"(foreign reply 200 {"ok":false})",
                                               R"(reply 200 {"ok":true})"}));
  EXPECT_EQ(bindings(), "browser_bridge_owner:s1=mac-1\nbrowser_bridge_tab:t1=mac-1\n");

  // Meanwhile the user follows a link in that tab; the next turn's prompt lists the tab with it,
  // and the result of the next command on the tab says so too.
  browser->userActs("t1", {{"kind", "link"}, {"url", "http://example.test/b"}, {"at", "2026-01-01T10:05:00+02:00"}});
  r = browse({{{"action", "read"}}});
  EXPECT_THAT(r[0], StartsWith("succeeded (no session_id given — used this conversation's tab t1) session_id=t1 "
                               "http://example.test/ — \"Ex\""));
  EXPECT_THAT(r[0], HasSubstr("\n\nNOTE — the user acted in this tab themself since your previous call: clicked a "
                              "link to http://example.test/b at 08:05 UTC."));
  const std::string prompt = lastSystemPrompt();
  EXPECT_THAT(prompt, HasSubstr("## The user's browser — your tabs right now\n- tab t1: http://example.test/ — \"Ex\". "
                                "Since your last call the user clicked a link to http://example.test/b at 08:05 UTC."));

  // That computer goes away and another one polls: the conversation's commands wait for their
  // own computer and fail naming it, never reaching the other app or the HTTP service.
  poller.reset();
  const size_t served = service->requests().size();
  ASSERT_NO_FATAL_FAILURE(connect({.client = "mac-2"}, false));
  r = browse({{{"action", "read"}, {"session_id", "t1"}}});
  EXPECT_THAT(r[0], StartsWith("failed /read: browser computer \"mac-1\" is disconnected or busy; reconnect that "
                               "computer. The command was not sent to another computer"));
  EXPECT_TRUE(poller->jobs().empty());
  EXPECT_EQ(service->requests().size(), served);
}

// A browser service of another kind: the generic tool until a desktop app polls.
class OtherBrowserAgentTest : public BrowserAgentTest {
 protected:
  std::string serviceKind() const override { return "other-browser"; }
};

TEST_F(OtherBrowserAgentTest, AppConnectingMidTurnBringsItsToolIntoTheNextRound) {
  ScriptedResponse slow = calls({{"c1", "browser", R"({"action":"navigate","url":"http://example.test/"})"}});
  slow.headDelay = 2s;
  script({slow, answer("opened")});
  auto turn = std::async(std::launch::async, [this] { return chat("open it", "s1"); });
  ASSERT_TRUE(eventually([&] { return modelRequests().size() == 1; }, 10s));
  ASSERT_NO_FATAL_FAILURE(connect());
  const auto events = frames(turn.get());

  const auto sent = modelRequests();
  ASSERT_EQ(sent.size(), 2u);
  auto description = [](const RecordedRequest& r) {
    const Json body = r.json();
    for (const Json& t : body["tools"]) {
      if (t.value("name", "") == "browser") return t.value("description", "");
    }
    return std::string();
  };
  EXPECT_THAT(description(sent[0]), StartsWith("Drive a web browser:"));  // the generic tool
  EXPECT_THAT(description(sent[1]), StartsWith("Drive the user's own browser window"));
  // The call itself already went to the app as the desktop tool.
  EXPECT_THAT(toolResult("c1"), HasSubstr("Done: http://example.test/ is now open and visible"));
  ASSERT_EQ(poller->jobs().size(), 1u);
  EXPECT_EQ(poller->jobs()[0]["path"], "/session");
}

TEST_F(BrowserAgentTest, AppThatNeverAcknowledgesGetsTheJobFourTimes) {
  // It announces acknowledgements but never sends one, replies anyway, and answers each new
  // delivery with the previous one's id as well.
  ASSERT_NO_FATAL_FAILURE(connect({.acks = false, .staleReply = true}));
  auto r = browse({{{"action", "read"}, {"session_id", "x/../../task"}},
                   {{"action", "navigate"}, {"url", "http://example.test/"}}});
  EXPECT_EQ(r[0], "failed invalid session_id: tab ids are 1-128 letters, digits, '.', '_' or '-'");
  EXPECT_THAT(r[1], StartsWith("failed /session: browser bridge: no browser app acknowledged the request (4 attempts)"));

  const auto jobs = poller->jobs();
  ASSERT_EQ(jobs.size(), 4u);
  std::set<std::string> ids;
  for (const Json& j : jobs) {
    EXPECT_EQ(j["path"], "/session") << "the refused tab id never reaches the app";
    ids.insert(j["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 4u) << "a new delivery id each time";
  for (const auto& p : poller->posted()) EXPECT_EQ(p.answer, Json({{"ok", false}})) << p.route;
  EXPECT_THAT(agent->log(), HasSubstr(R"([browser-bridge] rejected stale or mismatched reply from "mac-1")"));
  EXPECT_THAT(agent->log(), HasSubstr("but is the only app polling — asking it anyway"));
}

TEST_F(BrowserAgentTest, BudgetIsPerTurnAndIdenticalCallsStop) {
  ASSERT_NO_FATAL_FAILURE(connect());
  const Json read = {{"action", "read"}, {"session_id", "t1"}};
  auto r = browse({{{"action", "navigate"}, {"url", "http://example.test/"}},
                   read,
                   {{"action", "text"}, {"session_id", "t1"}},
                   {{"action", "tabs"}},
                   {{"action", "show"}, {"session_id", "t1"}},
                   read});
  for (size_t i = 0; i < 5; ++i) EXPECT_THAT(r[i], StartsWith("succeeded ")) << i;
  EXPECT_THAT(r[5], StartsWith("failed browser budget for this turn is exhausted (5 calls — Settings → Engine raises "
                               "it). Stop using the browser"));

  r = browse({read, read, read});
  EXPECT_THAT(r[0], StartsWith("succeeded session_id=t1 "));
  EXPECT_THAT(r[1], StartsWith("succeeded session_id=t1 "));
  EXPECT_THAT(r[2], StartsWith("failed STOP: this is the third identical browser call in a row."));
  // Five commands, then the listing of the next turn's prompt and two reads: the refused calls
  // sent nothing.
  EXPECT_EQ(poller->jobs().size(), 8u);
}

TEST_F(BrowserAgentTest, WithoutAnAppTheDesktopServiceIsReachedByHTTP) {
  browser->setScreenshot("image/jpeg", "/9j/4AAQ");  // FF D8 FF E0 00 10
  auto r = browse({{{"action", "navigate"}, {"url", "http://example.test/"}},
                   {{"action", "screenshot"}, {"session_id", "t1"}}});
  EXPECT_THAT(r[0], StartsWith("succeeded Done: http://example.test/ is now open"));

  const auto sent = service->requests();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0].method + " " + sent[0].path, "GET /health");
  EXPECT_EQ(sent[1].method + " " + sent[1].path, "POST /session");
  EXPECT_EQ(sent[1].header("X-Kelto-Conversation"), "s1");
  EXPECT_EQ(sent[2].path + "?" + sent[2].rawQuery, "/session/t1/screenshot?width=1280&format=jpeg");

  std::vector<fs::path> shots;
  for (const auto& e : fs::directory_iterator(dir.file("ws/screenshots"))) shots.push_back(e.path());
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_THAT(shots[0].filename().string(), ::testing::MatchesRegex("ss-t1-[0-9]+\\.jpg"));
  EXPECT_EQ(readFile(shots[0].string()).value_or(""), std::string("\xFF\xD8\xFF\xE0\x00\x10", 6));
  EXPECT_THAT(r[1], StartsWith("succeeded Screenshot of http://example.test/ (\"Ex\", 1280×800, 6 bytes) saved to " +
                               fs::canonical(shots[0]).string()));
}

TEST_F(BrowserAgentTest, ReplyNarratingABrowserActionThatNeverRanIsSteeredOnce) {
  // The answer checks on: a new conversation starts with them off.
  sql("INSERT INTO session_meta(session_key,verification) VALUES('s1','')");
  script({answer("The page now shows your cart."), answer("The page now shows your cart, as I said.")});
  const auto events = frames(chat("open my cart", "s1"));
  const auto sent = modelRequests();
  ASSERT_EQ(sent.size(), 2u) << "one steer, then the answer stands";
  EXPECT_THAT(sent[1].json()["messages"].back().dump(),
              HasSubstr("You did not call the browser tool in this turn, so nothing you described happened in the "
                        "browser. Do it now"));
  bool told = false;
  for (const Json& e : ofType(events, "thinking")) {
    told = told || e.value("content", "") ==
                       "[browser] the reply described a browser action that never ran — asking the model to do it";
  }
  EXPECT_TRUE(told);
  EXPECT_THAT(lastDone(events), HasSubstr("as I said."));
  EXPECT_THAT(agent->log(),
              HasSubstr("[browser-gate] s1: reply narrated a browser action without calling the tool — steering"));
}

TEST_F(BrowserAgentTest, BrowserRoutesAnswerAndHelpReachesOnlyAManager) {
  const std::string t1 = R"({"session_id":"t1","reason":"stuck","url":"http://example.test/"})";
  auto mode = post(R"({"session_id":"t1","mode":"fly"})", "POST", "/browser-mode");
  EXPECT_EQ(mode.status, 400);
  EXPECT_EQ(trimSpace(mode.body), R"({"error":"mode must be watch|assist|takeover"})");

  http::ClientRequest anonymous;
  anonymous.method = "POST";
  anonymous.url = url("/browser-help");
  anonymous.body = t1;
  EXPECT_EQ(send(std::move(anonymous)).status, 401);

  auto help = post(t1, "POST", "/browser-help");
  EXPECT_EQ(help.status, 200);
  EXPECT_EQ(trimSpace(help.body), R"({"status":"noop","reason":"manager not configured"})");

  // Managed, with a manager host written without a scheme: loopback, so plain HTTP. The
  // manager's refusal is passed on.
  fake->route("POST", "/api/agents/browser/help", {ScriptedResponse{.status = 500, .body = "boom"}});
  agent.reset();
  managed_ = true;
  writeTestFile(dir.file("config.json"), dumpJSON(baseConfig()));
  ASSERT_NO_FATAL_FAILURE(startAgent());
  help = post(t1, "POST", "/browser-help");
  EXPECT_EQ(help.status, 502);
  EXPECT_EQ(trimSpace(help.body), R"({"error":"manager answered 500","body":"boom"})");
  const auto forwarded = fake->requests("POST", "/api/agents/browser/help");
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].header("Authorization"), "Bearer T");
  EXPECT_EQ(forwarded[0].body, t1);
}

TEST_F(BrowserAgentTest, BridgeRoutesRefuseBadInput) {
  // A client id of 10 KB is cut to 64 bytes.
  ASSERT_NO_FATAL_FAILURE(connect({.client = std::string(10240, 'x'), .ackHeader = false}));
  EXPECT_THAT(agent->log(), HasSubstr("app connected: \"" + std::string(64, 'x') + "\" from \"127.0.0.1\" (ack=false)"));
  poller.reset();

  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"},
                                                                 {"Origin", origin}};
  auto cross = json;
  cross[1].second = "http://evil.example";
  const std::string longID = std::string(129, 'i');
  struct Case {
    std::string name, method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string answer;
    bool cookie = true;
  };
  const Case cases[] = {
      {"no sign-in", "GET", kPollPath, "", {}, 401, "", false},
      {"poll by POST", "POST", kPollPath, "{}", json, 405, R"({"error":"GET required"})"},
      {"cross-site poll", "GET", kPollPath, "", {{"Sec-Fetch-Site", "cross-site"}}, 403,
       R"({"error":"same-origin request required"})"},
      {"ack by GET", "GET", "/ui/api/browser-bridge/ack", "", {}, 405, ""},
      {"cross-site ack", "POST", "/ui/api/browser-bridge/ack", R"({"id":"a"})", cross, 403, ""},
      {"ack not JSON", "POST", "/ui/api/browser-bridge/ack", "id=a", json, 400,
       R"({"error":"invalid browser acknowledgement"})"},
      {"ack id too long", "POST", "/ui/api/browser-bridge/ack", R"({"id":")" + longID + R"("})", json, 400,
       R"({"error":"invalid browser acknowledgement"})"},
      {"ack over 4096 bytes", "POST", "/ui/api/browser-bridge/ack", R"({"id":"a","pad":")" + std::string(4096, 'p') + R"("})",
       json, 400, R"({"error":"invalid browser acknowledgement"})"},
      {"ack of an unknown id", "POST", "/ui/api/browser-bridge/ack", R"({"id":"a"})", json, 200, R"({"ok":false})"},
      {"reply status 600", "POST", "/ui/api/browser-bridge/reply", R"({"id":"a","status":600,"body":{}})", json, 400,
       R"({"error":"invalid browser reply"})"},
      {"reply not JSON", "POST", "/ui/api/browser-bridge/reply", "[", json, 400, R"({"error":"invalid browser reply"})"},
      {"reply id too long", "POST", "/ui/api/browser-bridge/reply", R"({"id":")" + longID + R"(","status":200})", json,
       400, R"({"error":"invalid browser reply"})"},
      {"reply over 16 MiB", "POST", "/ui/api/browser-bridge/reply",
       R"({"id":"a","status":200,"body":")" + std::string(16u << 20, 'b') + R"("})", json, 400,
       R"({"error":"invalid browser reply"})"},
      {"reply to an unknown id", "POST", "/ui/api/browser-bridge/reply", R"({"id":"a","status":0,"body":null})", json,
       200, R"({"ok":false})"},
  };
  for (const Case& c : cases) {
    auto got = bridgeRequest(c.method, c.path, c.body, c.headers, c.cookie);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(trimSpace(got.body), c.answer) << c.name;
    }
  }
}

}  // namespace
}  // namespace kelto::testing
