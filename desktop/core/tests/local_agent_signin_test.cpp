// Signing in to this computer's agent and its API requests: the real agent's cookie, and the
// fake agent for answers the real one never gives.
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "desktop/core/tests/local_agent_env.hpp"
#include "fakes/fake_agent.hpp"

namespace keltomac {
namespace {

using nlohmann::json;
using testing::FakeAgent;
using namespace std::chrono_literals;

// Holds the cookies and says it is done only a little later, as a web engine does.
class SlowCookieStore : public CookieStore {
 public:
  // The cookies are in stored at once, but finished turns true and done runs only 50 ms later,
  // from the main loop. A sign-in that reports success without waiting for done is therefore
  // caught with finished still false. The timer holds a bare pointer to the store, so the store
  // has to outlive it.
  void add(const std::vector<AgentCookie>& cookies, std::function<void()> done) override {
    // g_timeout_add takes a plain function pointer and one data pointer, so the lambda can capture
    // nothing. The store and the completion travel in this heap pair, which the callback takes
    // back into a unique_ptr and frees.
    auto* later = new std::pair<SlowCookieStore*, std::function<void()>>(this, std::move(done));
    stored.insert(stored.end(), cookies.begin(), cookies.end());
    g_timeout_add(50, [](gpointer data) -> gboolean {
      std::unique_ptr<std::pair<SlowCookieStore*, std::function<void()>>> p(
          static_cast<std::pair<SlowCookieStore*, std::function<void()>>*>(data));
      p->first->finished = true;
      p->second();
      // One shot only: the pair is freed when the callback returns, so a second run would use dead
      // memory.
      return G_SOURCE_REMOVE;
    }, later);
  }
  void all(std::function<void(std::vector<AgentCookie>)> done) override { done(stored); }
  std::vector<AgentCookie> stored;
  bool finished = false;
};

// called tells "no answer came" from an answer with neither an object nor an error, which is what
// a 204 gives.
struct ApiResult {
  bool called = false;
  std::optional<json> object;
  std::optional<std::string> error;
};

class SignInTest : public testing::LocalAgentTest {
 protected:
  void SetUp() override {
    LocalAgentTest::SetUp();
    store_ = std::make_shared<SlowCookieStore>();
    agent_ = make("", fast(), store_);
  }
  // Turns the asynchronous sign-in into a plain call by running the main loop until the completion
  // has come. The result stays empty after 15 seconds without one, so comparing it with false also
  // fails on a completion that never arrives.
  std::optional<bool> login() {
    std::optional<bool> out;
    agent_->login([&](bool ok) {
      EXPECT_FALSE(out.has_value()) << "completion called twice";
      out = ok;
    });
    pump([&] { return out.has_value(); }, 15s);
    return out;
  }
  ApiResult api(const std::string& path, const std::string& method = "GET",
                std::optional<json> body = std::nullopt) {
    ApiResult r;
    agent_->api(path, method, std::move(body), [&](std::optional<json> o, std::optional<std::string> e) {
      r.called = true;
      r.object = std::move(o);
      r.error = std::move(e);
    });
    pump([&] { return r.called; }, 30s);
    return r;
  }
  // May be called after SetUp has made the agent: the tests count on login reading the port and
  // credentials from the file when it is called.
  void credentialsFor(int port) {
    writeConfig({{"port", port}, {"webui_user", "admin"}, {"webui_password", "pw-for-the-test"}});
  }
  std::string lastLogLine() const {
    std::string log = appLog();
    if (log.empty()) return "";
    // Starts two characters from the end to step over the newline that closes the log. For "A x\nB
    // y\n" (8 characters) the search begins at index 6 and finds the newline at 3, which leaves "B
    // y\n" and then "y\n". The closing newline stays, so expected lines end in one.
    size_t start = log.rfind('\n', log.size() - 2);
    std::string line = log.substr(start == std::string::npos ? 0 : start + 1);
    return line.substr(line.find(' ') + 1);  // without the time
  }

