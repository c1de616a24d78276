// One check-in against the fake manager: the request, the failures that adopt nothing, the
// adoption and the hand-overs, and the loop's waits.
#include "manager/checkin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "core/build_info.hpp"
#include "core/config.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/manager_dialect.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using testing::FakeModelServer;
using testing::jsonAnswer;
using testing::ScriptedResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace mgr = testing::manager;

constexpr std::string_view kCheckinGateway = "gw-token-0123456789";

class CheckinTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(openDB());
    ASSERT_NO_FATAL_FAILURE(prepareBaseTables());
    auto s = FakeModelServer::create();
    ASSERT_TRUE(s.has_value()) << s.error().text();
    server = std::move(*s);
    Config c = *config();
    c.managerHost = server->baseURL() + "/";
    c.gatewayToken = std::string(kCheckinGateway);
    c.workspaceDir = c.dataDir + "/ws";
    c.port = 18700;
    c.version = "9.9.9";
    publishConfig(c);
    setCheckinHooks({
        .applyMCPServers =
            [this](const std::vector<MCPServerConfig>& list, bool autoApprove) {
              mcpCalls.push_back({list, autoApprove});
            },
        .reloadMailboxes = [this] { ++mailboxReloads; },
    });
  }
  void TearDown() override {
    setCheckinHooks({});
    AgentDBTest::TearDown();
  }

  std::unique_ptr<FakeModelServer> server;
  std::vector<std::pair<std::vector<MCPServerConfig>, bool>> mcpCalls;
  int mailboxReloads = 0;
};

TEST_F(CheckinTest, PostsWhoTheAgentIs) {
  server->route("POST", std::string(mgr::kCheckinPath), {mgr::checkinAnswer({{"agent_id", 0}})});
  ASSERT_TRUE(checkin(Context::background()));
  const auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + std::string(kCheckinGateway));
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  const auto body = reqs[0].json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("gateway_token", "agent_username", "hostname", "version",
                                                    "machine_id", "agent_port", "os", "arch"));
  EXPECT_EQ(body["agent_port"], 18700);
  EXPECT_EQ(body["version"], "9.9.9");
  EXPECT_EQ(body["os"], std::string(kBuildOS));
  EXPECT_EQ(body["arch"], std::string(kBuildArch));
  EXPECT_EQ(body["machine_id"], readMachineID());
}

TEST_F(CheckinTest, FailuresAdoptNothing) {
  struct Case {
    std::string name;
    ScriptedResponse answer;
    std::string wantError;
  };
  const Case cases[] = {
      {"manager error", jsonAnswer(400, {{"error", "unknown agent"}}), R"(manager 400: {"error":"unknown agent"})"},
      {"not JSON", ScriptedResponse{.status = 200, .body = "<html>"}, "decode: "},
      {"not an object", jsonAnswer(200, nlohmann::json::array()), "decode: json: cannot unmarshal array"},
      {"wrong type", jsonAnswer(200, {{"agent_id", "x"}, {"config", {{"agent_name", "Pushed"}}}}),
       R"(decode: json: cannot unmarshal string into field "agent_id")"},
  };
  const Config before = *config();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->route("POST", std::string(mgr::kCheckinPath), {c.answer});
    auto st = checkin(Context::background());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().text(), ::testing::StartsWith(c.wantError));
    EXPECT_EQ(*config(), before);
    EXPECT_TRUE(mcpCalls.empty());
  }
}

TEST_F(CheckinTest, AHostWithoutSchemeOrSettingsIsNotTried) {
  Config c = *config();
  const std::string fake = c.managerHost;
  c.managerHost = "127.0.0.1:" + std::to_string(server->port());
  publishConfig(c);
  auto st = checkin(Context::background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), R"(unsupported protocol scheme "")");
  c.managerHost.clear();
  publishConfig(c);
  EXPECT_EQ(checkin(Context::background()).error().text(), "manager_host not configured");
  c.managerHost = fake;
  c.gatewayToken.clear();
  publishConfig(c);
  EXPECT_EQ(checkin(Context::background()).error().text(), "gateway_token not configured");
  EXPECT_EQ(server->requestCount(), 0u);
}

