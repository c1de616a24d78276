// The browser bridge: the desktop app long-polls the web UI API for browser commands, acknowledges
// each job and posts its answer, so the agent never connects to the app. Bindings keep every
// conversation and tab on the computer that first took them.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"

namespace kelto {

// Conversation headers of a browser command, by name.
using BrowserHeaders = std::map<std::string, std::string>;

// What a browser command brought back: the reply bytes, and an error for a failure. A failed
// command may still carry the service's answer (a status of 400 or more).
struct BrowserAnswer {
  std::string body{};
  std::optional<Error> error{};
  [[nodiscard]] bool ok() const { return !error.has_value(); }
};

// Hands one command to a polling app and waits for its outcome; body is raw JSON or empty.
[[nodiscard]] BrowserAnswer browserBridgeDoContext(const Context& ctx, std::string_view method,
                                                   std::string_view path, std::string body,
                                                   const BrowserHeaders& headers);

// An app polled within the last 40 seconds.
[[nodiscard]] bool browserBridgeConnected();

// The X-Kelto-Bridge-Client header (trimmed, at most 64 bytes), else the peer's host.
[[nodiscard]] std::string bridgeClientOf(const http::Request& r);

void handleBrowserBridgePoll(http::ResponseWriter& w, http::Request& r);
void handleBrowserBridgeAck(http::ResponseWriter& w, http::Request& r);
void handleBrowserBridgeReply(http::ResponseWriter& w, http::Request& r);

// The binding keys of a command: its conversation, then its tab.
[[nodiscard]] std::vector<std::string> bridgeRouteKeys(std::string_view path, const BrowserHeaders& headers);
// Whether the command's conversation or tab is bound to an app.
[[nodiscard]] Result<bool> browserBridgeBound(std::string_view path, const BrowserHeaders& headers);
// The app a command's keys are bound to; "" when none.
[[nodiscard]] Result<std::string> browserBridgeBoundClient(std::string_view path, const BrowserHeaders& headers);

// The bridge's waits; tests shorten them.
struct BridgeTimings {
  std::chrono::milliseconds pickUp{std::chrono::seconds(10)};
  std::chrono::milliseconds overall{std::chrono::seconds(150)};
  std::chrono::milliseconds ack{std::chrono::seconds(5)};
  std::chrono::milliseconds poll{std::chrono::seconds(25)};
  std::chrono::milliseconds connected{std::chrono::seconds(40)};
};
void setBridgeTimings(BridgeTimings timings);

struct BridgeStats {
  size_t pending = 0;
  size_t queued = 0;
  size_t waiters = 0;
};
[[nodiscard]] BridgeStats browserBridgeStats();
// Empties every queue, table and binding held in memory and forgets the last poll (tests).
void resetBrowserBridge();

}  // namespace kelto