  std::shared_ptr<SlowCookieStore> store_;
  std::shared_ptr<LocalAgent> agent_;
};

TEST_F(SignInTest, TheRealAgentsCookieReachesTheStoreBeforeTheCompletion) {
  installRealAgent();
  agent_->start();
  ASSERT_TRUE(pump([&] { return agent_->state().kind == LocalAgent::State::Kind::kRunning; }, 30s)) << agentOutput();

  // Before signing in, the API turns the request away.
  auto refused = api("/ui/api/me");
  // A refusal may still carry a JSON object, such as one with an error text. Only the agent's data
  // must be missing.
  EXPECT_FALSE(refused.object && refused.object->contains("agent_name"));
  EXPECT_TRUE(refused.error.has_value());

  std::optional<bool> ok;
  // Calls the agent directly and not through the login() helper, because the state of the store
  // has to be looked at inside the completion. After the pump the 50 ms would be over either way.
  agent_->login([&](bool answer) {
    EXPECT_TRUE(store_->finished) << "completion ran before the cookie was stored";
    ok = answer;
  });
  ASSERT_TRUE(pump([&] { return ok.has_value(); }, 15s));
  EXPECT_TRUE(*ok);
  std::string value;
  ASSERT_TRUE(RE2::FullMatch(agent_->sessionCookie(), "zkui=([0-9a-f]+)", &value)) << agent_->sessionCookie();
  auto sessions = json::parse(kelto::testing::readTestFile(agentDir() + "/webui_sessions.json"), nullptr, false);
  // The agent's session file is keyed by the SHA-256 of the cookie value, so finding the hash
  // there shows that the cookie belongs to a session the agent itself recorded. A file that does
  // not parse gives a discarded value instead of an exception, and contains is then false.
  EXPECT_TRUE(sessions.contains(kelto::sha256Hex(value))) << sessions.dump();
  ASSERT_EQ(store_->stored.size(), 1u);
  const auto& c = store_->stored[0];
  EXPECT_EQ(c.name, "zkui");
  EXPECT_EQ(c.value, value);
  EXPECT_EQ(c.domain, "127.0.0.1");
  EXPECT_EQ(c.path, "/");
  EXPECT_TRUE(c.httpOnly);
  EXPECT_FALSE(c.secure);
  EXPECT_EQ(c.sameSite, "Lax");
  ASSERT_TRUE(c.expires.has_value());
  // 86400 is the number of seconds in a day, so the cookie has to last more than 29 days from now.
  EXPECT_GT(*c.expires, std::time(nullptr) + 29L * 86400);

  auto me = api("/ui/api/me");
  ASSERT_TRUE(me.object.has_value());
  EXPECT_EQ(me.object->value("agent_name", ""), "Kelto");
  EXPECT_EQ(me.error, std::nullopt);

  // A wrong password is refused and keeps the cookie of the last good sign-in.
  auto cfg = readConfigFile();
  // Only the password changes; port and user stay, so the request still reaches the running agent,
  // which goes on checking the password it was started with and answers 401.
  cfg["webui_password"] = "not-it";
  kelto::testing::writeTestFile(configPath(), cfg.dump());
  std::string before = agent_->sessionCookie();
  EXPECT_EQ(login(), false);
  EXPECT_EQ(agent_->sessionCookie(), before);
  EXPECT_NE(appLog().find("[local-agent] sign-in failed: HTTP 401  {\"error\":\"wrong username or password\"}"),
            std::string::npos)
      << appLog();
  agent_->stop();
}

TEST_F(SignInTest, CookiesAsTheSignInAnswerSetsThem) {
  FakeAgent fake("127.0.0.1", FakeAgent::Serve::kPlain);
  credentialsFor(fake.port());
  fake.setRoute("/ui/api/login", {200,
                                  {{"Set-Cookie", "a=1; Path=/; HttpOnly"},
                                   {"Set-Cookie", "b=2; Path=/ui; Secure; SameSite=Strict; Max-Age=60"}},
                                  R"({"ok":true})"});
  EXPECT_EQ(login(), true);
  // Name and value pairs are joined with "; " in the order of the headers and without their
  // attributes, the form a Cookie request header has. The attributes are kept only in the store's
  // entries.
  EXPECT_EQ(agent_->sessionCookie(), "a=1; b=2");
  ASSERT_EQ(store_->stored.size(), 2u);
  EXPECT_EQ(store_->stored[1].path, "/ui");
  EXPECT_TRUE(store_->stored[1].secure);
  EXPECT_EQ(store_->stored[1].sameSite, "Strict");
  auto sent = fake.requests().back();
  EXPECT_EQ(sent.contentType, "application/json");
  // Compared as parsed JSON, so the order of the keys in the body does not matter.
  EXPECT_EQ(json::parse(sent.body), (json{{"user", "admin"}, {"password", "pw-for-the-test"}}));

  // Fifty cookies and a large body.
  FakeAgent::Answer many{200, {}, std::string(10 << 20, 'x')};
  // The expected header grows along with the answer: "c0=0; c1=1; c2=2" and so on up to c49. The
  // body beside it is 10 MiB of text that is not JSON, and the sign-in still succeeds, so the
  // cookies decide and not the body.
  std::string want;
  for (int i = 0; i < 50; ++i) {
    many.headers.emplace_back("Set-Cookie", fmt::format("c{}={}; Path=/", i, i));
    want += fmt::format("{}c{}={}", i == 0 ? "" : "; ", i, i);
  }
  fake.setRoute("/ui/api/login", many);
  EXPECT_EQ(login(), true);
  EXPECT_EQ(agent_->sessionCookie(), want);

  // A 200 without a cookie empties it and names the headers that came.
  fake.setRoute("/ui/api/login", {200, {{"X-Zeta", "1"}, {"X-Alpha", "2"}, {"X-Zeta", "3"}}, R"({"ok":true})"});
  EXPECT_EQ(login(), false);
  EXPECT_EQ(agent_->sessionCookie(), "");
  std::string names;
  ASSERT_TRUE(RE2::FullMatch(lastLogLine(),
                             R"(\[local-agent\] sign-in answered 200 but set no cookie \(headers: \[(.*)\]\)\n)", &names))
      << lastLogLine();
  // X-Zeta was sent twice and after it X-Alpha: the logged names must come out sorted and without
  // repeats, each in quotes. The rest of the list is left open.
  auto list = kelto::split(names, ", ");
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end())) << names;
  EXPECT_EQ(std::count(list.begin(), list.end(), "\"X-Zeta\""), 1);
  EXPECT_NE(std::find(list.begin(), list.end(), "\"X-Alpha\""), list.end());
}

