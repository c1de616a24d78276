// The manager tunnel client: one outbound WebSocket to the manager that the manager drives the
// agent through, redialled when it drops, falls silent or carries what is not an envelope.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

struct Config;

// Every wait of the client.
struct TunnelTiming {
  std::chrono::milliseconds handshake{std::chrono::seconds(20)};
  std::chrono::milliseconds silence{std::chrono::seconds(90)};  // no frame and no pong: dead
  std::chrono::milliseconds writeLimit{std::chrono::seconds(15)};
  std::chrono::milliseconds pingEvery{std::chrono::seconds(25)};
  std::chrono::milliseconds notConfigured{std::chrono::seconds(30)};
  std::chrono::milliseconds firstBackoff{std::chrono::seconds(1)};
  std::chrono::milliseconds maxBackoff{std::chrono::seconds(60)};
  std::chrono::milliseconds afterConnected{std::chrono::seconds(1)};
  std::chrono::milliseconds closeLimit{std::chrono::seconds(1)};  // for the peer's close answer
};
// KELTO_TUNNEL_TIME_SCALE, a factor in (0, 1] by which black-box tests shorten the tunnel's and
// the check-in's waits; 1 when unset or not such a number.
[[nodiscard]] double managerTimeScale();
// The timing in force: the defaults, with the handshake, silence, write, ping and not-configured
// waits multiplied by KELTO_TUNNEL_TIME_SCALE (a factor in (0, 1], for black-box tests) unless
// tests set their own.
[[nodiscard]] TunnelTiming tunnelTiming();
// Tests: replaces the timing; nullopt restores the defaults.
void setTunnelTimingForTesting(std::optional<TunnelTiming> timing);

// The WebSocket URL for a manager or tunnel host: trailing "/" removed, http becoming ws and https
// wss, the path replaced by /api/agent-tunnel (the query kept). Errors: "bad tunnel host: ..." and
// "unsupported host scheme: %s".
[[nodiscard]] Result<std::string> tunnelURL(std::string_view host);
// The host to dial after `failures` failed connections in a row: tunnel_host on even counts when
// set, manager_host otherwise.
[[nodiscard]] const std::string& tunnelHostFor(const Config& cfg, int failures);
// The back-off after a wait: twice it, at most timing.maxBackoff.
[[nodiscard]] std::chrono::milliseconds nextTunnelBackoff(std::chrono::milliseconds wait, const TunnelTiming& timing);

// How one connection ended: whether it had been established, and why it ended.
struct TunnelRun {
  bool connected = false;
  Error error{""};
};
// Dials one connection to the host and serves it until it breaks or ctx ends (then it sends the
// close frame and closes the socket).
[[nodiscard]] TunnelRun dialAndServe(const Context& ctx, const std::string& host);

using TunnelDialer = std::function<TunnelRun(const Context& ctx, const std::string& host)>;
// The reconnect loop with its clock and dialler (tests); runTunnelClient runs it with the real ones.
void runTunnelLoop(const Context& ctx, const Clock& clock, const TunnelDialer& dial);

}  // namespace kelto
