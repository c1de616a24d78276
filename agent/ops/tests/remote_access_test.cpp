// Remote access: the route's actions against a fake firewall helper, what each saves, the
// public address rules, the secure-only login, the restart after a mode change and the engine loop.
#include "ops/remote_access.hpp"

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/memory_writer.hpp"
#include "core/config.hpp"
#include "fakes/firewall_helper_dialect.hpp"
#include "manager/tunnel_dispatch.hpp"
#include "ops/firewall_client.hpp"
#include "ops/network_access.hpp"
#include "ops/ops_services.hpp"
#include "ops/web_tls.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeFirewallHelper;
using testing::FakeModelServer;

enum class Via { kPlain, kTLS, kTunnel };

struct Answer {
  int status = 0;
  json body;
};

Answer call(const std::string& method, const std::string& body, Via via = Via::kPlain) {
  http::Request r = http::inProcessRequest(method, "/remote-access", body);
  r.remoteAddr = "127.0.0.1:50000";
  r.tls = via == Via::kTLS;
  if (via == Via::kTunnel) withTunnelTransport(r);
  http::MemoryResponseWriter w;
  handleRemoteAccess(w, r);
  auto j = parseJSON(w.body());
  return {w.statusOr200(), j ? *j : json()};
}

Answer action(const json& body, Via via = Via::kPlain) { return call("POST", body.dump(), via); }

// A managed agent in a data folder of its own; the firewall helper's service answers when
// `helper` is on. Restarts are counted, never run.
class RemoteAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = FakeModelServer::create();
    ASSERT_TRUE(made) << made.error().text();
    server = std::move(*made);
    helper = std::make_unique<FakeFirewallHelper>(*server, "abc");
    env.set("KELTO_FW_URL", server->baseURL() + "/");
    env.unset("KELTO_FW_KEY").unset("OSTRABEL_FW_KEY").unset("QUORVANEL_FW_KEY");
    env.unset("OSTRABEL_FW_URL").unset("QUORVANEL_FW_URL");
    setFwFileRoot(files.path());
    fwServiceForget();
    Config cfg = defaultConfig();
    cfg.dataDir = data.path();
    cfg.port = 18669;
    cfg.managerHost = "https://cloud.example";
    cfg.gatewayToken = "gw-1";
    cfg.agentID = 7;
    cfg.anthropicKey = "sk-ant-from-manager";
    cfg.hubToken = "hub-1";
    cfg.gatewayModels = {"m1"};
    publishConfig(cfg);
    // The restart runs 1.5 s later, maybe after this test: it counts on a counter of its own.
    setRemoteAccessRestartForTesting([n = restarts] { ++*n; });
  }
  void TearDown() override {
    setRemoteAccessRestartForTesting({});
    server.reset();
    setFwFileRoot("");
    fwServiceForget();
    publishConfig(defaultConfig());
  }

  void helperOn() {
    env.set("KELTO_FW_KEY", "abc");
    fwServiceForget();
  }

  json saved() const {
    auto j = parseJSON(testing::readTestFile(data.file("config.json")));
    return j ? *j : json();
  }

  testing::ScopedEnv env;
  testing::TempDir data, files;
  std::unique_ptr<FakeModelServer> server;
  std::unique_ptr<FakeFirewallHelper> helper;
  std::shared_ptr<std::atomic<int>> restarts = std::make_shared<std::atomic<int>>(0);
};