TEST_F(SignInTest, FailedSignInsAreLoggedWithTheStartOfTheAnswer) {
  FakeAgent fake("127.0.0.1", FakeAgent::Serve::kPlain);
  credentialsFor(fake.port());
  // A good sign-in first, so that there is a cookie the failures below could wrongly clear.
  fake.setRoute("/ui/api/login", {200, {{"Set-Cookie", "zkui=kept; Path=/"}}, "{}"});
  ASSERT_EQ(login(), true);

  std::string accents;
  for (int i = 0; i < 5 << 20; ++i) accents += "é";
  fake.setRoute("/ui/api/login", {429, {}, "x" + accents});
  EXPECT_EQ(login(), false);
  std::string cut;
  // The log keeps the first 120 bytes of the answer. "x" takes 1 and each "é" 2 in UTF-8, so 59 of
  // them reach byte 119, and byte 120 is the first half of the next one. That half shows as
  // U+FFFD. The two spaces after the status stand around an empty transport error.
  for (int i = 0; i < 59; ++i) cut += "é";
  EXPECT_EQ(lastLogLine(), "[local-agent] sign-in failed: HTTP 429  x" + cut + "\uFFFD\n");
  EXPECT_EQ(agent_->sessionCookie(), "zkui=kept");

  fake.stop();
  EXPECT_EQ(login(), false);
  // Without an HTTP answer the status is 0 and the transport's error text fills the place before
  // the body. The body is empty, which leaves the space before the newline.
  EXPECT_TRUE(RE2::FullMatch(lastLogLine(), R"(\[local-agent\] sign-in failed: HTTP 0 Could not connect[^\n]+ \n)"))
      << lastLogLine();
  EXPECT_EQ(agent_->sessionCookie(), "zkui=kept");
}

