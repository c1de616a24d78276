// The manager REST client against the fake manager: retries and back-off by method, bodies and
// headers, the URL builders and the host checks.
#include "manager/manager_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/manager_link.hpp"
#include "fakes/fake_model_server.hpp"
#include "support/agent_process.hpp"
#include "support/log_capture.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using testing::FakeModelServer;
using testing::jsonAnswer;
using testing::ScriptedResponse;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kGateway = "gw-token-0123456789";

// Publishes a configuration for the test and puts the previous one back.
class ConfigScope {
 public:
  explicit ConfigScope(Config cfg) : saved_(*config()) { publishConfig(std::move(cfg)); }
  ~ConfigScope() { publishConfig(saved_); }

 private:
  Config saved_;
};

class CallManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeModelServer::create();
    ASSERT_TRUE(s.has_value()) << s.error().text();
    server = std::move(*s);
    scope.emplace(Config{.managerHost = server->baseURL() + "/", .gatewayToken = std::string(kGateway)});
  }
  Result<ManagerAnswer> call(std::string_view method, std::string_view body = {},
                             std::chrono::milliseconds timeout = 30000ms) {
    return callManager(Context::background(), method, "/api/agent/x", {}, body,
                       {.clock = &clock, .attemptTimeout = timeout});
  }
  static std::vector<ScriptedResponse> repeat(int status, int times, ScriptedResponse then) {
    std::vector<ScriptedResponse> out(times, jsonAnswer(status, {{"error", "busy"}}));
    out.push_back(std::move(then));
    return out;
  }

  std::unique_ptr<FakeModelServer> server;
  std::optional<ConfigScope> scope;
  FakeClock clock;
};

TEST_F(CallManagerTest, StatusesAndRetriesByMethod) {
  const auto ok = jsonAnswer(200, {{"ok", true}});
  const std::vector<std::chrono::nanoseconds> fullBackoff = {500ms, 1s, 2s, 4s, 8s, 8s};
  struct Case {
    std::string name, method;
    std::vector<ScriptedResponse> answers;
    int wantStatus;
    size_t wantRequests;
    std::vector<std::chrono::nanoseconds> wantSleeps;
  };
  const std::vector<Case> cases = {
      {"GET 503 six times then 200", "GET", repeat(503, 6, ok), 200, 7, fullBackoff},
      {"GET 503 on every attempt", "GET", repeat(503, 7, ok), 503, 7, fullBackoff},
      {"GET 502 then 504 then 200", "GET", {jsonAnswer(502, {}), jsonAnswer(504, {}), ok}, 200, 3, {500ms, 1s}},
      {"GET 500 is not retried", "GET", {jsonAnswer(500, {}), ok}, 500, 1, {}},
      {"GET 404 is not retried", "GET", {jsonAnswer(404, {}), ok}, 404, 1, {}},
      {"POST 503 is retried", "POST", repeat(503, 2, ok), 200, 3, {500ms, 1s}},
      {"POST 502 may have been carried out", "POST", {jsonAnswer(502, {}), ok}, 502, 1, {}},
      {"DELETE 504 may have been carried out", "DELETE", {jsonAnswer(504, {}), ok}, 504, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->clearRequests();
    server->route("*", "/api/agent/x", c.answers);
    FakeClock fresh;
    auto got = callManager(Context::background(), c.method, "/api/agent/x", {}, {}, {.clock = &fresh});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, c.wantStatus);
    EXPECT_EQ(server->requests().size(), c.wantRequests);
    EXPECT_EQ(fresh.sleeps(), c.wantSleeps);
  }
}

TEST_F(CallManagerTest, SendsTheWholeBodyOnEveryAttemptAndContentTypeOnlyWithOne) {
  server->route("*", "/api/agent/x", repeat(503, 2, jsonAnswer(200, {})));
  ASSERT_TRUE(call("POST", R"({"to":"a@b.c","text":"hello"})"));
  const auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.body, R"({"to":"a@b.c","text":"hello"})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + std::string(kGateway));
  }
  server->clearRequests();
  server->route("*", "/api/agent/x", {jsonAnswer(200, {})});
  ASSERT_TRUE(call("GET"));
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_FALSE(server->requests()[0].headers.has("Content-Type"));
}