TEST_F(RemoteAccessTest, RouteRefusalsAndTheStatus) {
  EXPECT_EQ(call("GET", "").status, 405);
  EXPECT_EQ(call("GET", "").body["error"], "POST only");
  const std::pair<std::string, std::string> bad[] = {
      {"[1]", "invalid JSON"},
      {"{", "invalid JSON"},
      {R"({"action":5})", "invalid JSON"},
      {R"({"action":"ips","ips":"10.0.0.1"})", "invalid JSON"},
      {R"({"action":"x","pad":")" + std::string(70000, 'a') + "\"}", "invalid JSON"},
      {R"({"action":"bogus"})", "unknown action"},
  };
  for (const auto& [body, error] : bad) {
    Answer a = call("POST", body);
    EXPECT_EQ(a.status, 400) << body.substr(0, 40);
    EXPECT_EQ(a.body["error"], error) << body.substr(0, 40);
  }

  for (const std::string body : {"", "  ", R"({"action":"status"})"}) {
    Answer s = call("POST", body);
    ASSERT_EQ(s.status, 200) << body;
    EXPECT_EQ(s.body["enabled"], false);
    EXPECT_EQ(s.body["standalone"], false);
    EXPECT_EQ(s.body["webui"], false);
    EXPECT_EQ(s.body["port"], 18669);
    EXPECT_EQ(s.body["ips"], json::array());
    EXPECT_TRUE(s.body["network"].is_object());
    EXPECT_FALSE(s.body.contains("tls_sha256"));  // only with TLS on
  }
  EXPECT_EQ(*restarts, 0);
}

TEST_F(RemoteAccessTest, EnableNeedsAnEnforcingHelperAndAManagedAgent) {
  Answer none = action({{"action", "enable"}});
  EXPECT_EQ(none.status, 412);
  EXPECT_EQ(none.body["code"], "firewall_helper");
  EXPECT_EQ(none.body["error"],
            "not enforced on this host: the host firewall helper (kelto-fw) is not installed");

  Config standalone = *config();
  standalone.standalone = true;
  publishConfig(standalone);
  helperOn();
  for (const json& body : {json{{"action", "enable"}},
                           json{{"action", "enable_public"}, {"public_url", "https://agent.example"}}}) {
    Answer a = action(body, Via::kTLS);
    EXPECT_EQ(a.status, 409) << body;
    EXPECT_EQ(a.body["code"], "standalone");
    EXPECT_EQ(a.body["error"], "this agent is already standalone — it is managed on its own machine");
  }
  EXPECT_FALSE(std::filesystem::exists(data.file("config.json")));
  EXPECT_EQ(*restarts, 0);
}

TEST_F(RemoteAccessTest, EnableSwitchesToAnUnmanagedHTTPSAgentOnce) {
  helperOn();
  testing::LogCapture log;
  Answer on = action({{"action", "enable"}});
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.body["ok"], true);
  EXPECT_EQ(on.body["restarting"], true);
  EXPECT_EQ(on.body["port"], 18669);
  const std::string sha = on.body["tls_sha256"];
  EXPECT_EQ(sha, tlsInfo()["fingerprint"].get<std::string>());
  EXPECT_EQ(sha.size(), 95u);  // 32 pairs and 31 colons
  EXPECT_EQ(
      log.containing("[remote-access] enabled by the cloud — restarting as an unmanaged agent, HTTPS on "
                     ":18669")
          .size(),
      1u);
  EXPECT_TRUE(testing::eventually([&] { return *restarts == 1; }));

  const json file = saved();
  EXPECT_EQ(file["remote_access"], true);
  EXPECT_EQ(file["standalone"], true);
  EXPECT_EQ(file["webui_tls"], true);
  EXPECT_EQ(file["webui_enabled"], true);
  EXPECT_EQ(file["webui_user"], "admin");
  const std::string password = file["webui_password"];
  EXPECT_EQ(password.size(), 16u);
  EXPECT_EQ(file["remote_access_since"], file["standalone_since"]);
  EXPECT_FALSE(file.contains("anthropic_key") && !file["anthropic_key"].get<std::string>().empty());
  const auto cfg = config();
  EXPECT_TRUE(cfg->anthropicKey.empty() && cfg->hubToken.empty() && cfg->gatewayModels.empty());
  EXPECT_EQ(cfg->managerHost, "https://cloud.example");  // the cloud keeps its way in
  EXPECT_EQ(cfg->gatewayToken, "gw-1");
  EXPECT_EQ(cfg->agentID, 7);
  EXPECT_FALSE(cfg->remoteAccessPrevTLS);

  // Again: nothing changes and no restart follows.
  Answer again = action({{"action", "enable"}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body["restarting"], false);
  EXPECT_EQ(again.body["tls_sha256"], sha);
  EXPECT_EQ(config()->webuiPassword, password);

  // TLS turned off since: on again, with a new password.
  Config off = *config();
  off.webuiTLS = false;
  publishConfig(off);
  Answer renewed = action({{"action", "enable"}});
  EXPECT_EQ(renewed.body["restarting"], true);
  EXPECT_NE(config()->webuiPassword, password);
  EXPECT_TRUE(testing::eventually([&] { return *restarts == 2; }));

  Answer status = action({{"action", "status"}});
  EXPECT_EQ(status.body["enabled"], true);
  EXPECT_EQ(status.body["webui"], true);
  EXPECT_EQ(status.body["tls_sha256"], sha);
}

