// The cloud account link against a fake cloud on loopback: the device-code flow and its endings,
// the pasted token, the engine switch and its undoing, the route's refusals, and the heartbeat.
#include "manager/cloud_link.hpp"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/tasks.hpp"
#include "core/build_info.hpp"
#include "core/config.hpp"
#include "core/config_commit.hpp"
#include "fakes/catalog_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "manager/manager_services.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/recording_writer.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;

constexpr std::string_view kToken = "gw-cloud-token-0123456789";

json models(std::string defaultID = "m1") {
  json out = json::array();
  for (const char* id : {"m0", "m1"}) {
    json e = {{"id", id}};
    if (id == defaultID) e["default"] = true;
    out.push_back(e);
  }
  return out;
}

class CloudLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeModelServer::create();
    ASSERT_TRUE(s) << s.error().text();
    cloud = std::move(*s);
    saved = *config();
    Config c = saved;
    c.dataDir = dir.path();
    c.cloudURL = cloud->baseURL() + "/";
    c.cloudLinked = false;
    c.remoteAccess = false;
    c.standalone = false;
    c.managerHost.clear();
    c.gatewayToken.clear();
    c.agentID = 0;
    c.agentName = "Ana's agent";
    c.version = "9.9.9";
    c.provider = "anthropic";
    c.agentType = "standard";
    c.anthropicModel = "claude-x";
    c.openaiCompatURL.clear();
    c.openaiCompatKey.clear();
    c.cloudPrevEngine.reset();
    publishConfig(c);
    resetCloudLinkForTesting();
    setCloudTimingForTesting(CloudTiming{.heartbeatEvery = 1h, .pollSecond = 5ms, .requestTimeout = 5s});
    setCloudTaskStarter([this](std::string name, std::function<void(const Context&)> fn) {
      tasks.start(std::move(name), std::move(fn));
    });
    catalog::serveCatalog(*cloud, models());
    cloud->route(
        "POST", "/api/agent-heartbeat",
        {jsonAnswer(200,
                    {{"agent_id", 7}, {"name", "Ana cloud"}, {"balance_usd", 12.5}, {"balance_ok", false}})});
  }
  void TearDown() override {
    (void)tasks.stop(std::chrono::steady_clock::now() + 5s);
    setCloudTaskStarter({});
    setCloudTimingForTesting(std::nullopt);
    resetCloudLinkForTesting();
    publishConfig(saved);
  }

  void serveStart(int expiresIn = 600, int interval = 0, std::string code = "ABCD-1234") {
    cloud->route("POST", "/api/link/start",
                 {jsonAnswer(200, {{"code", code},
                                   {"device_secret", "dev-secret"},
                                   {"verify_url", "https://cloud.example/link"},
                                   {"expires_in", expiresIn},
                                   {"interval", interval}})});
  }
  static json approved(std::string host = "") {
    return {{"status", "approved"},
            {"gateway_token", kToken},
            {"manager_host", host},
            {"agent_id", 7},
            {"agent_name", "Ana"}};
  }

  std::pair<int, json> call(std::string method, std::string body = {}) {
    RecordingWriter w;
    auto r = makeRequest(std::move(method), "/ui/api/cloud", std::move(body));
    uiHandleCloud(w, r);
    auto j = parseJSON(w.body());
    return {w.status(), j ? *j : json()};
  }
  std::pair<int, json> post(const json& body) { return call("POST", body.dump()); }

  std::string pendingStatus() {
    auto st = cloudStatus();
    return st.contains("pending") ? st["pending"].value("status", "") : "";
  }

  std::unique_ptr<FakeModelServer> cloud;
  Config saved;
  TempDir dir;
  TaskGroup tasks{Context::background()};
  LogCapture log;
};

