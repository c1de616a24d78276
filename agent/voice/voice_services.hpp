// The web UI routes of voice and answer helpers.
#pragma once

#include "base/http_server.hpp"
#include "core/base_routes.hpp"

namespace kelto {

// Each wrapped by `wrap` (the web UI sign-in wrapper). The live voice routes answer 501 until
// that feature exists.
void registerVoiceWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap);

}  // namespace kelto
