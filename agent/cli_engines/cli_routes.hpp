// Web UI routes of the coding-CLI engines.
#pragma once

#include "base/http_server.hpp"
#include "core/base_routes.hpp"

namespace kelto {

// The coding-CLI page's routes, each wrapped by `wrap` (the web UI sign-in wrapper).
void registerCLIWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap);

}  // namespace kelto
