// Manager link services used by the entry: check-in, heartbeat, tunnel, mesh and the user check.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "core/base_routes.hpp"
#include "manager/checkin.hpp"
#include "manager/cli_login.hpp"
#include "manager/history_bootstrap.hpp"
#include "manager/mesh_link.hpp"
#include "manager/mirrors.hpp"

namespace kelto {

struct Config;

// Whether the engine is the cloud's: linked, provider "openai_compat" with agent type "standard",
// the compatible address <manager_host>/v1 and its key the gateway token.
[[nodiscard]] bool cloudEngineActive();
[[nodiscard]] bool cloudEngineActive(const Config& cfg);
// The cloud section of the settings view: the link, the last heartbeat and the pending link.
[[nodiscard]] nlohmann::json cloudStatus();
// Leaves the cloud: unlinkCloudIn changes a configuration (in a caller's edit) and
// cloudUnlinked finishes once that is saved; cloudUnlink does both and answers the save's error.
void unlinkCloudIn(Config& cfg);
void cloudUnlinked();
[[nodiscard]] Status cloudUnlink();

// Sends cloud heartbeats every 300 s while the agent is cloud-linked or remote access is on; ends
// with ctx (cloud_link.hpp has the rest of the link).
void cloudHeartbeatLoop(const Context& ctx);
// Keeps the outbound tunnel to the manager open until the context ends.
void runTunnelClient(const Context& ctx);
// Ends the process with status 1 when agent_username names another OS user (checkin.cpp).
void verifyAgentUsername();

void handleMeshServers(http::ResponseWriter& w, http::Request& r);
void handleMeshPair(http::ResponseWriter& w, http::Request& r);
// The web UI routes of the mesh and the cloud link, each wrapped by `wrap` (the web UI sign-in
// wrapper).
void registerManagerWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap);

// The manager's agent routes (session preferences, mesh, sync, history restore), all guarded.
void registerManagerRoutes(http::ServeMux& mux, const RouteGuard& guard);

}  // namespace kelto
