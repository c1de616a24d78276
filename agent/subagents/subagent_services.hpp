// Subagent services used by the web UI.
#pragma once
#include "models/message.hpp"
#include <vector>
#include <string>
#include <optional>

#include "base/http_server.hpp"
#include "core/base_routes.hpp"

namespace kelto {

// The subagent panel's routes, each wrapped by `wrap` (the web UI sign-in wrapper).
void registerSubagentWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap);

// The subagent, session-message and session-template tools; none until subagents exist.
std::vector<ToolDefinition> localSubagentDefinitions(const std::string& session);
std::vector<ToolDefinition> sessionMessageToolDefinitions(const std::string& session);
std::vector<ToolDefinition> sessionTemplateToolDefinitions(const std::string& session);

}  // namespace kelto