TEST_F(CallManagerTest, APostThatTimedOutIsNotSentAgainButAGetIs) {
  ScriptedResponse stuck;
  stuck.holdHead = true;
  server->route("*", "/api/agent/x", {stuck, jsonAnswer(200, {})});
  auto post = call("POST", "{}", 300ms);
  ASSERT_FALSE(post);
  EXPECT_EQ(server->requests().size(), 1u);
  EXPECT_THAT(clock.sleeps(), IsEmpty());

  server->clearRequests();
  server->route("*", "/api/agent/x", {stuck, jsonAnswer(200, {})});
  auto get = call("GET", {}, 300ms);
  ASSERT_TRUE(get) << get.error().text();
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(server->requests().size(), 2u);
}

TEST_F(CallManagerTest, ARefusedConnectionIsRetriedForEveryMethodUntilTheLastAttempt) {
  const int closed = testing::freePort();
  ConfigScope unreachable(
      Config{.managerHost = "http://127.0.0.1:" + std::to_string(closed), .gatewayToken = std::string(kGateway)});
  testing::LogCapture logs;
  auto got = call("POST", "{}");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), ::testing::StartsWith("manager unreachable after 7 attempts: "));
  EXPECT_EQ(clock.sleeps().size(), 6u);
  const auto lines = logs.containing("[callManager] POST /api/agent/x: network error ");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("- retrying in 500ms (attempt 1/7)"));
  EXPECT_THAT(lines[5], ::testing::EndsWith("- retrying in 8s (attempt 6/7)"));
}

TEST_F(CallManagerTest, LogsEachGatewayRetry) {
  testing::LogCapture logs;
  server->route("*", "/api/agent/x", repeat(503, 1, jsonAnswer(200, {})));
  ASSERT_TRUE(call("GET"));
  EXPECT_THAT(logs.containing("[callManager]"),
              ElementsAre(::testing::EndsWith("[callManager] GET /api/agent/x: HTTP 503 - retrying in 500ms (attempt 1/7)")));
}

TEST_F(CallManagerTest, QueryDropsEmptyValuesAndSortsTheRest) {
  server->route("*", "/api/agent/x", {jsonAnswer(200, {})});
  ASSERT_TRUE(callManager(Context::background(), "GET", "/api/agent/x", {{"q", "a b&c"}, {"a", "1"}, {"z", ""}}, {},
                          {.clock = &clock}));
  ASSERT_TRUE(callManager(Context::background(), "GET", "/api/agent/x", {{"z", ""}}, {}, {.clock = &clock}));
  const auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].rawQuery, "a=1&q=a+b%26c");
  EXPECT_EQ(reqs[1].rawQuery, "");
}

TEST_F(CallManagerTest, RefusesWithoutAManagerOrInStandaloneMode) {
  {
    ConfigScope standalone(Config{.standalone = true, .managerHost = "http://x", .gatewayToken = "t"});
    auto got = call("GET");
    ASSERT_FALSE(got);
    EXPECT_TRUE(errorIs(got.error(), errStandaloneManager()));
    auto single = managerGet(Context::background(), "http://127.0.0.1:1/x");
    ASSERT_FALSE(single);
    EXPECT_TRUE(errorIs(single.error(), errStandaloneManager()));
  }
  ConfigScope none(Config{.managerHost = "http://x"});
  auto got = call("GET");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "manager_host or gateway_token not configured");
  EXPECT_EQ(server->requestCount(), 0u);
}

