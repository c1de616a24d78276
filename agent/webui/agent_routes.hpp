// Web UI subsystem handlers that sit on the agent route table.
#pragma once

#include "base/http_server.hpp"
#include "core/base_routes.hpp"

namespace kelto {

void apiHandleMFA(http::ResponseWriter& w, http::Request& r);
void handleTerminal(http::ResponseWriter& w, http::Request& r);
void handleClaude(http::ResponseWriter& w, http::Request& r);
void handleClaudeSessions(http::ResponseWriter& w, http::Request& r);
void handleDeleteClaudeSession(http::ResponseWriter& w, http::Request& r);

// The web UI area's agent routes (two-factor API, terminal, Claude sessions), all guarded.
void registerWebUIAgentRoutes(http::ServeMux& mux, const RouteGuard& guard);

}  // namespace kelto
