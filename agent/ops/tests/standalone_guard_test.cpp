// The outbound guard's decisions, the manager hosts it blocks, and the daily update's timing and
// refusals.
#include "ops/standalone_guard.hpp"

#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/http_client.hpp"
#include "base/wrapping_transport.hpp"
#include "core/config.hpp"
#include "fakes/fake_model_server.hpp"
#include "ops/update_verify.hpp"
#include "support/log_capture.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using testing::FakeModelServer;
using testing::LogCapture;
using testing::ScriptedResponse;

// Answers 200 to everything and keeps the URLs it was given.
class RecordingTransport final : public http::Transport {
 public:
  Result<http::ClientResponse> roundTrip(const Context&, http::ClientRequest request) override {
    urls.push_back(request.url);
    http::ClientResponse resp;
    resp.status = 200;
    return resp;
  }
  std::vector<std::string> urls;
};

// The logged messages that begin with prefix, without the time and place in front.
std::vector<std::string> logged(const LogCapture& log, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& line : log.containing(prefix)) out.push_back(line.substr(line.find(prefix)));
  return out;
}

class ConfigScope {
 public:
  explicit ConfigScope(const std::function<void(Config&)>& edit) {
    Config c = defaultConfig();
    edit(c);
    publishConfig(c);
  }
  ~ConfigScope() { publishConfig(defaultConfig()); }
};

TEST(ManagerHosts, NormalisesEachSettingAndSkipsBlanks) {
  ConfigScope cfg([](Config& c) {
    c.managerHost = " Manager.Example.COM. ";
    c.tunnelHost = "http://127.0.0.1:8080/api";
    c.publicURL = "https://user:pw@[::1]:9443/x";
  });
  EXPECT_EQ(managerHosts(),
            (std::vector<GuardedHost>{{"manager.example.com", 0}, {"127.0.0.1", 8080}, {"::1", 9443}}));
  std::vector<std::string> names;
  for (const auto& h : managerHosts()) names.push_back(guardedHostText(h));
  EXPECT_EQ(names, (std::vector<std::string>{"manager.example.com", "127.0.0.1:8080", "[::1]:9443"}));

  ConfigScope blank([](Config& c) { c.managerHost = "  "; });
  EXPECT_TRUE(managerHosts().empty());
}

TEST(StandaloneGuard, PassesOnlyWhatAStandaloneAgentStillSendsToItsManager) {
  const struct {
    const char* method;
    const char* url;
    bool auth;
    bool remote;
    bool linked;
    bool passes;
  } cases[] = {
      {"GET", "https://other.example/api/x", true, false, false, true},
      {"POST", "https://m.example/api/v1/pairings/redeem", false, false, false, false},
      {"POST", "https://M.EXAMPLE./api/v1/x", false, false, false, false},
      {"POST", "https://m.example:8443/api/v1/x", false, false, false, false},  // no port named: all ports
      {"GET", "https://m.example/binary-dir/version", false, false, false, true},
      {"GET", "https://m.example/binary-dir/version", true, false, false, false},
      {"POST", "https://m.example/binary-dir/version", false, false, false, false},
      {"GET", "https://m.example/binary-dir/../api/agents", false, false, false, false},
      {"GET", "https://m.example/binary-dir/%2e%2e/api/agents", false, false, false, false},
      {"POST", "https://m.example/api/link/poll", true, false, false, true},
      {"POST", "https://m.example/api/agent-heartbeat", true, false, false, false},
      {"POST", "https://m.example/api/agent-heartbeat", true, true, false, true},
      {"POST", "https://m.example/api/agent-heartbeat", true, false, true, true},
      {"POST", "https://m.example/v1/chat/completions", true, true, false, false},
      {"POST", "https://m.example/v1/chat/completions", true, false, true, true},
      {"POST", "http://127.0.0.1:7000/api/x", false, false, false, false},
      {"POST", "http://127.0.0.1:7001/api/x", false, false, false, true},  // port named: only that one
      {"POST", "http://localhost:7000/api/x", false, false, false, true},
  };
  for (const auto& c : cases) {
    ConfigScope cfg([&](Config& conf) {
      conf.remoteAccess = c.remote;
      conf.cloudLinked = c.linked;
    });
    auto inner = std::make_shared<RecordingTransport>();
    auto guard = standaloneGuardTransport(inner, {{"m.example", 0}, {"127.0.0.1", 7000}});
    http::ClientRequest req;
    req.method = c.method;
    req.url = c.url;
    if (c.auth) req.headers.set("Authorization", "Bearer T");
    auto r = guard->roundTrip(Context::background(), std::move(req));
    EXPECT_EQ(r.has_value(), c.passes) << c.method << " " << c.url;
    EXPECT_EQ(inner->urls.size(), c.passes ? 1u : 0u) << c.url;
    if (!r) {
      EXPECT_EQ(r.error().text(), "standalone mode: manager communication is disabled");
    }
  }
}

