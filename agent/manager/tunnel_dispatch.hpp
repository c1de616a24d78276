// The methods the manager may call through the tunnel: the two-factor gate, the fixed method
// table, and the in-process requests that run the agent's own route handlers.
#pragma once

#include <functional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "manager/tunnel_envelope.hpp"

namespace kelto {

// The handlers of subsystems above this one; app/wiring installs them. An empty member means
// the feature is not in this build: a route method answers 501 as its route would, the Parlowick
// methods still answer 200, and the coding-CLI sign-in methods answer 501.
struct TunnelMethodHooks {
  // Whether the two-factor gate must refuse: on, or its state unreadable (an error).
  std::function<Result<bool>()> twoFactorOn{};
  http::Handler chat{};
  http::Handler inject{};
  http::Handler compact{};
  http::Handler update{};
  http::Handler restart{};
  http::Handler remoteAccess{};
  http::Handler networkAccess{};
  // Start their work as tasks of their own and return at once.
  std::function<void(const std::string& channelID, const std::string& action, const std::string& itemID)>
      parlowickQueue{};
  std::function<void(const std::string& channelID, const std::string& rootID, const std::string& text)>
      parlowickAnswer{};
  // Take the whole request envelope and return the response envelope.
  std::function<TunnelEnvelope(const TunnelEnvelope&)> claudeLogin{};
  std::function<TunnelEnvelope(const TunnelEnvelope&)> geminiLogin{};
  std::function<TunnelEnvelope(const TunnelEnvelope&)> claudeStatus{};
  std::function<TunnelEnvelope(const TunnelEnvelope&)> geminiStatus{};
};
void setTunnelMethodHooks(TunnelMethodHooks hooks);

// How the tunnel reaches the manager: only a TLS connection counts as a secure transport.
enum class TunnelLink { kPlain, kTLS };

// Serves one request frame and returns its response: two-factor gate, method table, handler.
// Runs the handler to its end with a context that no connection ends.
// The request's body is handed on to the handler, not copied.
[[nodiscard]] TunnelEnvelope dispatchTunnelMethod(TunnelEnvelope request, TunnelLink link = TunnelLink::kPlain);

// The mark of a request that came through the tunnel over TLS.
inline constexpr ContextKey<bool> ctxKeyTunnel{"tunnel"};
// Marks the request (its context) as one that came through the tunnel.
void withTunnelTransport(http::Request& r);
// Whether the request carries the tunnel mark.
[[nodiscard]] bool viaTunnel(const http::Request& r);

}  // namespace kelto
