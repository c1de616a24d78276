// Network access, operations and security services used by the entry and the agent routes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "core/base_routes.hpp"
#include "ops/binary_update.hpp"
#include "ops/mfa.hpp"
#include "ops/mfa_gate.hpp"

namespace kelto {

// Applies the allowed-address list at start-up when one is configured (background task).
void startupNetworkAccess(const Context& ctx);
// Serves the handler on the agent's listener set (port, bind_addr and listen_interfaces of the
// configuration; address only names them for the caller), as HTTPS with plain HTTP redirected when
// webui_tls is on, until serving fails (the error, also for a start that cannot listen or load
// its certificate) or ctx ends: then the listeners close, running handlers get a short grace, and
// it returns success.
[[nodiscard]] Status serveWebUI(const Context& ctx, const std::string& address, http::Handler handler);
// Wraps the default HTTP transport in the standalone outbound guard.
void installStandaloneGuard();
// The manager-driven paths refused in standalone mode ("/sync", "/inject", "/restore-history").
bool standaloneBlockedPath(std::string_view path);

// Tries to switch to the cloud engine while remote access wants it (remote_access.hpp).
void remoteAccessCloudEngineLoop(const Context& ctx);
// Daily self-update check in standalone mode.
void standaloneAutoUpdateLoop(const Context& ctx);

void handleNetworkAccess(http::ResponseWriter& w, http::Request& r);
// The manager's allowed-address list from a check-in or a push: applied in the background when
// its set differs from the stored one.
void adoptManagedAllowedIPs(const std::vector<std::string>& list);
// The cloud's /remote-access (also the tunnel's "remote-access" method): status, enable,
// enable_public, disable, ips and credentials.
void handleRemoteAccess(http::ResponseWriter& w, http::Request& r);

// Registers the agent-lock routes, each wrapped by `wrap` (the access wrapper).
void lockRegisterHTTP(http::ServeMux& mux, const std::function<http::Handler(http::Handler)>& wrap);

// The `service` and `selfupdate` commands.
void runServiceSubcommand(const std::vector<std::string>& args);
void runSelfUpdate(const std::vector<std::string>& args);

// Network and remote access, update, restart and the agent lock, all guarded.
void registerOpsRoutes(http::ServeMux& mux, const RouteGuard& guard);

// The web UI routes of listeners, network access, the firewall and TLS, each wrapped by `wrap` (the web UI
// sign-in wrapper).
void registerOpsWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap);

}  // namespace kelto
