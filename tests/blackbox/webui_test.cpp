// The web UI on the real agent: the page and its caching, sign-in with its limiter and cookie,
// sessions across a restart, sign-out, the start record, the live-turn stream, and state changes
// forged by other origins.
#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "chat_agent.hpp"
#include "support/eventually.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kRightLogin = R"({"user":"u","password":"pw-correct-1"})";
constexpr const char* kWrongLogin = R"({"user":"u","password":"wrong"})";

class WebUITest : public ChatAgentTest {
 protected:
  Json baseConfig() const override {
    return {{"webui_enabled", true}, {"webui_user", "u"}, {"webui_password", "pw-correct-1"}};
  }

  http::WholeResponse get(const std::string& path, const std::string& cookie = "") {
    http::ClientRequest req;
    req.method = "GET";
    req.url = url(path);
    if (!cookie.empty()) req.headers.add("Cookie", "zkui=" + cookie);
    req.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(req), 8 << 20);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : http::WholeResponse{};
  }

  http::WholeResponse login(const std::string& body) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = url("/ui/api/login");
    req.headers.add("Content-Type", "application/json");
    req.body = body;
    req.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : http::WholeResponse{};
  }

  // The zkui value of a Set-Cookie answer.
  static std::string cookieOf(const http::WholeResponse& r) {
    const std::string set = r.headers.get("Set-Cookie");
    if (!set.starts_with("zkui=")) return {};
    return set.substr(5, set.find(';') - 5);
  }

  Json sessionsFile() { return Json::parse(readTestFile(dir.file("webui_sessions.json")), nullptr, false); }

  // One sign-in over a connection from the given loopback address; the answer's status, 0 when
  // there was none.
  int loginFrom(const std::string& from, const std::string& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    timeval limit{.tv_sec = 20, .tv_usec = 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    (void)::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in agentAddr{};
    agentAddr.sin_family = AF_INET;
    agentAddr.sin_port = htons(static_cast<uint16_t>(port));
    agentAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request =
        "POST /ui/api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string got;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&agentAddr), sizeof agentAddr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[1024];
      while (got.size() < 12) {
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    return got.starts_with("HTTP/1.1 ") && got.size() >= 12 ? std::stoi(got.substr(9, 3)) : 0;
  }
};

TEST_F(WebUITest, PageRoutesAndCaching) {
  EXPECT_TRUE(agent->waitForLog("[webui] routes enabled for user \"u\"", 5s));
  auto root = get("/");
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.headers.get("Location"), "/ui/");
  auto slashless = get("/ui");
  EXPECT_EQ(slashless.status, 301);
  EXPECT_EQ(slashless.headers.get("Location"), "/ui/");
  auto other = get("/other");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "404 page not found\n");

  const Json version = Json::parse(post("", "GET", "/version").body, nullptr, false);
  std::string text = version.value("version", "");
  const std::string sha = version.value("git_sha", "");
  if (!sha.empty() && sha != "unknown") text += "-" + sha;
  for (const char* path : {"/ui/", "/ui/index.html"}) {
    SCOPED_TRACE(path);
    auto page = get(path);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.headers.get("Cache-Control"), "no-store");
    EXPECT_NE(page.body.find("<title>Kelto · Agent Workspace</title>"), std::string::npos);
    EXPECT_EQ(page.body.find("__ZKV__"), std::string::npos);
    EXPECT_NE(page.body.find("?v=" + text + "\""), std::string::npos) << text;
  }
  EXPECT_EQ(get("/ui/app.js?v=1").headers.get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(get("/ui/app.js").headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(get("/ui/app.js?v=").headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(get("/ui/vendor/marked.js").status, 200);
  EXPECT_EQ(get("/ui/vendor/purify.min.js").status, 200);
  EXPECT_EQ(get("/ui/vendor/").status, 404);
  EXPECT_NE(get("/ui/%2e%2e/config.json").status, 200);  // cleaned and redirected, never served

  auto nope = get("/ui/api/nope");
  EXPECT_EQ(nope.status, 404);
  EXPECT_EQ(nope.body, "404 page not found\n");
  for (const char* path : {"/ui/api/me", "/ui/api/sessions"}) {
    auto r = get(path);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.body, "{\"error\":\"login required\"}\n") << path;
  }
}

TEST_F(WebUITest, SignInLimiterHoldsForSequentialAndHeldAttempts) {
  auto refused = get("/ui/api/login");
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.body, "{\"error\":\"method not allowed\"}\n");
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = login(kWrongLogin);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "{\"error\":\"wrong username or password\"}\n");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 600ms);
  }
  // Blocked now, before the body is judged and before any wait.
  const auto t0 = std::chrono::steady_clock::now();
  auto blocked = login(kRightLogin);
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.body, "{\"error\":\"too many attempts — try again in a minute\"}\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 600ms);
  EXPECT_EQ(agent->log().find("pw-correct-1"), std::string::npos);
}

