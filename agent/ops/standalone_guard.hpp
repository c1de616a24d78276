// The outbound guard of a standalone agent, and its daily update from the update base.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/http_client.hpp"

namespace kelto {

// A blocked host: lower case, without brackets or a trailing dot; port 0 blocks every port.
struct GuardedHost {
  std::string host;
  int port = 0;
  bool operator==(const GuardedHost&) const = default;
};

// The hosts of manager_host, tunnel_host and public_url (https when no scheme is given).
[[nodiscard]] std::vector<GuardedHost> managerHosts();
// "host" or "host:port" ("[v6]:port"), as logged.
[[nodiscard]] std::string guardedHostText(const GuardedHost& h);

// A transport that refuses requests to the given hosts but for what a standalone agent still
// sends there: anonymous GETs under /binary-dir/, the cloud link, and the heartbeat and /v1/
// while the cloud link or remote access wants them.
[[nodiscard]] std::shared_ptr<http::Transport> standaloneGuardTransport(std::shared_ptr<http::Transport> next,
                                                                        std::vector<GuardedHost> hosts);

// Checks base once: installs a newer published program and schedules the restart; whether it did.
[[nodiscard]] bool checkAndApplyUpdate(const Context& ctx, const std::string& base);

// What the daily loop waits with and calls; tests replace them.
struct AutoUpdateLoopDeps {
  const Clock* clock = nullptr;
  std::function<std::chrono::seconds(int maxSeconds)> jitter;  // 0 .. maxSeconds
  std::function<bool(const Context&, const std::string& base)> check;
};
void standaloneAutoUpdateLoop(const Context& ctx, const AutoUpdateLoopDeps& deps);

}  // namespace kelto