TEST_F(RemoteAccessTest, TheLoginGoesOnlyOverASecureRequest) {
  Answer off = action({{"action", "credentials"}}, Via::kTLS);
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(off.body["error"], "remote access is off");

  helperOn();
  ASSERT_EQ(action({{"action", "enable"}}).status, 200);
  Answer plain = action({{"action", "credentials"}});
  EXPECT_EQ(plain.status, 403);
  EXPECT_EQ(plain.body, json({{"error", "the web-UI login is only sent over HTTPS"}}));
  for (Via via : {Via::kTLS, Via::kTunnel}) {
    Answer login = action({{"action", "credentials"}}, via);
    ASSERT_EQ(login.status, 200);
    EXPECT_EQ(login.body["webui_user"], "admin");
    EXPECT_EQ(login.body["webui_password"], config()->webuiPassword);
  }
}

TEST(RemoteAccessPublicURL, OnlyAnHTTPSRoot) {
  const std::pair<std::string, std::string> accepted[] = {
      {"https://agent.example", "https://agent.example"},
      {" https://agent.example/ ", "https://agent.example"},
      {"https://agent.example:8443//", "https://agent.example:8443"},
      {"HTTPS://Agent.example", "https://Agent.example"},
      {"https://[2001:db8::1]:443/", "https://[2001:db8::1]:443"},
  };
  for (const auto& [in, out] : accepted) {
    auto got = remoteAccessPublicURL(in);
    ASSERT_TRUE(got) << in << ": " << got.error().text();
    EXPECT_EQ(*got, out);
  }
  const std::string notHTTPS = "public_url must be an https:// address";
  const std::pair<std::string, std::string> refused[] = {
      {"http://agent.example", notHTTPS},
      {"agent.example", notHTTPS},
      {"https://", notHTTPS},
      {"https://:443", notHTTPS},
      {"https://u:p@agent.example", notHTTPS},
      {"https://agent.example/?x=1", notHTTPS},
      {"https://agent.example#top", notHTTPS},
      {"https://agent.example:port", notHTTPS},
      {"https://agent example", notHTTPS},
      {"https://agent.example/app", "public_url must be the site's root, without a path"},
  };
  for (const auto& [in, error] : refused) {
    auto got = remoteAccessPublicURL(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().text(), error) << in;
  }
}

TEST_F(RemoteAccessTest, PublicModeAnswersTheLoginAndListensOnLoopback) {
  EXPECT_EQ(action({{"action", "enable_public"}, {"public_url", "https://agent.example"}}).status, 403);
  Answer bad = action({{"action", "enable_public"}, {"public_url", "http://agent.example"}}, Via::kTunnel);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["code"], "public_url");

  testing::LogCapture log;
  Answer on = action({{"action", "enable_public"}, {"public_url", "https://agent.example/"}}, Via::kTunnel);
  ASSERT_EQ(on.status, 200) << on.body;
  const auto cfg = config();
  EXPECT_EQ(on.body, json({{"ok", true},
                           {"restarting", true},
                           {"public_url", "https://agent.example"},
                           {"listen", "127.0.0.1:18669"},
                           {"tls", false},
                           {"webui_user", "admin"},
                           {"webui_password", cfg->webuiPassword},
                           {"version", cfg->version}}));
  EXPECT_EQ(cfg->webuiPassword.size(), 16u);
  EXPECT_TRUE(cfg->remoteAccessLoopback);
  EXPECT_FALSE(cfg->webuiTLS);  // the public address carries the TLS
  EXPECT_EQ(
      log.containing("[remote-access] enabled by the cloud behind https://agent.example — restarting as an "
                     "unmanaged agent on 127.0.0.1:18669")
          .size(),
      1u);
  EXPECT_TRUE(testing::eventually([&] { return *restarts == 1; }));
  EXPECT_TRUE(helper->changes().empty());  // the helper is not asked in public mode

  Answer same = action({{"action", "enable_public"}, {"public_url", "https://agent.example"}}, Via::kTLS);
  EXPECT_EQ(same.body["restarting"], false);
  EXPECT_EQ(same.body["webui_password"], cfg->webuiPassword);

  // Off again: the loopback address it set goes with it.
  Answer disabled = action({{"action", "disable"}});
  EXPECT_EQ(disabled.body, json({{"ok", true}, {"restarting", true}}));
  EXPECT_TRUE(config()->bindAddr.empty());
  EXPECT_FALSE(config()->remoteAccessLoopback);
  EXPECT_TRUE(config()->remoteAccessPublicURL.empty());
}

