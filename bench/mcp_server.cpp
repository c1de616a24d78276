// kelto-agent --mcp over pipes: ping round trips beside a bare line echo (cat), a relayed
// tools/call of memory_read through the stdio server and a turn's bridge beside the same call
// through the tool gate, and the start-up to the first initialize answer in relay mode.
//
//   mcp_server_bench [folder]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/schema_steps.hpp"
#include "app/wiring.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/request_context.hpp"
#include "mcp/cli_bridge.hpp"
#include "tools/tool_services.hpp"

namespace kelto {
namespace {

using bench::median;
using Steady = std::chrono::steady_clock;
[[noreturn]] void die(const std::string& what) { bench::die("mcp_server_bench", what); }

constexpr int kPings = 20000;
constexpr int kCalls = 2000;
constexpr int kStarts = 30;

Process spawnLines(std::vector<std::string> argv, std::vector<std::string> env) {
  ProcessOptions o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  o.stdinMode = StdioMode::kPipe;
  o.stdoutMode = StdioMode::kPipe;
  o.stderrMode = StdioMode::kNull;
  auto p = Process::spawn(o);
  if (!p) die(p.error().text());
  return std::move(*p);
}

std::string exchange(Process& p, const std::string& line) {
  const Context bg = Context::background();
  if (!p.writeStdin(bg, line)) die("write");
  auto got = p.readLine(bg, Stream::kStdout, 64 << 20);
  if (!got || !*got) die("no answer to " + line.substr(0, 60));
  return **got;
}

void finish(Process& p) {
  p.closeStdin();
  (void)p.wait(Context::background());
}

// Round trips per second, one line out and its answer back at a time.
double roundTrips(Process& p, const std::string& line, int n) {
  for (int i = 0; i < 100; ++i) (void)exchange(p, line);
  const auto t0 = Steady::now();
  for (int i = 0; i < n; ++i) (void)exchange(p, line);
  return n / std::chrono::duration<double>(Steady::now() - t0).count();
}

std::vector<double> callTimesUs(const std::function<void()>& op, int n) {
  for (int i = 0; i < 50; ++i) op();
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Steady::now();
    op();
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
  }
  return us;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  using namespace kelto;
  const std::string folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  const std::string dir = folder + "/mcp-server-bench-" + std::to_string(::getpid());
  if (!makeDirs(dir + "/ws", 0700)) die("folder");
  setLogDiscard(true);
  Config cfg;
  cfg.dataDir = dir;
  cfg.workspaceDir = dir + "/ws";
  publishConfig(cfg);
  if (auto st = initAgentDB(); !st) die(st.error().text());
  installMCPToolHooks();

  const std::string agent = KELTO_AGENT_BIN;
  std::vector<std::string> base = {"PATH=/usr/bin:/bin", "HOME=" + dir, "KELTO_DATA_DIR=" + dir,
                                   "KELTO_WORKSPACE_DIR=" + dir + "/ws"};
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                           "\n";

  // Ping beside cat, alternating, three rounds each.
  std::vector<double> agentRates, catRates;
  for (int r = 0; r < 3; ++r) {
    auto env = base;
    env.push_back("KELTO_MCP_KB_ONLY=1");
    Process mcp = spawnLines({agent, "--mcp"}, env);
    agentRates.push_back(roundTrips(mcp, ping, kPings));
    finish(mcp);
    Process cat = spawnLines({"/bin/cat"}, base);
    catRates.push_back(roundTrips(cat, ping, kPings));
    finish(cat);
  }

  // A relayed call against the same call through the gate, in one conversation.
  const Context turn = withSessionKeyValue(Context::background(), "bench:mcp");
  auto bridge = startCLIToolBridge(turn);
  if (!bridge) die(bridge.error().text());
  auto relayEnv = base;
  relayEnv.push_back("KELTO_MCP_KB_ONLY=1");
  relayEnv.push_back("KELTO_CLI_KB_ENDPOINT=" + bridge->endpoint);
  relayEnv.push_back("KELTO_CLI_KB_TOKEN=" + bridge->token);
  Process relay = spawnLines({agent, "--mcp"}, relayEnv);
  const std::string call =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"memory_read","arguments":{}}})"
      "\n";
  if (exchange(relay, call).find("\"result\"") == std::string::npos) die("relayed call failed");
  std::vector<double> relayed = callTimesUs([&] { (void)exchange(relay, call); }, kCalls);
  finish(relay);
  std::vector<double> direct = callTimesUs(
      [&] {
        // Its answer or its own failure: either way one pass through the gate and the dispatcher.
        ToolCallResult r = executeToolGated(turn, "memory_read", "{}");
        if (r.text.empty() && !r.error) die("no answer from memory_read");
      },
      kCalls);
  bridge->stop();

  // Start-up to the first initialize answer, relay mode (no database).
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
                           "\n";
  std::vector<double> startMs;
  for (int i = 0; i < kStarts; ++i) {
    const auto t0 = Steady::now();
    Process p = spawnLines({agent, "--mcp"}, relayEnv);
    (void)exchange(p, init);
    startMs.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    finish(p);
  }

  std::printf("ping through --mcp            %9.0f round trips/s (median of 3 x %d)\n", median(agentRates), kPings);
  std::printf("the same lines through cat    %9.0f round trips/s\n", median(catRates));
  std::printf("ratio                         %9.2fx\n", median(catRates) / median(agentRates));
  std::printf("memory_read relayed           %9.1f us (median of %d)\n", median(relayed), kCalls);
  std::printf("memory_read through the gate  %9.1f us\n", median(direct));
  std::printf("added by the relay            %9.1f us\n", median(relayed) - median(direct));
  std::printf("start to initialize answer    %9.1f ms (median of %d, relay mode)\n", median(startMs), kStarts);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
