// MCP and Hermes services: the stdio MCP server and the agent routes of this area.
#pragma once
#include "models/message.hpp"
#include <vector>
#include <string>
#include <optional>

#include "base/http_server.hpp"
#include "core/base_routes.hpp"

namespace kelto {

// Serves MCP on standard input and output until the client closes them.
void runMCPServer();

void handleMCPHealth(http::ResponseWriter& w, http::Request& r);
void handleHermesInstall(http::ResponseWriter& w, http::Request& r);
void handleHermesRestart(http::ResponseWriter& w, http::Request& r);
void handleHermesUpdate(http::ResponseWriter& w, http::Request& r);
void handleHermesStatus(http::ResponseWriter& w, http::Request& r);
void handleHermesHistory(http::ResponseWriter& w, http::Request& r);
void handleHermesLog(http::ResponseWriter& w, http::Request& r);
void handleHermesDashboard(http::ResponseWriter& w, http::Request& r);
void handleHermesWebUIStatus(http::ResponseWriter& w, http::Request& r);
void handleHermesWebUIProxy(http::ResponseWriter& w, http::Request& r);
void handleHermesCleanup(http::ResponseWriter& w, http::Request& r);

// MCP health and the Hermes routes, all guarded.
void registerMCPRoutes(http::ServeMux& mux, const RouteGuard& guard);

// Whether the hub's address and token are both set.
bool hubConfigured();
// The hub and MCP tools a conversation is offered; none until the hub and MCP clients exist.
std::vector<ToolDefinition> hubToolDefinitions();
std::optional<ToolDefinition> mcpServersToolDef();
void appendMCPToolDefinitionsForSession(std::vector<ToolDefinition>& list, const std::string& session);

}  // namespace kelto
