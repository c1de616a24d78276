// Web UI routes of the coding-CLI engines.
#pragma once

#include "base/http_server.hpp"
#include "core/base_routes.hpp"

namespace kelto {

// /ui/api/local-cli: GET the status listing or one job (?job=), POST a management job.
void uiHandleLocalCLI(http::ResponseWriter& w, http::Request& r);

// The coding-CLI page's routes, each wrapped by `wrap` (the web UI sign-in wrapper).
void registerCLIWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap);

}  // namespace kelto