TEST_F(CloudLinkTest, ApprovedLinkTakesTheCloudEngineAndUnlinkPutsItBack) {
  serveStart();
  cloud->route("POST", "/api/link/poll",
               {jsonAnswer(200, {{"status", "pending"}}), jsonAnswer(200, approved())});
  // Keys are matched without regard to case.
  auto [status, body] = post({{"ACTION", "link"}});
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body["pending"]["status"], "pending");
  EXPECT_EQ(body["pending"]["code"], "ABCD-1234");
  EXPECT_EQ(body["pending"]["verify_url"], "https://cloud.example/link");
  EXPECT_EQ(
      log.containing("[cloud] link started: code ABCD-1234 — approve at https://cloud.example/link").size(),
      1u);

  const auto start = cloud->requests("POST", "/api/link/start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].header("Authorization"), "");
  EXPECT_EQ(start[0].header("Content-Type"), "application/json");
  const json sent = start[0].json();
  EXPECT_EQ(sent["name"], "Ana's agent");
  EXPECT_EQ(sent["version"], "9.9.9");
  EXPECT_EQ(sent["os"], std::string(kBuildOS));
  EXPECT_EQ(sent["app"], "kelto-agent");

  ASSERT_TRUE(eventually([&] { return pendingStatus() == "approved"; })) << cloudStatus();
  const auto polls = cloud->requests("POST", "/api/link/poll");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].json(), (json{{"code", "ABCD-1234"}, {"device_secret", "dev-secret"}}));
  // An interval under 2 s is polled every 3.
  EXPECT_GE(polls[1].at - polls[0].at, 15ms);

  const std::string base = cloud->baseURL();
  auto cfg = config();
  EXPECT_TRUE(cfg->cloudLinked);
  EXPECT_TRUE(cfg->standalone);
  EXPECT_EQ(cfg->managerHost, base);  // no manager_host in the answer: the cloud base
  EXPECT_EQ(cfg->agentID, 7);
  EXPECT_EQ(cfg->provider, "openai_compat");
  EXPECT_EQ(cfg->openaiCompatURL, base + "/v1");
  EXPECT_EQ(cfg->openaiCompatKey, kToken);
  EXPECT_EQ(cfg->anthropicModel, "m1");
  ASSERT_TRUE(cfg->cloudPrevEngine);
  EXPECT_EQ(cfg->cloudPrevEngine->provider, "anthropic");
  EXPECT_EQ(cfg->cloudPrevEngine->model, "claude-x");
  const auto file = parseJSON(*readFile(configFilePath(*cfg)));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["cloud_prev_engine"]["provider"], "anthropic");
  EXPECT_EQ(log.containing("[cloud] linked to " + base + " as agent 7 \"Ana\" — engine m1, 2 models offered")
                .size(),
            1u);

  ASSERT_TRUE(cloud->waitForRequests("POST", "/api/agent-heartbeat", 1, 5s));
  const auto beat = cloud->requests("POST", "/api/agent-heartbeat")[0];
  EXPECT_EQ(beat.header("Authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(beat.json()["model"], "m1");
  ASSERT_TRUE(eventually([&] { return cloudStatus().value("agent_name", "") == "Ana cloud"; }));
  const json st = cloudStatus();
  EXPECT_EQ(st["linked"], true);
  EXPECT_EQ(st["engine_cloud"], true);
  EXPECT_FALSE(st.contains("engine_desc"));
  EXPECT_EQ(st["balance_usd"], 12.5);
  EXPECT_EQ(st["balance_ok"], false);
  EXPECT_NE(st["last_heartbeat"], "0001-01-01T00:00:00Z");

  auto [ustatus, ubody] = post({{"action", "unlink"}});
  ASSERT_EQ(ustatus, 200) << ubody;
  cfg = config();
  EXPECT_FALSE(cfg->cloudLinked);
  EXPECT_EQ(cfg->provider, "anthropic");
  EXPECT_EQ(cfg->anthropicModel, "claude-x");
  EXPECT_EQ(cfg->openaiCompatKey, "");
  EXPECT_EQ(cfg->gatewayToken, "");
  EXPECT_FALSE(cfg->cloudPrevEngine);
  EXPECT_EQ(ubody["linked"], false);
  EXPECT_EQ(log.containing("[cloud] unlinked").size(), 1u);
  for (const std::string& line : log.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr(kToken))) << line;
}

