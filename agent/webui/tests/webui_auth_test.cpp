// Web sign-in: the limits per address, per name and for the process, bodies, the cookie, the
// session store and its file, sign-out, /me.
#include "webui/webui_auth.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "support/eventually.hpp"
#include "support/recording_writer.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr const char* kRight = R"({"user":"admin","password":"s3cret-pass"})";
constexpr const char* kWrong = R"({"user":"admin","password":"nope"})";
constexpr auto kMinute = std::chrono::seconds(60);

// A body whose reads wait until the gate opens; counts the readers.
struct BodyGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> readers{0};

  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

class GatedBody final : public http::RequestBody {
 public:
  GatedBody(BodyGate& gate, std::string text) : gate_(gate), text_(std::move(text)) {}
  Result<size_t> read(std::span<char> buf) override {
    if (!counted_) {
      counted_ = true;
      ++gate_.readers;
      std::unique_lock lock(gate_.mu);
      gate_.cv.wait(lock, [&] { return gate_.open; });
    }
    size_t n = std::min(buf.size(), text_.size() - pos_);
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  BodyGate& gate_;
  std::string text_;
  size_t pos_ = 0;
  bool counted_ = false;
};

class WebUIAuthTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    Config c = *config();
    c.standalone = true;
    c.webuiEnabled = true;
    c.webuiUser = "admin";
    c.webuiPassword = "s3cret-pass";
    publishConfig(c);
    resetWebUIAuthForTesting();
    setWebUIAuthClockForTesting(&clock_);
  }
  void TearDown() override {
    setWebUIAuthClockForTesting(nullptr);
    resetWebUIAuthForTesting();
    AgentDBTest::TearDown();
  }

  struct Reply {
    int status;
    json body;
    std::vector<std::string> cookies;
  };

  static Reply run(void (*handler)(http::ResponseWriter&, http::Request&), http::Request& r) {
    testing::RecordingWriter w;
    handler(w, r);
    auto body = json::parse(w.body(), nullptr, false);
    return {w.status(), body, w.headers().values("Set-Cookie")};
  }

  Reply login(const std::string& body, const std::string& remote = "127.0.0.1:40000", bool tls = false) {
    auto r = testing::makeRequest("POST", "/ui/api/login", body);
    r.remoteAddr = remote;
    r.tls = tls;
    return run(uiHandleLogin, r);
  }

  // A signed-in token, from the cookie a right sign-in sets.
  std::string signIn() {
    Reply rep = login(kRight);
    EXPECT_EQ(rep.status, 200);
    if (rep.cookies.size() != 1) return "";
    std::string c = rep.cookies[0];
    return c.substr(5, c.find(';') - 5);
  }

  static http::Request withCookies(const std::string& cookieHeader, const std::string& path = "/ui/api/me") {
    return testing::makeRequest("GET", path, "", {{"Cookie", cookieHeader}});
  }

  // A right sign-in from remote is refused with 429 at once, its body never read.
  void expectRefusedUnread(const std::string& remote) {
    BodyGate gate;
    gate.release();
    auto r = testing::makeRequest("POST", "/ui/api/login");
    r.remoteAddr = remote;
    r.setBody(std::make_unique<GatedBody>(gate, kRight));
    Reply blocked = run(uiHandleLogin, r);
    EXPECT_EQ(blocked.status, 429);
    EXPECT_EQ(blocked.body, json({{"error", "too many attempts — try again in a minute"}}));
    EXPECT_EQ(gate.readers, 0);
  }

  // Sign-ins whose bodies wait at the gate, each on a thread of its own; `from(i)` gives the
  // remote address and the body of the i-th.
  class HeldLogins {
   public:
    HeldLogins(BodyGate& gate, int n, const std::function<std::pair<std::string, std::string>(int)>& from)
        : statuses_(static_cast<size_t>(n)) {
      for (int i = 0; i < n; ++i) {
        threads_.emplace_back([this, &gate, i, sent = from(i)] {
          auto r = testing::makeRequest("POST", "/ui/api/login");
          r.remoteAddr = sent.first;
          r.setBody(std::make_unique<GatedBody>(gate, sent.second));
          statuses_[static_cast<size_t>(i)] = run(uiHandleLogin, r).status;
        });
      }
    }
    ~HeldLogins() { join(); }
    void join() {
      for (auto& t : threads_) {
        if (t.joinable()) t.join();
      }
    }
    long count(int status) const {
      return std::count_if(statuses_.begin(), statuses_.end(), [&](const auto& s) { return s == status; });
    }

   private:
    std::vector<std::atomic<int>> statuses_;
    std::vector<std::thread> threads_;
  };

  json sessionsFile() {
    return json::parse(testing::readTestFile(dir_.file("webui_sessions.json")), nullptr, false);
  }

  FakeClock clock_;
};

