// What a conversation's project does to MCP servers: the project filter of list results, the
// servers a project can be scoped to, and the operator mark that skips conversation checks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"

namespace kelto {

// A request context carrying true belongs to the operator (the project-scope page).
inline constexpr ContextKey<bool> mcpOperatorAccessKey{"mcp-operator-access"};
[[nodiscard]] Context withMCPOperatorAccess(const Context& ctx);
[[nodiscard]] bool mcpOperatorAccess(const Context& ctx);

// A list result limited to the items of one project id; text that cannot be filtered becomes a
// fixed restriction message.
[[nodiscard]] std::string filterProjectsToID(std::string_view text, std::string_view projectID);

// Healthy running servers that discovered a tool named list_projects.
[[nodiscard]] std::vector<std::string> scopableMCPServers();

}  // namespace kelto
