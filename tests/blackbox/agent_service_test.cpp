// The agent service started as a real process: base routes, the access wrapper, loading order,
// parent watch.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "support/agent_process.hpp"
#include "support/temp_dir.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

http::WholeResponse request(int port, const std::string& method, const std::string& path,
                            std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
  http::ClientRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  for (auto& [k, v] : headers) req.headers.add(k, v);
  req.body = std::move(body);
  req.options.noProxy = true;
  req.options.timeout = 10s;
  auto ctx = withTimeout(Context{}, 15s);
  auto r = http::fetch(ctx.ctx, std::move(req), 1 << 20);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : http::WholeResponse{};
}

class AgentServiceTest : public ::testing::Test {
 protected:
  // Starts the agent in the data folder and waits until it serves.
  std::unique_ptr<AgentProcess> start(std::vector<std::string> args,
                                      std::vector<std::pair<std::string, std::string>> env, int waitPort) {
    env.emplace_back("KELTO_DATA_DIR", dir.path());
    auto agent = std::make_unique<AgentProcess>(
        AgentOptions{std::move(args), std::move(env), dir.path(), dir.file("agent.log")});
    EXPECT_TRUE(agent->waitForLog("starting on", 60s)) << agent->log();
    EXPECT_TRUE(agent->waitServing(waitPort, 30s)) << agent->log();
    return agent;
  }

  TempDir dir;
};