TEST_F(WebUIAuthTest, FiveFailuresBlockTheAddressForAMinute) {
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login(kWrong).status, 401) << i;
  // A success clears the count: four more failures are not yet a block.
  EXPECT_EQ(login(kRight).status, 200);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login(kWrong).status, 401) << i;
  size_t pauses = clock_.sleeps().size();
  EXPECT_EQ(pauses, 8u);
  EXPECT_EQ(clock_.sleeps().back(), 600ms);

  EXPECT_EQ(login(kWrong).status, 401);  // the fifth is still judged
  clock_.advance(59s);

  // Blocked: refused at once, without the pause and without reading the body.
  expectRefusedUnread("127.0.0.1:40000");
  EXPECT_EQ(clock_.sleeps().size(), pauses + 1);

  // Two ports of one host are one address; another host is not blocked.
  EXPECT_EQ(login(kRight, "127.0.0.1:40001").status, 429);
  EXPECT_EQ(login(kRight, "10.0.0.2:40000").status, 200);

  clock_.advance(1s);
  EXPECT_EQ(login(kRight).status, 200);
}

TEST_F(WebUIAuthTest, HeldAttemptsCountTowardsTheLimits) {
  struct Case {
    const char* what;
    int attempts;
    std::function<std::pair<std::string, std::string>(int)> from;
    int judged;         // let through to read their bodies; the others are refused meanwhile
    std::string probe;  // where a right sign-in is blocked afterwards
  };
  const Case cases[] = {
      {"one address, its five", 10,
       [](int i) {
         return std::pair{"192.0.2.7:" + std::to_string(5000 + i), std::string(kWrong)};
       },
       5, "192.0.2.7:1"},
      {"thirty addresses and names, the process budget", 30,
       [](int i) {
         return std::pair{"198.18.0." + std::to_string(i + 1) + ":5000",
                          R"({"user":"u)" + std::to_string(i) + R"(","password":"x"})"};
       },
       20, "198.18.0.200:1"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    resetWebUIAuthForTesting();
    BodyGate gate;
    HeldLogins held(gate, tc.attempts, tc.from);
    const int refused = tc.attempts - tc.judged;
    bool waiting =
        testing::eventually([&] { return gate.readers == tc.judged && held.count(429) == refused; });
    gate.release();
    held.join();
    EXPECT_TRUE(waiting);
    EXPECT_EQ(held.count(401), tc.judged);
    EXPECT_EQ(held.count(429), refused);
    EXPECT_EQ(gate.readers, tc.judged);
    // The judged failures block.
    EXPECT_EQ(login(kRight, tc.probe).status, 429);
  }
}

TEST_F(WebUIAuthTest, NameLimitHoldsAcrossAddresses) {
  const std::string tooMany = "too many attempts — try again in a minute";
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(login(kWrong, "198.51.100." + std::to_string(i) + ":1").status, 401) << i;
  // Ten failures for one name from ten addresses block that name wherever it comes from, unjudged.
  size_t pauses = clock_.sleeps().size();
  Reply blocked = login(kRight, "198.51.100.200:1");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.body, json({{"error", tooMany}}));
  EXPECT_THAT(blocked.cookies, IsEmpty());
  EXPECT_EQ(clock_.sleeps().size(), pauses);
  // Another name is still judged, from a fresh address as from one that guessed before.
  EXPECT_EQ(login(R"({"user":"guest","password":"x"})", "198.51.100.201:1").status, 401);
  EXPECT_EQ(login(R"({"user":"guest","password":"x"})", "198.51.100.1:1").status, 401);

  clock_.advance(kMinute);
  EXPECT_EQ(login(kRight, "198.51.100.200:1").status, 200);
}