TEST_F(RemoteAccessTest, PublicModeKeepsAChosenListenAddress) {
  Config chosen = *config();
  chosen.bindAddr = "::1";
  publishConfig(chosen);
  Answer on = action({{"action", "enable_public"}, {"public_url", "https://agent.example"}}, Via::kTLS);
  ASSERT_EQ(on.status, 200);
  EXPECT_EQ(on.body["listen"], "[::1]:18669");
  EXPECT_FALSE(config()->remoteAccessLoopback);
  ASSERT_EQ(action({{"action", "disable"}}).status, 200);
  EXPECT_EQ(config()->bindAddr, "::1");
}

TEST_F(RemoteAccessTest, DeviceAddresses) {
  EXPECT_EQ(action({{"action", "ips"}, {"ips", {"10.1.2.3"}}}).body["error"], "remote access is off");
  helperOn();
  ASSERT_EQ(action({{"action", "enable"}}).status, 200);

  Answer absent = action({{"action", "ips"}});
  EXPECT_EQ(absent.status, 400);
  EXPECT_EQ(absent.body["error"], "ips required");
  EXPECT_EQ(action({{"action", "ips"}, {"ips", {"10.0.0.0/0"}}}).body["error"],
            "10.0.0.0/0 would open the ports to everyone");
  json many = json::array();
  for (int i = 0; i < 101; ++i) many.push_back("10.2.0." + std::to_string(i));
  Answer tooMany = action({{"action", "ips"}, {"ips", many}});
  EXPECT_EQ(tooMany.status, 400);
  EXPECT_EQ(tooMany.body["error"], "too many addresses");

  testing::LogCapture log;
  Answer set = action({{"action", "ips"}, {"ips", {"::ffff:10.1.2.3", "10.1.2.3", "2001:DB8::9"}}});
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(config()->remoteAccessIps, (std::vector<std::string>{"10.1.2.3", "2001:db8::9"}));
  EXPECT_EQ(set.body["remote_ips"], json({"10.1.2.3", "2001:db8::9"}));
  auto users = helper->state()["users"];
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0]["source"], "app");
  EXPECT_EQ(log.containing("[remote-access] 2 app device address(es) open: enforced=").size(), 1u);

  Answer cleared = action({{"action", "ips"}, {"ips", json::array()}});
  EXPECT_EQ(cleared.status, 200);
  EXPECT_TRUE(config()->remoteAccessIps.empty());
  EXPECT_TRUE(helper->state()["users"].empty());
}

TEST_F(RemoteAccessTest, DisableReturnsToAManagedAgent) {
  EXPECT_EQ(action({{"action", "disable"}}).body, json({{"ok", true}, {"restarting", false}}));
  EXPECT_EQ(*restarts, 0);

  helperOn();
  Config tls = *config();
  tls.webuiTLS = true;
  publishConfig(tls);
  ASSERT_EQ(action({{"action", "enable"}}).status, 200);
  EXPECT_TRUE(config()->remoteAccessPrevTLS);
  ASSERT_EQ(action({{"action", "ips"}, {"ips", {"10.1.2.3"}}}).status, 200);
  ASSERT_FALSE(helper->state()["users"].empty());

  testing::LogCapture log;
  Answer off = action({{"action", "disable"}});
  EXPECT_EQ(off.body, json({{"ok", true}, {"restarting", true}}));
  const auto cfg = config();
  EXPECT_FALSE(cfg->remoteAccess || cfg->standalone || cfg->webuiEnabled || cfg->remoteAccessPrevTLS);
  EXPECT_TRUE(cfg->webuiTLS);  // as before remote access
  EXPECT_TRUE(cfg->webuiPassword.empty() && cfg->remoteAccessIps.empty() && cfg->standaloneSince.empty());
  EXPECT_TRUE(helper->state()["users"].empty());  // the devices are closed again
  EXPECT_FALSE(saved().value("remote_access", false));
  EXPECT_EQ(log.containing("[remote-access] disabled by the cloud — restarting as a managed agent").size(),
            1u);
  EXPECT_TRUE(testing::eventually([&] { return *restarts == 2; }));
}

