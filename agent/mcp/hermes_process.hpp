// The Hermes gateway and dashboard: derived ports, the gateway's API key, pid files, health,
// start, stop and supervision of both, and the pass-through to the dashboard.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "mcp/hermes_install.hpp"

namespace kelto {

// From the agent's own port P: gateway P-500, web UI P-501, dashboard P-502, all on 127.0.0.1.
[[nodiscard]] int hermesGatewayPort();
[[nodiscard]] int hermesWebUIPort();
[[nodiscard]] int hermesDashboardPort();
[[nodiscard]] int hermesGatewayPortFor(int agentPort);
[[nodiscard]] int hermesWebUIPortFor(int agentPort);
[[nodiscard]] int hermesDashboardPortFor(int agentPort);
// Refuses an agent port below 1525, whose web UI port would be privileged.
[[nodiscard]] Status hermesPortsValid();
[[nodiscard]] Status hermesPortsValidFor(int agentPort);

[[nodiscard]] std::string hermesAPIKeyPath(const HermesPaths& paths);
[[nodiscard]] std::string hermesGatewayPIDPath(const HermesPaths& paths);
[[nodiscard]] std::string hermesGatewayLogPath(const HermesPaths& paths);
[[nodiscard]] std::string hermesDashboardPIDPath(const HermesPaths& paths);
[[nodiscard]] std::string hermesDashboardLogPath(const HermesPaths& paths);

// The existing key, else 32 random bytes as 64 hex digits written 0600.
[[nodiscard]] Result<std::string> loadOrCreateHermesAPIKey(const HermesPaths& paths);

// The number in a pid file when it is above 1, else 0 (missing, text, 0, 1, negative).
[[nodiscard]] pid_t readHermesPIDFile(const std::string& path);
[[nodiscard]] pid_t hermesGatewayPID(const HermesPaths& paths);
[[nodiscard]] bool hermesGatewayProcessAlive(pid_t pid);
// Whether /proc/<pid>/cmdline shows this installation's binary run with the given subcommand, so
// a stale pid file never makes us signal someone else's process.
[[nodiscard]] bool hermesProcessIsOurs(pid_t pid, const HermesPaths& paths, std::string_view subcommand);

// GET /health on the gateway port, 2 s: exactly 200.
[[nodiscard]] bool hermesGatewayHealthy();
[[nodiscard]] Status startHermesGateway(const HermesPaths& paths);
// Ends only the group named in the pid file, and only when it is our gateway; the pid file goes.
void stopHermesGateway(const HermesPaths& paths);
[[nodiscard]] Status ensureHermesGatewayRunning(const HermesPaths& paths);
[[nodiscard]] bool waitForHermesGatewayReady(const Context& ctx, std::chrono::milliseconds within);

// GET / on the dashboard port, 2 s: any status below 500.
[[nodiscard]] bool hermesDashboardHealthy();
[[nodiscard]] Status startHermesDashboard(const HermesPaths& paths);
// For a hermes agent with Hermes installed and the dashboard unhealthy: restarts it; logs failures.
void ensureHermesDashboardRunning(const Context& ctx);

// A pass-through to a Hermes server on 127.0.0.1: the prefix comes off the path, Host names the
// target, hop-by-hop fields stay behind and the answer's body is streamed as it comes.
struct HermesProxySpec {
  std::function<int()> port;  // asked per request: the agent's port may change
  std::string_view prefix;
  std::chrono::milliseconds headerTimeout{0};  // 0: as long as the request lives
  // Answers a request the server could not take or answer (no head arrived).
  std::function<void(http::ResponseWriter&, http::Request&, const std::string& host, const Error&)>
      unreachable;
};
[[nodiscard]] http::Handler hermesLoopbackProxy(HermesProxySpec spec);

// The pass-through to the dashboard: "/hermes/dashboard" taken off the path, bodies streamed.
[[nodiscard]] http::Handler hermesDashboardProxy();

}  // namespace kelto
