// Agent routes of the turn loop: starting a turn and compacting a conversation.
#pragma once

#include "base/http_server.hpp"
#include "core/base_routes.hpp"

namespace kelto {

void handleChat(http::ResponseWriter& w, http::Request& r);
void handleCompact(http::ResponseWriter& w, http::Request& r);

// The turn routes /chat, /inject and /compact, all guarded.
void registerTurnRoutes(http::ServeMux& mux, const RouteGuard& guard);

}  // namespace kelto
