// The standalone notice against the fake manager.
#include "ops/standalone_report.hpp"

#include <sys/utsname.h>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/manager_dialect.hpp"

namespace kelto {
namespace {

using testing::FakeModelServer;
using testing::ScriptedResponse;
namespace mgr = testing::manager;

class StandaloneReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeModelServer::create();
    ASSERT_TRUE(s.has_value()) << s.error().text();
    server = std::move(*s);
    configure([](Config&) {});
  }
  void TearDown() override { publishConfig(defaultConfig()); }
  void configure(const std::function<void(Config&)>& edit) {
    Config cfg = defaultConfig();
    cfg.managerHost = " " + server->baseURL() + "/ ";
    cfg.gatewayToken = "gw-token";
    cfg.disableAutoUpdate = true;
    edit(cfg);
    publishConfig(cfg);
  }
  std::unique_ptr<FakeModelServer> server;
};

TEST_F(StandaloneReportTest, OneNoticeWithTheMachinesIdentity) {
  server->route("POST", std::string(mgr::kStandalonePath),
                {ScriptedResponse{.status = 200, .body = "  {\"status\":\"ok\"}\n"}});
  auto answer = reportStandaloneToManager("kelto-agent config");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, R"({"status":"ok"})");
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer gw-token");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  nlohmann::json body = reqs[0].json();
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  const std::string machine = u.machine;
  EXPECT_EQ(body["os"], "linux");
  EXPECT_EQ(body["arch"], machine == "x86_64" ? "amd64" : machine == "aarch64" ? "arm64" : machine);
  EXPECT_EQ(body["gateway_token"], "gw-token");
  EXPECT_EQ(body["reason"], "kelto-agent config");
  EXPECT_EQ(body["auto_update"], false);
  EXPECT_EQ(body["version"], config()->version);
  EXPECT_TRUE(body["hostname"].is_string() && body["machine_id"].is_string());
}

TEST_F(StandaloneReportTest, RefusalsAndMissingSettings) {
  server->route("POST", std::string(mgr::kStandalonePath),
                {ScriptedResponse{.status = 403, .body = std::string(5000, 'x') + "\n"}});
  auto refused = reportStandaloneToManager("r");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "manager answered 403: " + std::string(4096, 'x'));  // 4096 bytes read

  server->clearRequests();
  for (auto edit : std::vector<std::function<void(Config&)>>{[](Config& c) { c.managerHost = " "; },
                                                             [](Config& c) { c.gatewayToken.clear(); }}) {
    configure(edit);
    auto none = reportStandaloneToManager("r");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "no manager configured (manager_host / gateway_token empty)");
  }
  EXPECT_EQ(server->requestCount(), 0u);
}

}  // namespace
}  // namespace kelto