TEST_F(RemoteAccessTest, AFailedSaveAnswers500AndChangesNothing) {
  helperOn();
  auto pair = ensureSelfSignedCert(false);
  ASSERT_TRUE(pair) << pair.error().text();
  // A data folder below a file, which even root cannot write in; the certificate is configured
  // elsewhere, so only the save fails.
  testing::writeTestFile(files.file("plain"), "x");
  Config broken = *config();
  broken.dataDir = files.file("plain/data");
  broken.webuiTLSCert = pair->cert;
  broken.webuiTLSKey = pair->key;
  publishConfig(broken);

  Answer on = action({{"action", "enable"}});
  EXPECT_EQ(on.status, 500);
  EXPECT_TRUE(on.body["error"].get<std::string>().starts_with("cannot save the configuration: ")) << on.body;
  const auto after = config();
  EXPECT_FALSE(after->remoteAccess || after->standalone || after->webuiEnabled || after->webuiTLS);
  EXPECT_EQ(after->anthropicKey, "sk-ant-from-manager");
  EXPECT_TRUE(after->webuiPassword.empty());
  EXPECT_EQ(*restarts, 0);
}

TEST_F(RemoteAccessTest, TheCloudEngineLoopTriesThirtyTimesWhileWanted) {
  Config on = *config();
  on.remoteAccess = true;
  on.standalone = true;
  on.anthropicKey.clear();
  publishConfig(on);
  ASSERT_TRUE(remoteAccessWantsCloudEngine());

  FakeClock clock;
  int tries = 0;
  testing::LogCapture log;
  remoteAccessCloudEngineLoop(Context::background(), clock, [&]() -> Status {
    ++tries;
    return fail("connection refused");
  });
  EXPECT_EQ(tries, 30);
  const auto sleeps = clock.sleeps();
  ASSERT_EQ(sleeps.size(), 29u);
  const std::chrono::seconds first[] = {5s, 10s, 20s, 40s, 80s, 160s, 320s, 320s};
  for (size_t i = 0; i < std::size(first); ++i) EXPECT_EQ(sleeps[i], first[i]) << i;
  EXPECT_EQ(sleeps.back(), 320s);
  EXPECT_EQ(
      log.containing("[remote-access] no engine yet — the cloud's /v1 did not answer (connection refused); "
                     "retrying")
          .size(),
      7u);  // attempts 1, 5, 10, 15, 20, 25 and 30

  tries = 0;
  log.clear();
  remoteAccessCloudEngineLoop(Context::background(), clock,
                              [&]() -> Status { return ++tries < 3 ? fail("not yet") : Status{}; });
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(log.containing("[remote-access] engine: the cloud's /v1 at https://cloud.example, model").size(),
            1u);

  // Linked to the cloud already, or without the cloud's token: not wanted, not tried.
  for (auto edit : {+[](Config& c) { c.cloudLinked = true; }, +[](Config& c) { c.gatewayToken.clear(); },
                    +[](Config& c) { c.remoteAccess = false; }}) {
    Config c = on;
    edit(c);
    publishConfig(c);
    EXPECT_FALSE(remoteAccessWantsCloudEngine());
    tries = 0;
    remoteAccessCloudEngineLoop(Context::background(), clock, [&]() -> Status {
      ++tries;
      return {};
    });
    EXPECT_EQ(tries, 0);
  }
}

}  // namespace
}  // namespace kelto
