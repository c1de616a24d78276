// Turn-loop routes (the turn loop arrives with its own subsystem).
#include "turns/chat_routes.hpp"

#include "core/json_response.hpp"
#include "turns/message_queue.hpp"

namespace kelto {

void handleChat(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "chat"); }
void handleCompact(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "compact"); }

void registerTurnRoutes(http::ServeMux& mux, const RouteGuard& guard) {
  mux.handle("/chat", guard(handleChat));
  mux.handle("/inject", guard(handleInject));
  mux.handle("/compact", guard(handleCompact));
}

}  // namespace kelto
