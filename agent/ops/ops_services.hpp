// Network access, operations and security services used by the entry and the agent routes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/http_server.hpp"

namespace kelto {

// Applies the allowed-address list at start-up when one is configured (background task).
void startupNetworkAccess();
// Serves HTTP with the handler on the agent's listeners; returns only with an error.
[[nodiscard]] Status serveWebUI(const std::string& address, http::Handler handler);
// Wraps the default HTTP transport in the standalone outbound guard.
void installStandaloneGuard();
// The manager-driven paths refused in standalone mode ("/sync", "/inject", "/restore-history").
bool standaloneBlockedPath(std::string_view path);

// Tries to switch to the cloud engine while remote access wants it.
void remoteAccessCloudEngineLoop();
// Daily self-update check in standalone mode.
void standaloneAutoUpdateLoop();

void handleNetworkAccess(http::ResponseWriter& w, http::Request& r);
void handleRemoteAccess(http::ResponseWriter& w, http::Request& r);
void handleUpdate(http::ResponseWriter& w, http::Request& r);
void handleRestart(http::ResponseWriter& w, http::Request& r);

// Registers the agent-lock routes, each wrapped by `wrap` (the access wrapper).
void lockRegisterHTTP(http::ServeMux& mux, const std::function<http::Handler(http::Handler)>& wrap);

// Two-factor state and gate.
struct MfaState {
  bool enabled = false;
};
[[nodiscard]] Result<MfaState> mfaRead();
// Runs the handler when two-factor authentication is off or the actor holds a grant.
void mfaServe(const http::Handler& handler, http::ResponseWriter& w, http::Request& r,
              const std::string& actor);
std::string mfaAPIActor(const http::Request& r);

// The `service` and `selfupdate` commands.
void runServiceSubcommand(const std::vector<std::string>& args);
void runSelfUpdate(const std::vector<std::string>& args);

}  // namespace kelto
