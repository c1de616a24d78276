// MCP and Hermes services: the routes of this area.
#include "mcp/mcp_services.hpp"

#include <algorithm>
#include <cstdio>

#include "base/text.hpp"
#include "core/config.hpp"
#include "core/json_response.hpp"
#include "mcp/mcp_client_supervisor.hpp"
#include "mcp/mcp_manage.hpp"
#include "mcp/mcp_servers_tool.hpp"

namespace kelto {

nlohmann::json mcpListLocal(bool withTools) {
  nlohmann::json out = nlohmann::json::array();
  for (auto& view : mcpListLocalViews(withTools)) out.push_back(nlohmann::json(std::move(view)));
  return out;
}

bool hubConfigured() {
  auto cfg = config();
  return !trimSpace(cfg->hubURL).empty() && !trimSpace(cfg->hubToken).empty();
}

void registerMCPRoutes(http::ServeMux& mux, const RouteGuard& guard) {
  mux.handle("/mcp/health", guard(handleMCPHealth));
  mux.handle("/hermes/install", guard(handleHermesInstall));
  mux.handle("/hermes/restart", guard(handleHermesRestart));
  mux.handle("/hermes/update", guard(handleHermesUpdate));
  mux.handle("/hermes/status", guard(handleHermesStatus));
  mux.handle("/hermes/history", guard(handleHermesHistory));
  mux.handle("/hermes/log", guard(handleHermesLog));
  mux.handle("/hermes/dashboard/", guard(handleHermesDashboard));
  mux.handle("/webui-status", guard(handleHermesWebUIStatus));
  mux.handle("/webui/", guard(handleHermesWebUIProxy));
  mux.handle("/hermes/cleanup", guard(handleHermesCleanup));
}

std::optional<ToolDefinition> mcpServersToolDef() { return mcpServersToolDefinition(); }

}  // namespace kelto
