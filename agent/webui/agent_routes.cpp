// Web UI handlers on the agent routes (filled in with the web UI server).
#include "webui/agent_routes.hpp"

#include "core/json_response.hpp"
#include "webui/two_factor_routes.hpp"

namespace kelto {

void apiHandleMFA(http::ResponseWriter& w, http::Request& r) { mfaHandle(w, r, false); }
void handleTerminal(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "terminal"); }
void handleClaude(http::ResponseWriter& w, http::Request&) { respondNotAvailable(w, "claude"); }
void handleClaudeSessions(http::ResponseWriter& w, http::Request&) {
  respondNotAvailable(w, "claude sessions");
}
void handleDeleteClaudeSession(http::ResponseWriter& w, http::Request&) {
  respondNotAvailable(w, "claude sessions");
}

void registerWebUIAgentRoutes(http::ServeMux& mux, const RouteGuard& guard) {
  mux.handle("/2fa", guard(apiHandleMFA));
  mux.handle("/terminal", guard(handleTerminal));
  mux.handle("/claude", guard(handleClaude));
  mux.handle("/claude-sessions", guard(handleClaudeSessions));
  mux.handle("/claude-sessions/", guard(handleDeleteClaudeSession));
}

}  // namespace kelto
