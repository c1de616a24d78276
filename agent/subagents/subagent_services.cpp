// Subagent services (filled in with subagents and session templates).
#include "subagents/subagent_services.hpp"

namespace kelto {

void registerSubagentWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap) {
  registerNotAvailable(mux, wrap, "subagents", {"/ui/api/subagents"});
}

}  // namespace kelto