TEST_F(AgentServiceTest, ServesHealthVersionAndGuardsManagerRoutes) {
  int port = freePort();
  auto agent = start({"--standalone", "--port", std::to_string(port)}, {}, port);
  EXPECT_TRUE(agent->waitForLog(fmt::format("starting on :{} — mode=standalone", port), 1s)) << agent->log();

  auto health = request(port, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(health.headers.get("Cache-Control"), "no-store");
  auto hj = parseJSON(health.body);
  ASSERT_TRUE(hj.has_value()) << health.body;
  EXPECT_EQ((*hj)["ok"], true);
  EXPECT_TRUE((*hj)["uptime_seconds"].is_number_integer());
  EXPECT_EQ(health.body.back(), '\n');
  EXPECT_EQ(health.body.rfind("{\"ok\":true,\"version\":\"", 0), 0u) << health.body;

  auto version = request(port, "GET", "/version");
  EXPECT_EQ(version.status, 200);
  auto vj = parseJSON(version.body);
  ASSERT_TRUE(vj.has_value()) << version.body;
  auto exe = readFile(agentBinary());
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ((*vj)["md5"], md5Hex(*exe));
  EXPECT_EQ((*vj)["size"], exe->size());
  EXPECT_EQ((*vj)["busy"], false);
  std::string sha = (*vj)["git_sha"].get<std::string>();
  EXPECT_EQ(sha.size(), 40u);
  EXPECT_EQ(sha.find_first_not_of("0123456789abcdef"), std::string::npos) << sha;
  // A second request is served from the cached digest and answers the same.
  EXPECT_EQ(request(port, "GET", "/version").body, version.body);

  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST", "/chat", {}, 401, "{\"error\":\"authorization required\"}\n"},
      {"POST", "/chat", {{"Authorization", "bearer x"}}, 401, "{\"error\":\"authorization required\"}\n"},
      {"POST", "/chat", {{"Authorization", "Bearer "}}, 401, "{\"error\":\"authorization required\"}\n"},
      {"POST", "/chat", {{"Authorization", "Bearer x"}}, 401, "{\"error\":\"invalid token\"}\n"},
      {"POST", "/sync", {}, 403, "{\"error\":\"standalone mode: manager-driven endpoint disabled\"}\n"},
      {"POST", "/inject", {{"Authorization", "Bearer x"}}, 403,
       "{\"error\":\"standalone mode: manager-driven endpoint disabled\"}\n"},
      {"GET", "/lock/status", {}, 401, "{\"error\":\"authorization required\"}\n"},
      {"GET", "/hermes/dashboard/x", {}, 401, "{\"error\":\"authorization required\"}\n"},
      {"GET", "/nowhere", {}, 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    auto r = request(port, c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }
}

TEST_F(AgentServiceTest, TokenOpensGuardedRoutes) {
  int port = freePort();
  auto agent = start({"--port", std::to_string(port)},
                     {{"KELTO_MANAGER_TOKEN", "s3cret"}, {"KELTO_MODE", "standalone"}}, port);
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer s3cret"}};

  auto stop = request(port, "POST", "/stop", auth);
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, "{\"status\":\"nothing to stop\",\"stopped\":0}\n");

  auto clearGet = request(port, "GET", "/clear", auth);
  EXPECT_EQ(clearGet.status, 405);
  EXPECT_EQ(clearGet.body, "{\"error\":\"method not allowed\"}\n");

  // Clearing needs the history archive, which is not built: it must not claim "cleared".
  auto clear = request(port, "POST", "/clear", auth, "{\"session_key\":\"agent:main:main\"}");
  EXPECT_EQ(clear.status, 501);
  EXPECT_EQ(clear.body, "{\"error\":\"clear is not available in this build yet\"}\n");

  EXPECT_EQ(request(port, "POST", "/stop", {{"Authorization", "Bearer s3cre"}}).status, 401);
}

TEST_F(AgentServiceTest, LoadingOrderAndEnvironmentPrefixes) {
  int filePort = freePort();
  writeTestFile(dir.file("config.json"), fmt::format("{{\"port\":{}}}", filePort));
  // The file's port wins over --port; an empty KELTO_ value gives way to the OSTRABEL_ one.
  auto agent = start({"--port", "9"},
                     {{"KELTO_MODE", ""}, {"OSTRABEL_MODE", "managed"}, {"KELTO_MANAGER_TOKEN", ""},
                      {"OSTRABEL_MANAGER_TOKEN", "tok"}},
                     filePort);
  EXPECT_TRUE(agent->waitForLog(fmt::format("starting on :{} — mode=standalone", filePort), 1s)) << agent->log();
  EXPECT_TRUE(agent->waitForLog("[kelto] auto-detected standalone mode (no gateway_token, no manager_host) — set "
                                "KELTO_MODE=standalone or --standalone to make this explicit",
                                1s))
      << agent->log();
  EXPECT_EQ(request(filePort, "POST", "/stop", {{"Authorization", "Bearer tok"}}).status, 200);
}

// The agent started by a launcher that passes its pid ends itself once that launcher is gone.
TEST_F(AgentServiceTest, ParentWatchEndsTheAgentWhenTheParentExits) {
  // Orphans are re-parented to this test process, so the agent's exit status can be collected.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int port = freePort();
  const std::string log = dir.file("agent.log");
  const std::string pidFile = dir.file("agent.pid");
  // The shell starts the agent with its own pid as the parent, then exits.
  std::string script = fmt::format(
      "KELTO_PARENT_PID=$$ KELTO_DATA_DIR='{}' '{}' --standalone --port {} >'{}' 2>&1 & echo $! >'{}'; sleep 1",
      dir.path(), agentBinary(), port, log, pidFile);
  ProcessOptions po;
  po.argv = {"/bin/sh", "-c", script};
  po.env = agentEnvironment(dir.path(), {});
  po.dir = dir.path();
  auto shell = Process::spawn(po);
  ASSERT_TRUE(shell.has_value()) << shell.error().text();
  auto shellCtx = withTimeout(Context{}, 30s);
  ASSERT_TRUE(shell->wait(shellCtx.ctx).has_value());
  auto pidText = readFile(pidFile);
  ASSERT_TRUE(pidText.has_value());
  pid_t agentPid = static_cast<pid_t>(std::stol(*pidText));
  ASSERT_GT(agentPid, 0);

  // The agent checks every 2 seconds; give it a generous bound before failing.
  int status = 0;
  pid_t got = 0;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    got = ::waitpid(agentPid, &status, WNOHANG);
    if (got == agentPid) break;
    std::this_thread::sleep_for(50ms);
  }
  if (got != agentPid) ::kill(agentPid, SIGKILL);
  ASSERT_EQ(got, agentPid) << readTestFile(log);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(readTestFile(log).find("[parent] process "), std::string::npos) << readTestFile(log);
  EXPECT_NE(readTestFile(log).find(" is gone — exiting"), std::string::npos);
}

TEST_F(AgentServiceTest, SigtermEndsTheServiceWithStatusZero) {
  int port = freePort();
  auto agent = start({"--standalone", "--port", std::to_string(port)}, {}, port);
  ASSERT_GT(agent->pid(), 0);  // never kill(-1, ...)
  ::kill(agent->pid(), SIGTERM);
  auto st = agent->waitExit(30s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0);
}

}  // namespace
}  // namespace kelto::testing