TEST(StandaloneGuard, LogsEachRefusedMethodAndPathOnceAcrossCopies) {
  LogCapture log;
  auto guard = standaloneGuardTransport(std::make_shared<RecordingTransport>(), {{"127.0.0.1", 7000}});
  // The process client rebuilds the chain around its own inner transport; the copy shares the log.
  auto copy = dynamic_cast<http::WrappingTransport&>(*guard).rewrap(std::make_shared<RecordingTransport>());
  const struct {
    http::Transport* t;
    const char* method;
    const char* url;
  } sent[] = {{guard.get(), "POST", "http://127.0.0.1:7000/api/v1/pairings/redeem"},
              {copy.get(), "POST", "http://127.0.0.1:7000/api/v1/pairings/redeem?again=1"},
              {guard.get(), "GET", "http://127.0.0.1:7000/api/v1/pairings/redeem"}};
  for (const auto& s : sent) {
    http::ClientRequest req;
    req.method = s.method;
    req.url = s.url;
    EXPECT_FALSE(s.t->roundTrip(Context::background(), std::move(req)).has_value()) << s.url;
  }
  EXPECT_EQ(
      logged(log, "[standalone] blocked"),
      (std::vector<std::string>{"[standalone] blocked POST http://127.0.0.1:7000/api/v1/pairings/redeem — "
                                "manager traffic is disabled",
                                "[standalone] blocked GET http://127.0.0.1:7000/api/v1/pairings/redeem — "
                                "manager traffic is disabled"}));
}

TEST(StandaloneGuard, JudgesEveryRedirectHop) {
  auto m = FakeModelServer::create();
  auto o = FakeModelServer::create();
  ASSERT_TRUE(m && o);
  auto manager = std::move(*m);
  auto other = std::move(*o);
  const std::string managerURL = manager->baseURL();
  manager->route("GET", "/binary-dir/version", {ScriptedResponse{.body = "9.9.9"}});
  other->route("GET", "/to-manager",
               {ScriptedResponse{.status = 302}.header("Location", managerURL + "/api/agents")});
  other->route("GET", "/to-update",
               {ScriptedResponse{.status = 302}.header("Location", managerURL + "/binary-dir/version")});
  const int port = std::stoi(managerURL.substr(managerURL.rfind(':') + 1));
  auto guard = standaloneGuardTransport(http::newCurlTransport(), {{"127.0.0.1", port}});
  LogCapture log;
  auto get = [&](const std::string& path) {
    http::ClientRequest req;
    req.url = other->baseURL() + path;
    req.options.followRedirects = true;
    req.options.noProxy = true;
    req.options.timeout = 10s;
    return http::fetch(Context::background(), std::move(req), 1 << 16, guard);
  };
  auto refused = get("/to-manager");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "standalone mode: manager communication is disabled");
  EXPECT_TRUE(manager->requests("GET", "/api/agents").empty());
  EXPECT_EQ(logged(log, "[standalone] blocked"),
            std::vector<std::string>{"[standalone] blocked GET http://127.0.0.1:" + std::to_string(port) +
                                     "/api/agents — manager traffic is disabled"});
  // The anonymous update download is still let through, after a redirect too.
  auto update = get("/to-update");
  ASSERT_TRUE(update) << update.error().text();
  EXPECT_EQ(update->body, "9.9.9");
}

