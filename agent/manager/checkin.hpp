// The check-in with the manager and the pushed configuration: the start-up task, one exchange,
// the /sync handler, and what they ask of the subsystems above this one.
#pragma once

#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"

namespace kelto {

struct Config;
struct MCPServerConfig;

// What the check-in and the push hand to higher subsystems; app/wiring installs them. An empty
// hook means the subsystem is not in this build.
struct CheckinHooks {
  // Makes the running MCP clients match the list.
  std::function<void(const std::vector<MCPServerConfig>&, bool autoApprove)> applyMCPServers{};
  // The lock of the configured MCP server list; its read side is held for the standalone apply.
  std::function<std::shared_mutex&()> mcpListLock{};
  // Reads mailboxes.json of the workspace again.
  std::function<void()> reloadMailboxes{};
  // The Parlowick connector: its running state (read under its lock) and its start as a task.
  std::function<bool()> parlowickRunning{};
  std::function<void()> startParlowick{};
  // The Hermes installation and configuration after a check-in that set agent_type "hermes".
  std::function<void()> hermesStep{};
  // Hands the received allowed-address list to the network-access list.
  std::function<void(const std::vector<std::string>&)> applyAllowedIPs{};
  // Starts the history bootstrap as a task of its own.
  std::function<void()> startHistoryBootstrap{};
};
void setCheckinHooks(CheckinHooks hooks);

// The check-in request body: the eight keys, all present.
[[nodiscard]] nlohmann::ordered_json checkinRequest(const Config& cfg);

// One check-in: sends who the agent is and adopts the answer.
[[nodiscard]] Status checkin(const Context& ctx);
// Checks in until it succeeds, waiting 30 s between attempts (through clock; shortened by
// managerTimeScale), logging a repeated failure as a count; in standalone mode
// applies the locally configured MCP servers and ends.
void checkinLoop(const Context& ctx);
void checkinLoop(const Context& ctx, const Clock& clock);

// POST /sync: the manager's push.
void handleSync(http::ResponseWriter& w, http::Request& r);

// The standalone agent's MCP servers: config.json's list plus the MCP_SERVERS entries it lacks.
void applyStandaloneMCPServers();

// /etc/machine-id, else /var/lib/dbus/machine-id, trimmed; empty when neither can be read.
[[nodiscard]] std::string readMachineID();

// The managed cloud-engine switch on the live configuration, saved.
void applyManagedCloudEngine(bool on);
[[nodiscard]] bool managedCloudEngineActive();

}  // namespace kelto