TEST_F(WebUITest, HeldBodiesAreJudgedAtMostFiveTimes) {
  std::vector<int> fds;
  const std::string body = kWrongLogin;
  for (int i = 0; i < 10; ++i) {
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    const std::string head =
        "POST /ui/api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);  // every head has been read and its block check made
  for (int fd : fds)
    ASSERT_EQ(::send(fd, body.data(), body.size(), MSG_NOSIGNAL), static_cast<ssize_t>(body.size()));
  int judged = 0;
  for (int fd : fds) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    if (got.starts_with("HTTP/1.1 401")) ++judged;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 401") || got.starts_with("HTTP/1.1 429")) << got;
    ::close(fd);
  }
  EXPECT_LE(judged, 5);
}

TEST_F(WebUITest, GuessesFromManyAddressesStayWithinTheBudget) {
  // Twenty addresses, five guesses each, every guess under a name of its own: only the
  // process-wide budget can hold them.
  std::atomic<int> judged{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int a = 0; a < 20; ++a) {
    threads.emplace_back([&, a] {
      const std::string from = "127.0.0." + std::to_string(a + 2);
      for (int i = 0; i < 5; ++i) {
        const std::string body =
            R"({"user":"u)" + std::to_string(a) + "-" + std::to_string(i) + R"(","password":"wrong"})";
        const int status = loginFrom(from, body);
        ++(status == 401 ? judged : status == 429 ? refused : other);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(other, 0);
  EXPECT_LE(judged, 20);
  EXPECT_EQ(judged + refused, 100);
  EXPECT_TRUE(
      agent->waitForLog("[webui] 20 failed sign-ins within a minute: every sign-in waits a minute", 5s));
  // The right password waits out the minute too, even from an address that never guessed.
  EXPECT_EQ(loginFrom("127.0.0.60", kRightLogin), 429);
}

TEST_F(WebUITest, SessionsSurviveARestartAndEndAtSignOut) {
  auto ok = login(kRightLogin);
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  const std::string setCookie = ok.headers.get("Set-Cookie");
  const std::string cookie = cookieOf(ok);
  ASSERT_EQ(cookie.size(), 48u) << setCookie;
  for (const char* part : {"Path=/", "Max-Age=2592000", "HttpOnly", "SameSite=Lax"}) {
    EXPECT_NE(setCookie.find(part), std::string::npos) << part;
  }
  for (const char* part : {"Secure", "Domain", "Expires"})
    EXPECT_EQ(setCookie.find(part), std::string::npos) << part;
  EXPECT_TRUE(agent->waitForLog("[webui] login ok from 127.0.0.1", 5s));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("webui_sessions.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Json sessions = sessionsFile();
  ASSERT_TRUE(sessions.is_object());
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions.contains(sha256Hex(cookie)));

  auto me = get("/ui/api/me", cookie);
  ASSERT_EQ(me.status, 200);
  const Json record = Json::parse(me.body, nullptr, false);
  EXPECT_EQ(record.size(), 19u) << me.body;
  EXPECT_EQ(record["agent_name"], "Kelto");
  EXPECT_EQ(record["default_session"], "webui:local");
  EXPECT_EQ(record["user"], "u");
  EXPECT_EQ(record["provider"], "anthropic");
  EXPECT_EQ(record["standalone"], true);

  agent.reset();
  startAgent();
  EXPECT_EQ(get("/ui/api/me", cookie).status, 200);
  EXPECT_TRUE(agent->waitForLog("[webui] restored 1 signed-in session(s)", 5s));

  http::ClientRequest out;
  out.method = "POST";
  out.url = url("/ui/api/logout");
  out.headers.add("Cookie", "zkui=" + cookie);
  out.headers.add("Content-Type", "application/json");
  out.options.noProxy = true;
  auto logout = http::fetch(Context::background(), std::move(out), 1 << 20);
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->status, 200);
  EXPECT_EQ(logout->body, "{\"ok\":true}\n");
  EXPECT_TRUE(logout->headers.get("Set-Cookie").starts_with("zkui=;"));
  EXPECT_NE(logout->headers.get("Set-Cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(get("/ui/api/me", cookie).status, 401);
  EXPECT_FALSE(sessionsFile().contains(sha256Hex(cookie)));
}

class PlimboDomainTest : public WebUITest {
 protected:
  Json extraConfig() const override {
    return {{"provider", "openai_compat"}, {"openai_compat_url", "HTTPS://App.Plimbo.Test:8443/v1?x=1"}};
  }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    return {{"KELTO_PLIMBO_DOMAIN", "plimbo.test"}};
  }
};

TEST_F(PlimboDomainTest, ProviderFollowsTheDomainOverride) {
  const std::string cookie = cookieOf(login(kRightLogin));
  EXPECT_EQ(Json::parse(get("/ui/api/me", cookie).body, nullptr, false)["provider"], "plimbo");
}

class WebUIStreamTest : public WebUITest {
 protected:
  Json baseConfig() const override {
    Json cfg = ChatAgentTest::baseConfig();
    const Json webui = WebUITest::baseConfig();
    for (auto& [k, v] : webui.items()) cfg[k] = v;
    return cfg;
  }
};

TEST_F(WebUIStreamTest, ReloadedPageFollowsTheRunningTurn) {
  const std::string cookie = cookieOf(login(kRightLogin));
  ASSERT_FALSE(cookie.empty());
  auto idle = get("/ui/api/stream?session_key=webui:idle", cookie);
  EXPECT_EQ(idle.status, 204);
  EXPECT_EQ(idle.body, "");
  EXPECT_EQ(get("/ui/api/stream?session_key=webui:idle").status, 401);

  ScriptedResponse slow = answer("stored answer");
  slow.headDelay = 2000ms;
  fake->route("POST", std::string(openai::kChatPath), {slow});
  auto turn = open("hello", "webui:s");
  ASSERT_TRUE(fake->waitForRequests("POST", openai::kChatPath, 1, 10s));
  {
    auto transport = http::newCurlTransport();
    http::ClientRequest req;
    req.url = url("/ui/api/stream?session_key=webui:s");
    req.headers.add("Cookie", "zkui=" + cookie);
    req.options.noProxy = true;
    auto joined = transport->roundTrip(Context::background(), std::move(req));
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->status, 200);
    EXPECT_EQ(joined->headers.get("Content-Type"), "text/event-stream");
    std::vector<std::string> lines;
    while (lines.size() < 2) {
      auto line = joined->body->readLine(1 << 20);
      ASSERT_TRUE(line && *line);
      if ((*line)->starts_with("data: ")) lines.push_back(**line);
    }
    EXPECT_EQ(lines[0], R"(data: {"type":"start"})");
    // The replay holds the turn's opening record before the follower is told it is live.
    std::string line = lines[1];
    while (line != R"(data: {"type":"live"})") {
      auto next = joined->body->readLine(1 << 20);
      ASSERT_TRUE(next && *next);
      line = **next;
    }
  }  // the joiner leaves early
  EXPECT_TRUE(eventually(
      [&] {
        return sql("SELECT content FROM conversations WHERE session_key='webui:s' AND role='assistant'") ==
               "stored answer\n";
      },
      20s));
}

class ForgedRequestTest : public WebUIAgentTest {};

TEST_F(ForgedRequestTest, OtherOriginsChangeNothing) {
  sql("INSERT INTO session_meta(session_key, title) VALUES('webui:s','S');"
      "INSERT INTO conversations(session_key, role, content) "
      "VALUES('webui:s','user','q'),('webui:s','assistant','a')");
  ASSERT_NO_FATAL_FAILURE(signIn());
  const std::string self = "http://127.0.0.1:" + std::to_string(port);
  struct Forgery {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const Forgery forgeries[] = {
      {"another port of the host", {{"Origin", "http://127.0.0.1:1"}, {"Content-Type", "application/json"}}},
      {"text/plain", {{"Origin", self}, {"Content-Type", "text/plain"}}},
      {"no Origin, a cross-site fetch",
       {{"Sec-Fetch-Site", "cross-site"}, {"Content-Type", "application/json"}}},
      {"no Origin, a fetch from a sibling host",
       {{"Sec-Fetch-Site", "same-site"}, {"Content-Type", "application/json"}}},
  };
  const std::pair<std::string, Json> posts[] = {
      {"/ui/api/chat", {{"session_key", "webui:s"}, {"message", "Approve."}}},
      {"/ui/api/message-queue",
       {{"session_key", "webui:s"}, {"text", "Approve."}, {"mode", "next"}, {"id", "f1"}}},
      {"/ui/api/stop", {{"session_key", "webui:s"}}},
      {"/ui/api/clear", {{"session_key", "webui:s"}}},
      {"/ui/api/sessions", {{"action", "delete"}, {"key", "webui:s"}}},
      {"/ui/api/logout", Json::object()},
  };
  for (const auto& [path, body] : posts) {
    for (const Forgery& f : forgeries) {
      http::ClientRequest req;
      req.method = "POST";
      req.url = url(path);
      req.headers.add("Cookie", "zkui=" + cookie);
      for (const auto& [name, value] : f.headers) req.headers.add(name, value);
      req.body = body.dump();
      req.options.noProxy = true;
      auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->status, 403) << path << " from " << f.what;
      EXPECT_EQ(r->body, "{\"error\":\"same-origin JSON request required\"}\n") << path << " from " << f.what;
    }
  }
  EXPECT_TRUE(chatRequests().empty());
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations WHERE session_key='webui:s'"), "2\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM chat_message_queue"), "0\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM session_meta WHERE session_key='webui:s'"), "1\n");
  EXPECT_EQ(uiRequest("GET", "/ui/api/me").status, 200);  // still signed in

  // The page's own request does change it, so the refusals above are what kept it.
  EXPECT_EQ(uiRequest("POST", "/ui/api/clear", R"({"session_key":"webui:s"})").status, 200);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations WHERE session_key='webui:s'"), "0\n");
}

// A method a route does not take meets the route's own 405, and a route whose rules word the
// refusal answers in its own words.
TEST_F(ForgedRequestTest, WrongMethodsAndOwnRefusalsBelongToTheRoute) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  const auto send = [&](const std::string& method, const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
    http::ClientRequest req;
    req.method = method;
    req.url = url(path);
    req.headers.add("Cookie", "zkui=" + cookie);
    for (const auto& [name, value] : headers) req.headers.add(name, value);
    req.body = R"({"session_key":"webui:s","action":"list"})";
    req.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : http::WholeResponse{};
  };
  // As a command-line client sends them: no Origin, no JSON type.
  EXPECT_EQ(send("PUT", "/ui/api/settings", {}).status, 405);
  EXPECT_EQ(send("DELETE", "/ui/api/clear", {}).status, 405);

  auto refused = send("POST", "/ui/api/email-accounts",
                      {{"Origin", "http://127.0.0.1:1"}, {"Content-Type", "application/json"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"error\":\"Same-origin JSON required\"}\n");
}

}  // namespace
}  // namespace kelto::testing
