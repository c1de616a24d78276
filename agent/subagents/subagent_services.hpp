// Subagent services used by the web UI.
#pragma once

#include "base/http_server.hpp"
#include "core/base_routes.hpp"

namespace kelto {

// The subagent panel's routes, each wrapped by `wrap` (the web UI sign-in wrapper).
void registerSubagentWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap);

}  // namespace kelto