TEST_F(WebUIAuthTest, ProcessBudgetBlocksEverySignInForAMinute) {
  int n = 0;
  auto guess = [&] {
    ++n;
    return login(R"({"user":"u)" + std::to_string(n) + R"(","password":"x"})",
                 "203.0.113." + std::to_string(n) + ":1")
        .status;
  };
  // The budget counts failures within a minute: 19 and 19 a minute apart block nothing.
  for (int i = 0; i < 19; ++i) EXPECT_EQ(guess(), 401);
  clock_.advance(kMinute);
  for (int i = 0; i < 19; ++i) EXPECT_EQ(guess(), 401);
  EXPECT_THAT(logsContaining("failed sign-ins within a minute"), IsEmpty());
  EXPECT_EQ(guess(), 401);  // the twentieth is still judged
  EXPECT_THAT(logsContaining("[webui] 20 failed sign-ins within a minute: every sign-in waits a minute"),
              SizeIs(1));

  // Then every sign-in waits, right ones too, refused before the body is read.
  expectRefusedUnread("192.0.2.99:1");
  clock_.advance(59s);
  EXPECT_EQ(login(kRight, "192.0.2.99:1").status, 429);
  clock_.advance(1s);
  EXPECT_EQ(login(kRight, "192.0.2.99:1").status, 200);
}

TEST_F(WebUIAuthTest, AddressTableDropsTheOldest) {
  constexpr int kBound = 4096;  // the limiter's table size
  int inWindow = 0;
  int n = 0;
  // A failure under a name of its own, keeping each minute under the process budget.
  auto fail = [&](const std::string& addr) {
    if (++inWindow == 20) {
      clock_.advance(kMinute);
      inWindow = 1;
    }
    return login(R"({"user":"n)" + std::to_string(++n) + R"(","password":"x"})", addr + ":1").status;
  };
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fail("198.51.100.1"), 401);
  for (int i = 0; i < kBound - 1; ++i)
    ASSERT_EQ(fail("10.9." + std::to_string(i / 256) + "." + std::to_string(i % 256)), 401);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fail("198.51.100.2"), 401);
  EXPECT_EQ(uiSignInAddressesForTesting(), static_cast<size_t>(kBound));
  clock_.advance(kMinute);  // a fresh budget, so only the address limit speaks below
  inWindow = 0;

  // The newest keeps its count, so its fifth failure blocks it; the oldest was dropped with its four.
  EXPECT_EQ(fail("198.51.100.2"), 401);
  EXPECT_EQ(fail("198.51.100.2"), 429);
  EXPECT_EQ(fail("198.51.100.1"), 401);
  EXPECT_EQ(fail("198.51.100.1"), 401);
  EXPECT_EQ(uiSignInAddressesForTesting(), static_cast<size_t>(kBound));
}

TEST_F(WebUIAuthTest, BadBodiesAreFailedAttempts) {
  const std::string padded = std::string(kRight) + std::string(4096, ' ');
  const std::string cases[] = {
      padded,                                            // over 4096 bytes
      "user=admin&password=s3cret-pass",                 // not JSON
      "",                                                // empty
      R"(["admin","s3cret-pass"])",                      // not an object
      R"({"user":["admin"],"password":"s3cret-pass"})",  // wrong type
      R"({"user":"admin","password":1234})",
      R"({"user":"adm","password":"s3cret-pass"})",    // a prefix of the name
      R"({"user":"admin","password":"s3cret-pass ")",  // cut off
  };
  int n = 0;
  for (const auto& body : cases) {
    // Each from its own address, so no block interferes.
    Reply rep = login(body, "10.1.0." + std::to_string(++n) + ":1");
    EXPECT_EQ(rep.status, 401) << body.substr(0, 60);
    EXPECT_EQ(rep.body, json({{"error", "wrong username or password"}}));
    EXPECT_THAT(rep.cookies, IsEmpty());
  }
  // Member names match in any case.
  EXPECT_EQ(login(R"({"USER":"admin","Password":"s3cret-pass"})").status, 200);
}

TEST_F(WebUIAuthTest, RefusalsBeforeTheLimiter) {
  auto get = testing::makeRequest("GET", "/ui/api/login");
  Reply rep = run(uiHandleLogin, get);
  EXPECT_EQ(rep.status, 405);
  EXPECT_EQ(rep.body, json({{"error", "method not allowed"}}));

  Config c = *config();
  c.webuiPassword.clear();
  publishConfig(c);
  rep = login(kRight);
  EXPECT_EQ(rep.status, 404);
  EXPECT_EQ(rep.body, json({{"error", "web ui disabled"}}));
}