TEST_F(CallManagerTest, SingleAttemptsAnswerTheBodyOrTheStatusAsError) {
  server->route("PATCH", "/p", {jsonAnswer(200, {{"ok", 1}}), jsonAnswer(409, {{"error", "conflict"}})});
  auto ok = managerPatch(Context::background(), server->baseURL() + "/p", R"({"a":1})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, R"({"ok":1})");
  auto refused = managerPatch(Context::background(), server->baseURL() + "/p", "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), R"(manager 409: {"error":"conflict"})");
  const auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + std::string(kGateway));
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
}

TEST(ManagerURL, SchemesAndSlashes) {
  struct Case {
    std::string managerHost, publicURL, wantURL, wantPublic;
  };
  const Case cases[] = {
      {"https://m.example/", "", "https://m.example/api/x", "https://m.example/"},
      {"http://127.0.0.1:8080///", "", "http://127.0.0.1:8080/api/x", "http://127.0.0.1:8080///"},
      {"HTTPS://M.example", "", "HTTPS://M.example/api/x", "HTTPS://M.example"},
      // Begins with the letters "http" but has no scheme.
      {"httpbin.example", "", "https://httpbin.example/api/x", "https://httpbin.example"},
      {"m.example:8443/", "", "https://m.example:8443/api/x", "https://m.example:8443/"},
      {"localhost:18000", "", "http://localhost:18000/api/x", "http://localhost:18000"},
      {"127.3.4.5", "", "http://127.3.4.5/api/x", "http://127.3.4.5"},
      {"[::1]:9000", "", "http://[::1]:9000/api/x", "http://[::1]:9000"},
      {"128.0.0.1", "", "https://128.0.0.1/api/x", "https://128.0.0.1"},
      {"m.example", "links.example/", "https://m.example/api/x", "https://links.example/"},
      {"m.example", "http://links.example", "https://m.example/api/x", "http://links.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.managerHost + " " + c.publicURL);
    const Config cfg{.managerHost = c.managerHost, .publicURL = c.publicURL};
    EXPECT_EQ(managerURL(cfg, "/api/x"), c.wantURL);
    EXPECT_EQ(publicBase(cfg), c.wantPublic);
  }
}

TEST(ValidManagerURL, AcceptsHTTPAndHTTPSWithAHostOnly) {
  struct Case {
    std::string in, want;
    bool ok;
  };
  const Case cases[] = {
      {" https://m.example/ ", "https://m.example", true},
      {"HTTP://m.example:8080//", "HTTP://m.example:8080", true},
      {"https://[::1]:9/base", "https://[::1]:9/base", true},
      {"m.example", "m.example", false},
      {"ftp://x", "ftp://x", false},
      {"https://", "https:", false},
      {"https:///path", "https:///path", false},
      {"https://m.example:port", "https://m.example:port", false},
      {"https://m ex.example", "https://m ex.example", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto [got, ok] = validManagerURL(c.in);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(ApplyManagerHost, MovesValidHostsAndLogsWithoutUserInfoOrSecrets) {
  Config cfg{.managerHost = "https://old.example", .tunnelHost = "https://t.example",
             .publicURL = "https://p.example", .gatewayToken = "gw-secret-abcdefgh"};
  std::vector<std::string> logs;
  applyManagerHost(cfg, "https://user:gw-secret-abcdefgh@new.example/", "", "ftp://nope", logs);
  EXPECT_EQ(cfg.managerHost, "https://user:gw-secret-abcdefgh@new.example");
  EXPECT_EQ(cfg.tunnelHost, "https://t.example");
  EXPECT_EQ(cfg.publicURL, "https://p.example");
  EXPECT_THAT(logs, ElementsAre(R"([checkin] manager_host moved: "https://old.example" -> "https://new.example")"));

  logs.clear();
  applyManagerHost(cfg, "ftp://x?key=gw-secret-abcdefgh", "https://t.example/", "https://links.example/", logs);
  EXPECT_EQ(cfg.managerHost, "https://user:gw-secret-abcdefgh@new.example");
  EXPECT_EQ(cfg.publicURL, "https://links.example");
  EXPECT_THAT(logs, ElementsAre(R"([checkin] ignoring malformed manager_host "ftp://x?key=[REDACTED]")"));

  logs.clear();
  const std::string same = cfg.managerHost + "/";
  applyManagerHost(cfg, same, "not a url", "", logs);
  EXPECT_THAT(logs, ElementsAre(R"([checkin] ignoring malformed tunnel_host "not a url")"));
}

TEST(ManagerDegradedTest, OutagesAndServerErrors) {
  struct Case {
    std::optional<std::string> error;
    int status;
    bool degraded;
  };
  const Case cases[] = {
      {"dial tcp: connection refused", 0, true},
      {"read: connection reset by peer", 0, true},
      {"unexpected EOF", 200, true},
      {"manager temporarily unavailable", 0, true},
      {std::nullopt, 503, true},
      {std::nullopt, 500, true},
      {std::nullopt, 404, false},
      {std::nullopt, 600, false},
      {"bad request body", 400, false},
      {"eof in lower case", 0, false},
  };
  for (const Case& c : cases) {
    std::optional<Error> err;
    if (c.error) err.emplace(*c.error);
    EXPECT_EQ(IsManagerDegraded(err ? &*err : nullptr, c.status), c.degraded)
        << c.error.value_or("<none>") << " " << c.status;
  }
}

}  // namespace
}  // namespace kelto