TEST_F(CloudLinkTest, TheRouteRefusesWhatItDoesNotKnow) {
  struct Case {
    std::string method, body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"POST", R"({"action":"bogus"})", 400, "unknown action"},
      {"POST", "not json", 400, "unknown action"},
      {"POST", "", 400, "unknown action"},
      {"POST", R"({"action":5})", 400, "unknown action"},
      {"POST", R"({"action":"link","token":7})", 400, "unknown action"},  // one bad member voids the body
      {"DELETE", "", 405, "method not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto [status, body] = call(c.method, c.body);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body["error"], c.error);
    if (c.status == 400) {
      EXPECT_EQ(body["status"]["linked"], false);
    }
  }
  EXPECT_EQ(call("GET").first, 200);
  EXPECT_EQ(post({{"action", "status"}}).second["default_cloud"], cloud->baseURL());
  EXPECT_EQ(post({{"action", "retry"}}).second["error"], "nothing to retry — start the link again");
  EXPECT_EQ(post({{"action", "use_cloud_engine"}}).second["error"], "not linked to Kelto Cloud");
  EXPECT_EQ(cloud->requestCount(), 0u);
}

TEST_F(CloudLinkTest, StartRefusalsAndCloudErrors) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"linked", [&] { publishConfigEdit([](Config& c) { c.cloudLinked = true; }); },
       "already linked — disconnect first"},
      {"remote access", [&] { publishConfigEdit([](Config& c) { c.remoteAccess = true; }); },
       "this agent already belongs to a Kelto Cloud account (remote access from the Kelto app) — manage it "
       "from the cloud dashboard"},
      {"message",
       [&] {
         cloud->route("POST", "/api/link/start", {jsonAnswer(503, {{"error", {{"message", "busy"}}}})});
       },
       "cloud answered 503: busy"},
      {"empty text",
       [&] {
         cloud->route("POST", "/api/link/start", {jsonAnswer(400, {{"error", ""}})});
       },
       "cloud answered 400: "},
      {"no code",
       [&] {
         cloud->route("POST", "/api/link/start", {jsonAnswer(200, {{"device_secret", "s"}})});
       },
       "unexpected answer from the cloud"},
      {"unreachable", [&] { publishConfigEdit([](Config& c) { c.cloudURL = "http://127.0.0.1:1"; }); },
       "cannot reach http://127.0.0.1:1: "},
  };
  const Config before = *config();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publishConfig(before);
    c.arrange();
    auto [status, body] = post({{"action", "link"}});
    EXPECT_EQ(status, 400);
    EXPECT_THAT(body["error"].get<std::string>(), ::testing::StartsWith(c.error));
    EXPECT_FALSE(body["status"].contains("pending"));
  }
  EXPECT_EQ(cloudErr(500, "  <html>" + std::string(300, 'x')),
            "cloud answered 500: <html>" + std::string(194, 'x'));
  EXPECT_EQ(cloudErr(502, R"({"error":{"message":""}})"), R"(cloud answered 502: {"error":{"message":""}})");
}

TEST_F(CloudLinkTest, PollerEndings) {
  struct Case {
    std::string name;
    int expiresIn;
    std::vector<ScriptedResponse> polls;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"denied", 600, {jsonAnswer(200, {{"status", "denied"}})}, "denied"},
      {"claimed", 600, {jsonAnswer(200, {{"status", "claimed"}})}, "claimed"},
      {"cloud says expired", 600, {jsonAnswer(200, {{"status", "expired"}})}, "expired"},
      {"time ran out", 0, {jsonAnswer(200, {{"status", "pending"}})}, "expired"},
      {"failures until the end", 0, {jsonAnswer(500, {{"error", "x"}})}, "expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetCloudLinkForTesting();
    cloud->clearRequests();
    serveStart(c.expiresIn, 2);
    cloud->route("POST", "/api/link/poll", c.polls);
    ASSERT_EQ(post({{"action", "link"}}).first, 200);
    ASSERT_TRUE(eventually([&] { return pendingStatus() == c.want; })) << cloudStatus();
    EXPECT_EQ(cloud->requests("POST", "/api/link/poll").size(), 1u);
    EXPECT_FALSE(config()->cloudLinked);
  }
}

