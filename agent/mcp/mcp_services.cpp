// MCP and Hermes services (filled in with the MCP integration).
#include "mcp/mcp_services.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/text.hpp"
#include "cli_engines/engine_labels.hpp"
#include "core/config.hpp"
#include "core/json_response.hpp"

namespace kelto {

void runMCPServer() { std::fputs("[mcp] the MCP server is not available in this build yet\n", stderr); }

// No MCP server is registered until the client is built.
bool mcpToolAvailableForSession(std::string_view, std::string_view tool) {
  return !tool.starts_with("mcp_") || tool == "mcp_servers";
}

Result<std::string> executeMCPToolCtx(const Context&, std::string_view tool, std::string_view) {
  return failf("{} is not available in this build yet", tool);
}

nlohmann::json mcpListLocal(bool) {
  auto cfg = config();
  std::vector<const MCPServerConfig*> servers;
  for (const auto& s : cfg->mcpServers) servers.push_back(&s);
  std::stable_sort(servers.begin(), servers.end(), [](auto* a, auto* b) { return a->name < b->name; });
  auto masked = [](const std::map<std::string, std::string>& values) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [name, value] : values) {
      if (!value.empty()) out[name] = maskedKey(value);
    }
    return out;
  };
  nlohmann::json out = nlohmann::json::array();
  for (const MCPServerConfig* s : servers) {
    nlohmann::json v = {{"name", s->name},
                        {"transport", s->transport},
                        {"timeout_seconds", s->timeoutSeconds},
                        {"enabled", s->enabled},
                        {"healthy", false},
                        {"tool_count", 0},
                        {"last_error", "MCP is not available in this build yet"}};
    if (!s->command.empty()) v["command"] = s->command;
    if (!s->args.empty()) v["args"] = s->args;
    if (!s->url.empty()) v["url"] = s->url;
    if (nlohmann::json h = masked(s->headers); !h.empty()) v["headers"] = std::move(h);
    if (nlohmann::json e = masked(s->env); !e.empty()) v["env"] = std::move(e);
    if (!s->toolsInclude.empty()) v["tools_include"] = s->toolsInclude;
    if (!s->toolsExclude.empty()) v["tools_exclude"] = s->toolsExclude;
    if (!s->access.empty()) v["access"] = s->access;
    if (!s->projectIds.empty()) v["project_ids"] = s->projectIds;
    out.push_back(std::move(v));
  }
  return out;
}

bool hubConfigured() {
  auto cfg = config();
  return !trimSpace(cfg->hubURL).empty() && !trimSpace(cfg->hubToken).empty();
}

HubToolAnswer executeHubTool(std::string_view tool, std::string_view) {
  static constexpr std::array<std::string_view, 5> kHubTools = {
      "hub_create_pair", "hub_create_self_link", "hub_list_sessions", "hub_get_session", "hub_close_session"};
  for (std::string_view name : kHubTools) {
    if (tool == name) return {true, failf("{} is not available in this build yet", tool)};
  }
  return {};
}

void handleMCPHealth(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "MCP health"); }
void handleHermesInstall(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "Hermes"); }
void handleHermesRestart(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "Hermes"); }
void handleHermesUpdate(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "Hermes"); }
void handleHermesStatus(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "Hermes"); }
void handleHermesHistory(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "Hermes"); }
void handleHermesLog(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "Hermes"); }
void handleHermesDashboard(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "Hermes"); }
void handleHermesWebUIStatus(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "Hermes"); }
void handleHermesWebUIProxy(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "Hermes"); }
void handleHermesCleanup(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "Hermes"); }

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

std::vector<ToolDefinition> hubToolDefinitions() { return {}; }
std::optional<ToolDefinition> mcpServersToolDef() { return std::nullopt; }
void appendMCPToolDefinitionsForSession(std::vector<ToolDefinition>&, const std::string&) {}

}  // namespace kelto
