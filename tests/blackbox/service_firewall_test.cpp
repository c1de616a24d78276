// The service command and the firewall helper's key through the real binary: status against the
// running agent, the usage line, and the key read from the .env file beside a copy of the program.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "chat_agent.hpp"
#include "fakes/firewall_helper_dialect.hpp"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ServiceFirewallTest : public ChatAgentTest {
 protected:
  Json extraConfig() const override {
    return {{"webui_enabled", true}, {"webui_user", "u"}, {"webui_password", "pw-correct-1"}};
  }

  std::string signIn() {
    http::ClientRequest req;
    req.method = "POST";
    req.url = url("/ui/api/login");
    req.headers.add("Content-Type", "application/json");
    req.body = R"({"user":"u","password":"pw-correct-1"})";
    req.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return {};
    const std::string set = r->headers.get("Set-Cookie");
    return set.substr(0, set.find(';'));
  }

  http::WholeResponse firewall(const std::string& cookie) {
    http::ClientRequest req;
    req.url = url("/ui/api/firewall");
    req.headers.add("Cookie", cookie);
    req.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : http::WholeResponse{};
  }

  std::vector<std::pair<std::string, std::string>> commandEnv() const {
    return {{"KELTO_DATA_DIR", dir.path()}, {"KELTO_PORT", std::to_string(port)}, {"PATH", "/usr/bin:/bin"}};
  }
};

TEST_F(ServiceFirewallTest, StatusAndUsageWithoutAServiceManager) {
  auto bogus = runAgentCommand({"service", "bogus"}, commandEnv(), dir.path());
  EXPECT_EQ(bogus.status.exitCode(), 2);
  EXPECT_EQ(bogus.err,
            "usage: kelto-agent service install [--print] [--force] | uninstall | status | start | stop | "
            "restart | logs\n");

  auto status = runAgentCommand({"service", "status"}, commandEnv(), dir.path());
  EXPECT_EQ(status.status.exitCode(), 0) << status.err;
  EXPECT_NE(status.out.find("supervisor:  none\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(" on port " + std::to_string(port) + " (busy=false)\n"), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("agent:       running v"), std::string::npos);

  auto stop = runAgentCommand({"service", "stop"}, commandEnv(), dir.path());
  EXPECT_EQ(stop.status.exitCode(), 1);
  EXPECT_EQ(stop.out, "no service manager runs this agent (kelto-agent service install)\n");
}

TEST_F(ServiceFirewallTest, HelperKeyFromTheSidecarFile) {
  const std::string cookie = signIn();
  auto none = firewall(cookie);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(parseJSON(none.body).value_or(Json())["error"],
            "the kelto-fw service is not in use on this host");

  auto made = FakeModelServer::create();
  ASSERT_TRUE(made) << made.error().text();
  auto helperServer = std::move(*made);
  FakeFirewallHelper helper(*helperServer, "abc");

  // The same program from a folder of its own, with the helper's key and address beside it.
  agent.reset();
  fs::create_directories(dir.file("bin"));
  fs::copy_file(agentBinary(), dir.file("bin/kelto-agent"));
  fs::permissions(dir.file("bin/kelto-agent"), fs::perms(0755));
  writeTestFile(dir.file("bin/.env"),
                "# helper\nKELTO_FW_KEY=\"abc\"\nKELTO_FW_URL='" + helperServer->baseURL() + "/'\n");
  agent.emplace(
      AgentOptions{.args = {"--standalone", "--port", std::to_string(port)},
                   .env = {{"KELTO_DATA_DIR", dir.path()}},
                   .dir = dir.path(),
                   .logPath = dir.file("agent2.log"),
                   .launcher = {"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", dir.file("bin/kelto-agent")}});
  ASSERT_TRUE(agent->waitServing(port, 60s)) << agent->log();

  auto shown = firewall(signIn());
  ASSERT_EQ(shown.status, 200) << shown.body;
  const Json j = parseJSON(shown.body).value_or(Json());
  EXPECT_EQ(j["your_ip"], "127.0.0.1");
  EXPECT_EQ(j["agent_port"], port);
  EXPECT_EQ(j["state"]["ok"], true);
  auto reads = helperServer->requests("GET", "/v1/state");
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.back().header("Authorization"), "Bearer abc");
  EXPECT_EQ(agent->log().find("abc"), std::string::npos);
}

}  // namespace
}  // namespace kelto::testing
