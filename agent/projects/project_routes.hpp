// The web UI's project routes: the list, save, delete and reorder of /ui/api/projects, and what
// the project editor can restrict (/ui/api/project-scopes).
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"

namespace kelto {

void uiHandleProjects(http::ResponseWriter& w, http::Request& r);
void uiHandleProjectScopes(http::ResponseWriter& w, http::Request& r);

// The first value among the keys, in order, that is a string not blank after trimming (returned
// untrimmed); "" when none is.
[[nodiscard]] std::string firstStr(const nlohmann::json& obj, std::initializer_list<std::string_view> keys);
// The projects an MCP list_projects answer names, as {"id", "name", "slug"}: an array, or the
// first array among "projects", "data", "items" and "results" of an object; entries without an
// id are skipped.
[[nodiscard]] std::vector<std::map<std::string, std::string>> parseProjectList(std::string_view text);

// What the scopes route asks of the subsystems above projects; app installs them. Empty members:
// no MCP server and no tools.
struct ProjectScopeHooks {
  // Healthy running servers whose tools include list_projects, in the registry's order.
  std::function<std::vector<std::string>()> scopableMCPServers;
  // Calls an MCP tool with operator access (no per-conversation checks).
  std::function<Result<std::string>(const Context& ctx, std::string_view tool)> listMCPProjects;
  // Every configured MCP server, running or not.
  std::function<std::vector<std::string>()> configuredMCPServers;
  // The tool names of the catalogue built for the empty conversation key.
  std::function<std::vector<std::string>()> catalogueToolNames;
};
void setProjectScopeHooks(ProjectScopeHooks hooks);

}  // namespace kelto