TEST_F(CloudLinkTest, CancelEndsThePollerAndAPollPastExpiryExpires) {
  serveStart(600, 2);
  cloud->route("POST", "/api/link/poll", {jsonAnswer(200, {{"status", "pending"}})});
  ASSERT_EQ(post({{"action", "link"}}).first, 200);
  ASSERT_TRUE(cloud->waitForRequests("POST", "/api/link/poll", 1, 5s));
  auto [status, body] = post({{"action", "cancel"}});
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(body.contains("pending"));
  const size_t seen = cloud->requests("POST", "/api/link/poll").size();
  std::this_thread::sleep_for(60ms);  // several intervals of the scaled timer
  EXPECT_LE(cloud->requests("POST", "/api/link/poll").size(), seen + 1);

  // The poller would not look again for an hour; the poll action sees the link expired.
  setCloudTimingForTesting(CloudTiming{.heartbeatEvery = 1h, .pollSecond = 1h, .requestTimeout = 5s});
  serveStart(0, 2, "EFGH");
  ASSERT_EQ(post({{"action", "link"}}).first, 200);
  std::this_thread::sleep_for(5ms);
  auto [pstatus, pbody] = post({{"action", "poll"}});
  EXPECT_EQ(pstatus, 200);
  EXPECT_EQ(pbody["pending"]["status"], "expired");
  EXPECT_LE(pbody["pending"]["expires_in"].get<int>(), 0);
}

TEST_F(CloudLinkTest, ACatalogFailureLeavesTheLinkAsItWasAndRetryTriesAgain) {
  catalog::serveCatalogError(*cloud, 502, "models down");
  serveStart();
  cloud->route("POST", "/api/link/poll", {jsonAnswer(200, approved(cloud->baseURL() + "/"))});
  const Config before = *config();
  ASSERT_EQ(post({{"action", "link"}}).first, 200);
  ASSERT_TRUE(eventually([&] { return pendingStatus() == "error"; })) << cloudStatus();
  EXPECT_THAT(cloudStatus()["pending"]["error"].get<std::string>(),
              HasSubstr("the cloud did not answer " + cloud->baseURL() + "/v1/models: "));
  EXPECT_EQ(*config(), before);

  catalog::serveCatalog(*cloud, json::array({{{"id", "only"}}}));
  auto [status, body] = post({{"action", "retry"}});
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body["pending"]["status"], "approved");
  EXPECT_TRUE(config()->cloudLinked);
  EXPECT_EQ(config()->anthropicModel, "only");  // no entry marked default: the first
}

// A signed-in page must not make any server it likes the engine of later conversations.
TEST_F(CloudLinkTest, ClaimTakesOnlyTheLinksOwnCloud) {
  const std::string base = cloud->baseURL();
  struct Case {
    std::string name, cloudURL, host, token, error;
  };
  const Case refused[] = {
      {"another host", base, "http://127.0.0.1:1", "t", "claim refused: http://127.0.0.1:1 is not the cloud"},
      {"another port on the same host", base, "http://127.0.0.1:" + std::to_string(cloud->port() + 1), "t",
       "claim refused: "},
      {"plain http off loopback", "http://cloud.example", "", "t",
       "claim refused: http://cloud.example is not an https address"},
      {"no token", base, "", "  ", "token is required"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    publishConfigEdit([&](Config& cfg) { cfg.cloudURL = c.cloudURL; });
    auto [status, body] = post({{"action", "claim"}, {"host", c.host}, {"token", c.token}});
    EXPECT_EQ(status, 400);
    EXPECT_THAT(body["error"].get<std::string>(), ::testing::StartsWith(c.error));
    EXPECT_FALSE(config()->cloudLinked);
  }
  EXPECT_EQ(cloud->requestCount(), 0u);

  // The link's own cloud, written differently, is taken; one heartbeat brings the agent's id.
  publishConfigEdit([&](Config& cfg) { cfg.cloudURL = base; });
  std::string upper = base;
  std::transform(upper.begin(), upper.begin() + 4, upper.begin(), ::toupper);
  auto [status, body] = post({{"Action", "claim"}, {"Host", " " + upper + "/ "}, {"TOKEN", kToken}});
  ASSERT_EQ(status, 200) << body;
  EXPECT_TRUE(config()->cloudLinked);
  EXPECT_EQ(config()->agentID, 7);
  EXPECT_EQ(body["agent_name"], "Ana cloud");
  const auto file = parseJSON(*readFile(configFilePath(*config())));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["agent_id"], 7);

  // A second claim on a linked agent keeps the engine remembered the first time.
  ASSERT_EQ(post({{"action", "claim"}, {"token", "other-token-0123"}}).first, 200);
  ASSERT_TRUE(config()->cloudPrevEngine);
  EXPECT_EQ(config()->cloudPrevEngine->provider, "anthropic");
  EXPECT_EQ(config()->gatewayToken, "other-token-0123");
}

