// The running MCP servers: one supervised client connection per enabled configured server,
// reconciled with a desired list, retried with back-off, and reported on /mcp/health.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "base/sync.hpp"
#include "core/config.hpp"
#include "mcp/mcp_client.hpp"

namespace kelto {

// The runtime record of one running server. The record lock guards the fields below it; the
// discovery lock is held for a whole connection attempt.
struct MCPServer {
  mutable std::shared_mutex mu;
  std::mutex discovery;
  CancelableContext life = withCancel(Context::background());
  Notifier wake;  // the connection ended by itself: the watchdog stops waiting

  MCPServerConfig cfg;
  std::shared_ptr<MCPClient> client;
  std::vector<MCPToolInfo> tools;     // kept of the list, within the caps
  std::vector<std::string> offered;   // the name models see for each of tools; empty: none
  std::string toolNotice;             // tools of the list left out, and why
  std::string budgetNotice;           // the last conversation whose window left all of them out
  int failures = 0;
  std::optional<std::chrono::steady_clock::time_point> lastRestart;
  std::optional<std::chrono::system_clock::time_point> lastRestartWall;
  bool healthy = false;
  std::string lastError;
  bool watchdogRunning = false;
};

using MCPRegistry = std::map<std::string, std::shared_ptr<MCPServer>>;
// Only the reconcile takes the write side.
std::shared_mutex& mcpRegistryLock();
// Read under mcpRegistryLock.
MCPRegistry& mcpRegistry();
// Stored by every reconcile; read under the read side of mcpRegistryLock.
[[nodiscard]] bool mcpAutoApproveLocked();
[[nodiscard]] bool mcpAutoApprove();

// Reconciles the running servers with the desired list: changed ones restart, removed or
// disabled ones stop, new enabled ones start. Connections are made by the servers' own tasks.
void applyMCPServers(const std::vector<MCPServerConfig>& desired, bool autoApprove);
// Shuts every server down and waits (until the deadline) for their tasks; for the agent's stop.
void stopMCPServers(std::chrono::steady_clock::time_point deadline);

void startMCPServerLocked(const MCPServerConfig& cfg);
void shutdownMCPServerLocked(MCPServer& server);
[[nodiscard]] bool mcpConfigChanged(const MCPServerConfig& before, const MCPServerConfig& after);

// Returns at once when the server is healthy; otherwise one attempt under the discovery lock.
[[nodiscard]] Status connectAndDiscover(const Context& ctx, const std::shared_ptr<MCPServer>& server);
// One connection attempt; the caller holds the discovery lock.
[[nodiscard]] Status connectAndDiscoverLocked(const Context& ctx, const std::shared_ptr<MCPServer>& server);

// The stdio child's environment: a few harmless variables of the agent's own and the record's
// entries, so no agent secret or setting reaches a server that was not given it.
[[nodiscard]] std::vector<std::string> mcpChildEnvironment(const std::vector<std::string>& agentEnv,
                                                           const std::map<std::string, std::string>& extra);

[[nodiscard]] nlohmann::ordered_json MCPHealth();
void handleMCPHealth(http::ResponseWriter& w, http::Request& r);

// The status line of a server whose tools were left out, in part or for a conversation; empty
// when none were. The caller holds the record lock.
[[nodiscard]] std::string mcpToolNoticeLocked(const MCPServer& s);

// Names of the running servers, for the server-of-tool lookup.
[[nodiscard]] std::vector<std::string> runningMCPServerNames();

struct MCPTiming {
  const Clock* clock = &realClock();  // back-off waits and restart times
  std::chrono::nanoseconds attemptLimit = std::chrono::seconds(30);
  std::array<std::chrono::nanoseconds, 5> backoff = {std::chrono::seconds(1), std::chrono::seconds(5),
                                                     std::chrono::seconds(30), std::chrono::minutes(5),
                                                     std::chrono::minutes(30)};
  std::chrono::nanoseconds healthyPoll = std::chrono::seconds(30);  // waited on the real clock
};
// Tests only: replaces the timing; a default-constructed value restores the real one.
void setMCPTimingForTesting(MCPTiming timing);

}  // namespace kelto
