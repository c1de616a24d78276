// Project scoping of MCP results and servers.
#include "mcp/mcp_project_access.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "mcp/mcp_client_supervisor.hpp"

namespace kelto {
namespace {

using ojson = nlohmann::ordered_json;

ojson keepProject(const ojson& items, std::string_view id) {
  ojson kept = ojson::array();
  for (const ojson& item : items) {
    if (!item.is_object()) continue;
    for (const char* key : {"id", "project_id", "uuid", "slug"}) {
      if (item.contains(key) && item[key].is_string() && item[key].get<std::string>() == id) {
        kept.push_back(item);
        break;
      }
    }
  }
  return kept;
}

}  // namespace

Context withMCPOperatorAccess(const Context& ctx) { return withValue(ctx, mcpOperatorAccessKey, true); }

bool mcpOperatorAccess(const Context& ctx) {
  const bool* mark = ctx.value(mcpOperatorAccessKey);
  return mark != nullptr && *mark;
}

std::string filterProjectsToID(std::string_view text, std::string_view projectID) {
  const std::string_view body = trimSpace(text);
  if (auto parsed = parseOrderedJSON(body)) {
    // Ordered so that a wrapped object keeps the upstream's member order.
    ojson& j = *parsed;
    if (j.is_array()) return marshalGoCompact(keepProject(j, projectID));
    if (j.is_object()) {
      for (const char* key : {"projects", "data", "items", "results"}) {
        if (j.contains(key) && j[key].is_array()) {
          j[key] = keepProject(j[key], projectID);
          return marshalGoCompact(j);
        }
      }
    }
  }
  return fmt::format(
      "[project access restricted to project id {}; the upstream project list could not be filtered "
      "automatically]",
      projectID);
}

std::vector<std::string> scopableMCPServers() {
  std::shared_lock lk(mcpRegistryLock());
  std::vector<std::string> names;
  for (const auto& [name, s] : mcpRegistry()) {
    std::shared_lock rl(s->mu);
    if (!s->healthy) continue;
    for (const MCPToolInfo& t : s->tools) {
      if (t.name == "list_projects") {
        names.push_back(name);
        break;
      }
    }
  }
  return names;
}

}  // namespace kelto
