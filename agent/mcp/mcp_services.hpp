// MCP and Hermes services: the stdio MCP server and the agent routes of this area.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "core/base_routes.hpp"
#include "models/message.hpp"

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

// Whether the conversation may call the tool: true for names outside the mcp_ family and for
// mcp_servers, else only when its server is registered for the conversation.
[[nodiscard]] bool mcpToolAvailableForSession(std::string_view sessionKey, std::string_view tool);
// Calls an mcp_ tool on its server.
[[nodiscard]] Result<std::string> executeMCPToolCtx(const Context& ctx, std::string_view tool,
                                                    std::string_view input);

// The configured MCP servers (mcp_servers) sorted by name, each as its settings with header and
// environment values masked (empty ones left out) plus healthy, tool_count, tools (with
// withTools, left out when empty) and last_error.
[[nodiscard]] nlohmann::json mcpListLocal(bool withTools);

// Whether the hub bridge is configured: hub URL and hub token both non-blank.
[[nodiscard]] bool hubConfigured();
// The hub's answer to a tool call; handled is false for names that are not hub tools.
struct HubToolAnswer {
  bool handled = false;
  Result<std::string> result{};
};
[[nodiscard]] HubToolAnswer executeHubTool(const Context& ctx, std::string_view tool, std::string_view input);

// An image stored for the chat: its web link and the absolute path of the file.
struct SavedImage {
  std::string link;
  std::string path;
};
// Writes the bytes to a new file "screenshots/mcp-<uuid><ext>" (0600) under the workspace root,
// every step resolved inside the root, so no link there can redirect the write elsewhere.
[[nodiscard]] Result<SavedImage> saveMCPImage(std::string_view bytes, std::string_view ext);

// MCP health and the Hermes routes, all guarded.
void registerMCPRoutes(http::ServeMux& mux, const RouteGuard& guard);

// The five hub tools, mcp_servers, and the conversation's MCP tools appended sorted by name after
// the entries already listed.
std::vector<ToolDefinition> hubToolDefinitions();
std::optional<ToolDefinition> mcpServersToolDef();
void appendMCPToolDefinitionsForSession(std::vector<ToolDefinition>& list, const std::string& session);

}  // namespace kelto