TEST(AutoUpdateLoop, WaitsAFewMinutesThenDailyUntilAnUpdateIsInstalled) {
  FakeClock clock;
  int checks = 0;
  AutoUpdateLoopDeps deps{.clock = &clock,
                          .jitter = [](int max) { return std::chrono::seconds(max); },
                          .check =
                              [&](const Context&, const std::string& base) {
                                EXPECT_EQ(base, "http://127.0.0.1:9");
                                return ++checks == 3;
                              }};
  {
    ConfigScope cfg([](Config& c) { c.updateBase = "http://127.0.0.1:9/"; });
    LogCapture log;
    standaloneAutoUpdateLoop(Context::background(), deps);
    EXPECT_EQ(checks, 3);
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{299s, 89999s, 89999s}));
    EXPECT_EQ(logged(log, "[auto-update]"),
              (std::vector<std::string>{"[auto-update] daily check enabled — http://127.0.0.1:9/binary-dir "
                                        "(first check in a few minutes)"}));
  }
  ConfigScope off([](Config& c) { c.disableAutoUpdate = true; });
  LogCapture log;
  standaloneAutoUpdateLoop(Context::background(), deps);
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(logged(log, "[auto-update]"),
            (std::vector<std::string>{"[auto-update] disabled (disable_auto_update=true)"}));
}

class PublishedUpdateRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeModelServer::create({.maxBodyBytes = 1 << 20, .keepRequests = true});
    ASSERT_TRUE(s.has_value()) << s.error().text();
    server = std::move(*s);
    server->route("GET", "/binary-dir/version", {ScriptedResponse{.body = "9.9.9\n"}});
    server->route("GET", "/" + updateArtifactPath(),
                  {ScriptedResponse{.body = std::string((1 << 20) + 1, 'x')}});
    cfg.emplace([&](Config& c) { c.updateBase = server->baseURL(); });
  }
  // Nothing of an install is left beside the test program.
  static bool noLeftovers() {
    const auto exe = std::filesystem::path(runningProgramPath());
    for (const auto& e : std::filesystem::directory_iterator(exe.parent_path())) {
      if (e.path().filename().string().starts_with(exe.filename().string() + ".new")) return false;
    }
    return true;
  }
  std::unique_ptr<FakeModelServer> server;
  std::optional<ConfigScope> cfg;
};

TEST_F(PublishedUpdateRefusalTest, AnUnsignedBuildIsDiscarded) {
  LogCapture log;
  const std::string before = fileMD5(runningProgramPath());
  EXPECT_FALSE(checkAndApplyUpdate(Context::background(), server->baseURL()));
  EXPECT_EQ(log.containing("[auto-update] signature check failed — discarded").size(), 1u);
  EXPECT_EQ(server->requests("GET", "/" + updateArtifactPath()).size(), 1u);
  EXPECT_EQ(fileMD5(runningProgramPath()), before);
  EXPECT_TRUE(noLeftovers());
}

// Another process (the selfupdate command beside the service) holds the lock file.
TEST_F(PublishedUpdateRefusalTest, AnInstallInAnotherProcessIsWaitedForByNone) {
  const int fd = ::open((runningProgramPath() + ".update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto r = installVerifiedUpdate(Context::background(), server->baseURL() + "/" + updateArtifactPath());
  ::close(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "An update is already being installed");
  EXPECT_EQ(updateFailureStatus(r.error()), 409);
  EXPECT_TRUE(server->requests("GET", "/" + updateArtifactPath()).empty());
}

}  // namespace
}  // namespace kelto