TEST_F(SignInTest, WithoutCredentialsNothingIsSent) {
  FakeAgent fake("127.0.0.1", FakeAgent::Serve::kPlain);
  // No user and no password, no password, and a user that is a number. Each has the port of a
  // listening agent, so a request sent by mistake would show up in its list.
  for (const json& cfg : {json{{"port", fake.port()}}, json{{"port", fake.port()}, {"webui_user", "a"}},
                          json{{"port", fake.port()}, {"webui_user", 1}, {"webui_password", "p"}}}) {
    SCOPED_TRACE(cfg.dump());
    writeConfig(cfg);
    std::optional<bool> ok;
    agent_->login([&](bool answer) { ok = answer; });
    EXPECT_EQ(ok, false);  // before login returns
  }
  kelto::testing::writeTestFile(configPath(), "{ not json");
  std::optional<bool> ok;
  agent_->login([&](bool answer) { ok = answer; });
  EXPECT_EQ(ok, false);
  // Gives a request that was sent after all the time to arrive; checking at once could miss it.
  settle(100ms);
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(appLog(), "");
}

TEST_F(SignInTest, ApiAnswersAsTheyCome) {
  FakeAgent fake("127.0.0.1", FakeAgent::Serve::kPlain);
  credentialsFor(fake.port());
  fake.setRoute("/ui/api/login", {200, {{"Set-Cookie", "zkui=s1; Path=/"}}, "{}"});
  ASSERT_EQ(login(), true);
  struct Case {
    int status;
    std::string body;
    std::optional<json> object;
    std::optional<std::string> error;
  };
  // An object is passed on whatever the status, while other JSON and non-JSON give none. An error
  // appears only for the failing statuses: the body's own "error" if it is a string, or else
  // "HTTP" and the number, as for 404, where it is 5.
  const std::vector<Case> cases = {
      {200, R"({"a":1})", json{{"a", 1}}, std::nullopt},
      {204, "", std::nullopt, std::nullopt},
      {200, "[1,2]", std::nullopt, std::nullopt},
      {403, R"({"error":"not yours","x":1})", json{{"error", "not yours"}, {"x", 1}}, "not yours"},
      {404, R"({"error":5})", json{{"error", 5}}, "HTTP 404"},
      {500, "<html>oops</html>", std::nullopt, "HTTP 500"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    fake.setRoute("/ui/api/cloud", {tc.status, {{"Content-Type", "application/json"}}, tc.body});
    auto r = api("/ui/api/cloud", "POST", json{{"action", "status"}});
    EXPECT_EQ(r.object, tc.object);
    EXPECT_EQ(r.error, tc.error);
    auto sent = fake.requests().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.cookie, "zkui=s1");
    EXPECT_EQ(sent.contentType, "application/json");
    EXPECT_EQ(sent.body, R"({"action":"status"})");
  }

  auto bad = ApiResult{};
  // Called without the helper, whose pump would hide whether the completion ran before api
  // returned.
  agent_->api(":no-port", "GET", std::nullopt, [&](std::optional<json> o, std::optional<std::string> e) {
    bad = {true, o, e};
  });
  EXPECT_TRUE(bad.called);  // at once
  EXPECT_EQ(bad.error, "bad url");

  fake.stop();
  auto down = api("/ui/api/cloud");
  EXPECT_EQ(down.object, std::nullopt);
  ASSERT_TRUE(down.error.has_value());
  EXPECT_NE(down.error->find("Could not connect"), std::string::npos) << *down.error;
}

}  // namespace
}  // namespace keltomac