TEST_F(CheckinTest, AdoptsTheAnswerAndHandsItOn) {
  server->route("POST", std::string(mgr::kCheckinPath),
                {mgr::checkinAnswer({{"agent_id", 42},
                                     {"config", {{"agent_name", "Pushed"}, {"allowed_ips", {"10.0.0.0/8"}}}},
                                     {"permissions", {{"shell", true}, {"web_fetch", false}}},
                                     {"workspace", {{"mailboxes.json", "[]"}}},
                                     {"mcp_servers", {{{"name", "fs"}, {"command", "npx"}, {"enabled", true}}}},
                                     {"mcp_auto_approve", true}})});
  ASSERT_TRUE(checkin(Context::background()));
  EXPECT_EQ(config()->agentID, 42);
  EXPECT_EQ(config()->agentName, "Pushed");
  EXPECT_FALSE(config()->allowedIps.has_value());  // stored by the network-access list once normalised
  EXPECT_THAT(rows("SELECT tool_name, allowed FROM permissions WHERE tool_name IN ('shell','web_fetch') "
                   "ORDER BY tool_name"),
              ElementsAre("shell|1", "web_fetch|0"));
  auto saved = readFile(configFilePath(*config()));
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ((*parseJSON(*saved))["agent_id"], 42);
  auto file = readFile(config()->workspaceDir + "/mailboxes.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, "[]");
  ASSERT_EQ(mcpCalls.size(), 1u);
  EXPECT_EQ(mcpCalls[0].first.at(0).name, "fs");
  EXPECT_TRUE(mcpCalls[0].second);
  EXPECT_EQ(mailboxReloads, 1);
  EXPECT_EQ(logsContaining("[network-access] the allowed-address list is not applied in this build yet").size(), 1u);

  // An answer without config or MCP servers still stops every MCP client and reloads the mailboxes.
  server->route("POST", std::string(mgr::kCheckinPath), {mgr::checkinAnswer(nlohmann::json::object())});
  ASSERT_TRUE(checkin(Context::background()));
  ASSERT_EQ(mcpCalls.size(), 2u);
  EXPECT_TRUE(mcpCalls[1].first.empty());
  EXPECT_FALSE(mcpCalls[1].second);
  EXPECT_EQ(mailboxReloads, 2);
}

TEST_F(CheckinTest, TheLoopRetriesEvery30SecondsUntilTheFirstSuccess) {
  server->route("POST", std::string(mgr::kCheckinPath),
                {ScriptedResponse{.status = 500, .body = "down for gw-token-0123456789"}, mgr::checkinAnswer({})});
  int bootstraps = 0;
  setCheckinHooks({.startHistoryBootstrap = [&] { ++bootstraps; }});
  FakeClock clock;
  checkinLoop(Context::background(), clock);
  EXPECT_THAT(clock.sleeps(), ElementsAre(30s));
  EXPECT_EQ(bootstraps, 1);  // after the success only
  EXPECT_THAT(logsContaining("[checkin]"),
              ElementsAre(HasSubstr("[checkin] attempt 1 failed: manager 500: down for [REDACTED] — retrying in 30s"),
                          HasSubstr("[checkin] handshake OK — keys loaded in memory")));
  EXPECT_EQ(server->requests().size(), 2u);
}

// A manager that answers every check-in with a whole error page: five minutes of retries cost the
// log one excerpt and a few counts, not the page each time.
TEST_F(CheckinTest, ARepeatedErrorPageIsLoggedOnceCutThenCounted) {
  const std::string page = "<html>" + std::string(20u << 20, 'e');
  server->route("POST", std::string(mgr::kCheckinPath), [&](const testing::RecordedRequest& req) {
    return req.call < 10 ? ScriptedResponse{.status = 502, .body = page} : mgr::checkinAnswer({});
  });
  FakeClock clock;
  checkinLoop(Context::background(), clock);
  EXPECT_EQ(clock.sleeps().size(), 10u);
  const auto lines = logsContaining("[checkin] attempt");
  size_t bytes = 0;
  for (const std::string& line : lines) bytes += line.size();
  EXPECT_LT(bytes, 4096u);
  ASSERT_THAT(lines, ElementsAre(HasSubstr("[checkin] attempt 1 failed: manager 502: <html>eee"),
                                 HasSubstr("[checkin] attempt 2 failed: the same error again (2 in a row)"),
                                 HasSubstr("attempt 3 failed: the same error again (3 in a row)"),
                                 HasSubstr("attempt 5 failed: the same error again (5 in a row)"),
                                 HasSubstr("attempt 9 failed: the same error again (9 in a row)")));
  EXPECT_THAT(lines[0], HasSubstr("… (20971526 bytes) — retrying in 30s"));
}

TEST_F(CheckinTest, TheLoopEndsWhenTheServiceStops) {
  server->route("POST", std::string(mgr::kCheckinPath), {jsonAnswer(503, {})});
  auto stopped = withCancel(Context::background());
  FakeClock clock;
  setCheckinHooks({.reloadMailboxes = [&] {}});
  server->onRequest([&](const testing::RecordedRequest&) { stopped.cancel(); });
  checkinLoop(stopped.ctx, clock);
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_TRUE(logsContaining("handshake OK").empty());
}

}  // namespace
}  // namespace kelto
