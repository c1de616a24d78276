// Remote access through the real binary: the cloud switches a managed agent behind the fake
// firewall helper to an unmanaged HTTPS agent (HTTP/2 offered) that restarts itself, answers its
// login only over HTTPS, takes the cloud's /v1 as its engine, and goes back to managed mode.
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "fakes/catalog_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/firewall_helper_dialect.hpp"
#include "support/agent_process.hpp"
#include "support/eventually.hpp"
#include "support/shell_output.hpp"
#include "support/temp_dir.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class RemoteAccessAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = FakeModelServer::create();
    auto h = FakeModelServer::create();
    ASSERT_TRUE(c && h);
    cloud = std::move(*c);
    helperServer = std::move(*h);
    helper = std::make_unique<FakeFirewallHelper>(*helperServer, "fw-key-1");
    catalog::serveCatalog(*cloud, Json::array({{{"id", "m0"}}, {{"id", "m1"}, {"default", true}}}));
    cloud->route(
        "POST", "/api/agent-heartbeat",
        {jsonAnswer(200, {{"agent_id", 7}, {"name", "Ana"}, {"balance_usd", 3.5}, {"balance_ok", true}})});
    port = freePort();
    // A managed agent: the manager's token for its API, the cloud's host and gateway token, and
    // a key the manager delivered.
    writeTestFile(dir.file("config.json"), dumpJSON(Json{{"manager_token", "T"},
                                                         {"manager_host", cloud->baseURL()},
                                                         {"gateway_token", "gw-1"},
                                                         {"agent_id", 7},
                                                         {"agent_name", "Tess"},
                                                         {"provider", "anthropic"},
                                                         {"anthropic_key", "sk-ant-from-manager"}}));
  }

  void start(bool withHelper) {
    std::vector<std::pair<std::string, std::string>> env = {{"KELTO_DATA_DIR", dir.path()}};
    if (withHelper) {
      env.emplace_back("KELTO_FW_URL", helperServer->baseURL());
      env.emplace_back("KELTO_FW_KEY", "fw-key-1");
    }
    agent.reset();
    agent.emplace(AgentOptions{{"--port", std::to_string(port)}, env, dir.path(), dir.file("agent.log")});
    ASSERT_TRUE(agent->waitServing(port, 60s)) << agent->log();
  }

  std::string base(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
  }

  // curl's answer: the status line "<version> <code>" and the body after it.
  struct Answer {
    std::string version, code;
    Json body;
  };
  Answer remote(const std::string& scheme, const Json& body) {
    const std::string out =
        shellOutput("curl -sk --max-time 20 -X POST -H 'Authorization: Bearer T' -d '" + body.dump() +
                    "' -w '\\n%{http_version} %{http_code}' " + base(scheme.c_str()) + "/remote-access");
    Answer a;
    const size_t nl = out.rfind('\n');
    const std::string last = nl == std::string::npos ? out : out.substr(nl + 1);
    a.version = last.substr(0, last.find(' '));
    a.code = last.substr(last.find(' ') + 1);
    raw = out.substr(0, nl == std::string::npos ? 0 : nl);
    a.body = parseJSON(raw).value_or(Json());
    return a;
  }

  TempDir dir;
  std::unique_ptr<FakeModelServer> cloud, helperServer;
  std::unique_ptr<FakeFirewallHelper> helper;
  std::optional<AgentProcess> agent;
  int port = 0;
  std::string raw;  // the last body as received
};

TEST_F(RemoteAccessAgentTest, TheCloudSwitchesAManagedAgentToHTTPSAndBack) {
  start(false);
  Answer none = remote("http", {{"action", "enable"}});
  EXPECT_EQ(none.code, "412") << raw;
  EXPECT_EQ(none.body["code"], "firewall_helper");
  EXPECT_EQ(remote("http", {{"action", "credentials"}}).body["error"], "remote access is off");

  start(true);
  Answer on = remote("http", {{"action", "enable"}});
  ASSERT_EQ(on.code, "200") << raw;
  EXPECT_TRUE(raw.starts_with(R"({"ok":true,"restarting":true,"tls_sha256":")")) << raw;
  const std::string sha = on.body["tls_sha256"];

  // The same process, re-executed, now serves HTTPS on the port and offers HTTP/2.
  const pid_t pid = agent->pid();
  ASSERT_TRUE(eventually(
      [&] {
        return shellOutput("curl -sk --http2 --max-time 5 -o /dev/null -w '%{http_version} %{http_code}' " +
                           base("https") + "/health") == "2 200";
      },
      60s))
      << agent->log();
  EXPECT_EQ(agent->pid(), pid);
  EXPECT_EQ(shellOutput("curl -sk --http1.1 --max-time 5 -o /dev/null -w '%{http_version} %{http_code}' " +
                        base("https") + "/health"),
            "1.1 200");
  EXPECT_EQ(shellOutput("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                        " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256"),
            "sha256 Fingerprint=" + sha + "\n");
  EXPECT_NE(agent->log().find(
                "[remote-access] enabled by the cloud — restarting as an unmanaged agent, HTTPS on :" +
                std::to_string(port)),
            std::string::npos);

  // The login goes out over HTTPS, and signs in to the web UI.
  Answer login = remote("https", {{"action", "credentials"}});
  ASSERT_EQ(login.code, "200") << raw;
  EXPECT_EQ(login.version, "2");
  EXPECT_EQ(login.body["webui_user"], "admin");
  const std::string password = login.body["webui_password"];
  EXPECT_EQ(password.size(), 16u);
  EXPECT_EQ(
      shellOutput("curl -sk --max-time 10 -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' "
                  "-d '{\"user\":\"admin\",\"password\":\"" +
                  password + "\"}' " + base("https") + "/ui/api/login"),
      "200");

  // The manager's key is gone, so the cloud's /v1 becomes the engine; the heartbeat goes on.
  EXPECT_TRUE(
      agent->waitForLog("[remote-access] engine: the cloud's /v1 at " + cloud->baseURL() + ", model m1", 60s))
      << agent->log();
  auto probes = cloud->requests("GET", std::string(catalog::kModelsPath));
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes.back().header("Authorization"), "Bearer gw-1");
  EXPECT_TRUE(eventually([&] { return !cloud->requests("POST", "/api/agent-heartbeat").empty(); }, 30s));
  const Json file = parseJSON(readTestFile(dir.file("config.json"))).value_or(Json());
  EXPECT_EQ(file["remote_access"], true);
  EXPECT_EQ(file.value("anthropic_key", ""), "");
  EXPECT_EQ(agent->log().find(password), std::string::npos);

  Answer status = remote("https", {{"action", "status"}});
  EXPECT_EQ(status.body["enabled"], true);
  EXPECT_EQ(status.body["tls_sha256"], sha);

  // Off again: back to a managed agent on plain HTTP.
  Answer off = remote("https", {{"action", "disable"}});
  ASSERT_EQ(off.code, "200") << raw;
  EXPECT_EQ(off.body, Json({{"ok", true}, {"restarting", true}}));
  ASSERT_TRUE(eventually(
      [&] {
        return shellOutput("curl -s --max-time 5 -o /dev/null -w '%{http_code}' " + base("http") +
                           "/health") == "200";
      },
      60s))
      << agent->log();
  EXPECT_EQ(remote("http", {{"action", "status"}}).body["enabled"], false);
}

}  // namespace
}  // namespace kelto::testing
