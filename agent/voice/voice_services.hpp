// The web UI routes of voice and answer helpers.
#pragma once

#include "base/http_server.hpp"
#include "core/base_routes.hpp"

namespace kelto {

// Each wrapped by `wrap` (the web UI sign-in wrapper).
void registerVoiceWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap);

}  // namespace kelto
