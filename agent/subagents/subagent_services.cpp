// Subagent services (filled in with subagents and session templates).
#include "subagents/subagent_services.hpp"

namespace kelto {

void registerSubagentWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  registerNotAvailable(mux, wrap, "subagents", {"/ui/api/subagents"});
}

std::vector<ToolDefinition> localSubagentDefinitions(const std::string&) { return {}; }
std::vector<ToolDefinition> sessionMessageToolDefinitions(const std::string&) { return {}; }
std::vector<ToolDefinition> sessionTemplateToolDefinitions(const std::string&) { return {}; }

}  // namespace kelto