TEST_F(WebUIAuthTest, CookieAndStoredKey) {
  Reply plain = login(kRight);
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, json({{"ok", true}}));
  ASSERT_THAT(plain.cookies, SizeIs(1));
  const std::string& cookie = plain.cookies[0];
  ASSERT_EQ(cookie.size(), 5 + 48 + std::string("; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000").size());
  std::string token = cookie.substr(5, 48);
  EXPECT_EQ(cookie, "zkui=" + token + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000");
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The file keeps the hash of the token with its expiry, never the token.
  std::string key = uiSessionKey(token);
  EXPECT_EQ(key, sha256Hex(token));
  json file = sessionsFile();
  ASSERT_TRUE(file.contains(key)) << file.dump();
  EXPECT_THAT(file.dump(), ::testing::Not(HasSubstr(token)));
  auto expires = parseRFC3339(file[key].get<std::string>());
  ASSERT_TRUE(expires);
  EXPECT_EQ(*expires, clock_.wallNow() + std::chrono::hours(24 * 30));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("webui_sessions.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  Reply tls = login(kRight, "127.0.0.1:40000", true);
  ASSERT_THAT(tls.cookies, SizeIs(1));
  EXPECT_THAT(tls.cookies[0],
              ::testing::EndsWith("; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000; Secure"));
}

TEST_F(WebUIAuthTest, SessionCheckTakesTheFirstCookie) {
  std::string token = signIn();
  ASSERT_FALSE(token.empty());
  struct Case {
    std::string header;
    bool ok;
  };
  const Case cases[] = {
      {"zkui=" + token, true},
      {"a=1; zkui=" + token + "; zkui=garbage", true},
      {"zkui=garbage; zkui=" + token, false},
      {"zkui=; zkui=" + token, false},
      {"zkui=", false},
      {"zkui=" + toUpperASCII(token), false},
      {"other=" + token, false},
  };
  for (const auto& c : cases) {
    auto r = withCookies(c.header);
    EXPECT_EQ(uiSessionOK(r), c.ok) << c.header;
  }
  auto none = testing::makeRequest("GET", "/ui/api/me");
  EXPECT_FALSE(uiSessionOK(none));
  EXPECT_EQ(mfaWebActor(none), "");
  auto r = withCookies("zkui=" + token + "; zkui=x");
  EXPECT_EQ(mfaWebActor(r), "web:" + uiSessionKey(token));
}

TEST_F(WebUIAuthTest, ExpiredSessionIsDroppedFromTheFile) {
  std::string token = signIn();
  std::string other = signIn();
  auto r = withCookies("zkui=" + token);
  clock_.advance(std::chrono::hours(24 * 30));
  EXPECT_TRUE(uiSessionOK(r));  // use does not extend it, and the last instant still counts
  clock_.advance(1s);
  EXPECT_FALSE(uiSessionOK(r));
  json file = sessionsFile();
  EXPECT_FALSE(file.contains(uiSessionKey(token))) << file.dump();
  EXPECT_TRUE(file.contains(uiSessionKey(other))) << file.dump();
}

TEST_F(WebUIAuthTest, RestoreKeepsLiveSessionsOnly) {
  auto future = clock_.wallNow() + 24h;
  auto past = clock_.wallNow() - 1s;
  json file = {{"live", formatRFC3339Nano(future)},
               {"also-live", formatRFC3339Local(future)},
               {"gone", formatRFC3339Nano(past)}};
  testing::writeTestFile(dir_.file("webui_sessions.json"), file.dump());
  uiLoadSessions();
  EXPECT_THAT(logsContaining("[webui] restored"),
              ElementsAre(HasSubstr("[webui] restored 2 signed-in session(s)")));

  // A session made now is saved together with the restored ones; the expired one is gone.
  std::string token = signIn();
  json saved = sessionsFile();
  EXPECT_TRUE(saved.contains("live"));
  EXPECT_TRUE(saved.contains("also-live"));
  EXPECT_FALSE(saved.contains("gone"));
  EXPECT_TRUE(saved.contains(uiSessionKey(token)));
}

TEST_F(WebUIAuthTest, DamagedFileRestoresNothingAndIsReplaced) {
  const std::string live =
      "\"" + uiSessionKey("tok") + "\":\"" + formatRFC3339Nano(clock_.wallNow() + 24h) + "\"";
  const std::string damaged[] = {
      "{" + live + ",",
      "[{" + live + "}]",
      "{" + live + R"(,"k2":"tomorrow"})",  // one bad entry spoils the file
      "{" + live + R"(,"k3":5})",
  };
  for (const auto& text : damaged) {
    resetWebUIAuthForTesting();
    testing::writeTestFile(dir_.file("webui_sessions.json"), text);
    uiLoadSessions();
    EXPECT_THAT(logsContaining("[webui] restored"), IsEmpty()) << text;
    auto r = withCookies("zkui=tok");
    EXPECT_FALSE(uiSessionOK(r)) << text;
  }
  // The same entry alone is restored.
  testing::writeTestFile(dir_.file("webui_sessions.json"), "{" + live + "}");
  uiLoadSessions();
  auto r = withCookies("zkui=tok");
  EXPECT_TRUE(uiSessionOK(r));

  resetWebUIAuthForTesting();
  testing::writeTestFile(dir_.file("webui_sessions.json"), "{" + live + ",");
  ASSERT_EQ(::chmod(dir_.file("webui_sessions.json").c_str(), 0644), 0);
  std::string token = signIn();
  json saved = sessionsFile();
  EXPECT_EQ(saved,
            json({{uiSessionKey(token), formatRFC3339Nano(clock_.wallNow() + std::chrono::hours(720))}}));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("webui_sessions.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(WebUIAuthTest, FailedSaveIsLoggedAndTheSessionStillWorks) {
  testing::writeTestFile(dir_.file("not-a-dir"), "");
  Config c = *config();
  c.dataDir = dir_.file("not-a-dir");
  publishConfig(c);
  std::string token = signIn();
  EXPECT_THAT(logsContaining("[webui] could not save sign-in sessions: "), SizeIs(1));
  auto r = withCookies("zkui=" + token);
  EXPECT_TRUE(uiSessionOK(r));
}

TEST_F(WebUIAuthTest, FailedLoginLogsOnlyTheConfiguredName) {
  clearLogs();
  (void)login(R"({"user":"s3cret-pass","password":"admin"})", "[2001:db8::5]:443");
  (void)login(R"({"user":"admin","password":"wrong"})", "203.0.113.9:1");
  EXPECT_THAT(logsContaining("[webui] failed login"),
              ElementsAre(HasSubstr(R"([webui] failed login for "" from 2001:db8::5)"),
                          HasSubstr(R"([webui] failed login for "admin" from 203.0.113.9)")));
  EXPECT_THAT(logsContaining("s3cret-pass"), IsEmpty());
  (void)login(kRight, "[::1]:8080");
  EXPECT_THAT(logsContaining("[webui] login ok from"),
              ElementsAre(::testing::EndsWith("[webui] login ok from ::1")));
}

TEST_F(WebUIAuthTest, LogoutEndsTheSessionAndItsGrants) {
  ASSERT_NO_FATAL_FAILURE(openDB());
  ASSERT_NO_FATAL_FAILURE(exec("CREATE TABLE agent_mfa_grants (actor TEXT, expires INTEGER)"));
  std::string token = signIn();
  std::string other = signIn();
  std::string key = uiSessionKey(token);
  ASSERT_NO_FATAL_FAILURE(exec("INSERT INTO agent_mfa_grants VALUES (?, 1), (?, 1), ('api', 1)",
                               dbArgs("web:" + key, "web:" + uiSessionKey(other))));

  auto r = withCookies("zkui=" + token, "/ui/api/logout");
  r.method = "DELETE";
  Reply rep = run(uiHandleLogout, r);
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, json({{"ok", true}}));
  EXPECT_THAT(rep.cookies, ElementsAre("zkui=; Path=/; Max-Age=0"));
  EXPECT_THAT(rows("SELECT actor FROM agent_mfa_grants ORDER BY actor"),
              ElementsAre("api", "web:" + uiSessionKey(other)));
  auto again = withCookies("zkui=" + token);
  EXPECT_FALSE(uiSessionOK(again));
  EXPECT_FALSE(sessionsFile().contains(key));
  auto still = withCookies("zkui=" + other);
  EXPECT_TRUE(uiSessionOK(still));
}

TEST_F(WebUIAuthTest, LogoutWithoutTableDatabaseOrCookie) {
  std::string token = signIn();
  auto noDB = withCookies("zkui=" + token, "/ui/api/logout");
  EXPECT_EQ(run(uiHandleLogout, noDB).status, 200);
  auto check = withCookies("zkui=" + token);
  EXPECT_FALSE(uiSessionOK(check));

  ASSERT_NO_FATAL_FAILURE(openDB());
  std::string second = signIn();
  auto noTable = withCookies("zkui=" + second, "/ui/api/logout");
  EXPECT_EQ(run(uiHandleLogout, noTable).status, 200);
  EXPECT_THAT(rows("SELECT name FROM sqlite_master WHERE name = 'agent_mfa_grants'"), IsEmpty());

  auto none = testing::makeRequest("POST", "/ui/api/logout");
  Reply rep = run(uiHandleLogout, none);
  EXPECT_EQ(rep.status, 200);
  EXPECT_THAT(rep.cookies, ElementsAre("zkui=; Path=/; Max-Age=0"));
}

TEST_F(WebUIAuthTest, DroppingOtherSessionsKeepsOnlyTheCallers) {
  std::string keep = signIn();
  std::string drop = signIn();
  uiDropOtherSessions(withCookies("zkui=" + keep));
  auto a = withCookies("zkui=" + keep);
  auto b = withCookies("zkui=" + drop);
  EXPECT_TRUE(uiSessionOK(a));
  EXPECT_FALSE(uiSessionOK(b));
  EXPECT_EQ(sessionsFile().size(), 1u);

  // A request without a cookie keeps nobody.
  uiDropOtherSessions(testing::makeRequest("POST", "/ui/api/settings"));
  EXPECT_FALSE(uiSessionOK(a));
  EXPECT_EQ(sessionsFile().size(), 0u);
}

TEST_F(WebUIAuthTest, StartRecord) {
  Config c = *config();
  c.agentName = "";
  c.version = "1.2.3";
  c.anthropicModel = "claude-x";
  c.provider = "anthropic";
  c.anthropicKey = "sk-ant-abcdefgh0123456789";  // long enough for its ends to show
  c.effort = "high";
  c.reasoningLevels = {{.id = "low"}, {.id = "high", .label = "High", .isDefault = true}};
  c.dictationProvider = "voxtral";
  c.permissionGate = true;
  publishConfig(c);
  auto r = testing::makeRequest("GET", "/ui/api/me");
  Reply rep = run(uiHandleMe, r);
  ASSERT_EQ(rep.status, 200);
  const json& me = rep.body;
  EXPECT_EQ(me.size(), 19u) << me.dump();
  EXPECT_EQ(me["agent_name"], "Kelto");
  EXPECT_EQ(me["default_session"], "webui:local");
  EXPECT_EQ(me["version"], "1.2.3");
  EXPECT_EQ(me["model"], "claude-x");
  EXPECT_EQ(me["engine"], "Anthropic API · claude-x · key ✓ sk-an…6789");
  EXPECT_EQ(me["engine_ready"], true);
  EXPECT_EQ(me["provider"], "anthropic");
  EXPECT_EQ(me["reasoning_levels"],
            json::parse(R"([{"id":"low"},{"id":"high","label":"High","default":true}])"));
  EXPECT_EQ(me["user"], "admin");
  EXPECT_EQ(me["dictation"], json({{"enabled", false}, {"provider", "voxtral"}, {"batch_only", false}}));
  EXPECT_EQ(me["permission_gate"], true);
  EXPECT_EQ(me["demo"], false);
  EXPECT_TRUE(me["context_window"].is_number_integer());

  c.agentName = "Nova";
  publishConfig(c);
  EXPECT_EQ(run(uiHandleMe, r).body["agent_name"], "Nova");
}

TEST(RandomPassword, LengthAndAlphabet) {
  const std::string alphabet = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  ASSERT_EQ(alphabet.size(), 55u);
  for (int n : {0, 1, 16, 300}) {
    std::string p = randomPassword(n);
    EXPECT_EQ(p.size(), static_cast<size_t>(n));
    EXPECT_EQ(p.find_first_not_of(alphabet), std::string::npos) << p;
  }
  EXPECT_NE(randomPassword(16), randomPassword(16));
}

}  // namespace
}  // namespace kelto