TEST_F(CloudLinkTest, UseCloudEngineUnderRemoteAccessReplacesTheRememberedEngine) {
  publishConfigEdit([&](Config& c) {
    c.remoteAccess = true;
    c.managerHost = cloud->baseURL();
    c.gatewayToken = std::string(kToken);
    c.agentID = 7;
    c.cloudPrevEngine = CloudEngineConfig{.provider = "stale"};
  });
  EXPECT_EQ(cloudStatus()["engine_cloud"], false);
  auto [status, body] = post({{"action", "use_cloud_engine"}});
  ASSERT_EQ(status, 200) << body;
  EXPECT_TRUE(config()->cloudLinked);
  EXPECT_TRUE(cloudEngineActive());
  ASSERT_TRUE(config()->cloudPrevEngine);
  EXPECT_EQ(config()->cloudPrevEngine->provider, "anthropic");
  // Already the cloud's: the remembered engine is not overwritten with the cloud's own.
  ASSERT_EQ(post({{"action", "use_cloud_engine"}}).first, 200);
  EXPECT_EQ(config()->cloudPrevEngine->provider, "anthropic");

  // Under remote access the unlink keeps the account and the heartbeat values.
  ASSERT_TRUE(eventually([&] { return cloudStatus().value("agent_name", "") == "Ana cloud"; }));
  ASSERT_EQ(post({{"action", "unlink"}}).first, 200);
  EXPECT_EQ(config()->gatewayToken, kToken);
  EXPECT_EQ(config()->agentID, 7);
  EXPECT_EQ(config()->provider, "anthropic");
}

TEST_F(CloudLinkTest, HeartbeatLoopRunsOnTheScaledTimerAndStopsSendingAfterUnlink) {
  setCloudTimingForTesting(std::nullopt);
  ScopedEnv env;
  env.set("KELTO_CLOUD_TIME_SCALE", "0.0005");  // 300 s become 150 ms
  ASSERT_EQ(cloudTiming().heartbeatEvery, 150ms);
  publishConfigEdit([&](Config& c) {
    c.cloudLinked = true;
    c.managerHost = cloud->baseURL() + "/";
    c.gatewayToken = std::string(kToken);
    c.agentID = 3;
  });
  cloud->route(
      "POST", "/api/agent-heartbeat",
      {jsonAnswer(200, {{"agent_id", 0}, {"name", "n"}, {"balance_usd", 4.25}, {"balance_ok", true}}),
       jsonAnswer(503, {{"error", {{"message", "down"}}}}),
       jsonAnswer(200, {{"agent_id", 9}, {"name", "n"}, {"balance_usd", 1.0}, {"balance_ok", true}})});
  EXPECT_EQ(cloudStatus()["balance_ok"], true);  // before any heartbeat
  tasks.start("beat", [](const Context& ctx) { cloudHeartbeatLoop(ctx); });
  EXPECT_TRUE(eventually([&] {
    return log.containing("but the engine is anthropic · claude-x — requests do NOT go through the cloud")
               .size() == 1;
  }));
  ASSERT_TRUE(cloud->waitForRequests("POST", "/api/agent-heartbeat", 2, 5s));
  ASSERT_TRUE(eventually([&] { return cloudStatus()["heartbeat_error"] == "cloud answered 503: down"; }))
      << cloudStatus();
  EXPECT_EQ(cloudStatus()["balance_usd"], 4.25);  // a failure keeps the last balance
  EXPECT_EQ(config()->agentID, 3);                // id 0 adopts nothing
  ASSERT_TRUE(eventually([&] { return config()->agentID == 9; }));
  EXPECT_EQ(cloudStatus()["heartbeat_error"], "");

  // A second start while the loop runs adds none.
  cloudStartHeartbeat();
  ASSERT_TRUE(cloudUnlink());
  std::this_thread::sleep_for(20ms);  // a heartbeat already on its way
  const size_t sent = cloud->requests("POST", "/api/agent-heartbeat").size();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(cloud->requests("POST", "/api/agent-heartbeat").size(), sent);
}

}  // namespace
}  // namespace kelto::testing
