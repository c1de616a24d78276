// Turn-loop routes (the turn loop arrives with its own subsystem).
#include "turns/chat_routes.hpp"

#include "core/json_response.hpp"

namespace kelto {

void handleChat(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "chat"); }
void handleCompact(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "compact"); }

}  // namespace kelto
