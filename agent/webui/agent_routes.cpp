// Web UI handlers on the agent routes; the terminal ones live in webui/web_terminal.
#include "webui/agent_routes.hpp"

#include "core/json_response.hpp"
#include "webui/two_factor_routes.hpp"

namespace kelto {

void apiHandleMFA(http::ResponseWriter& w, http::Request& r) { mfaHandle(w, r, false); }

void registerWebUIAgentRoutes(http::ServeMux& mux, const RouteGuard& guard) {
  mux.handle("/2fa", guard(apiHandleMFA));
  mux.handle("/terminal", guard(handleTerminal));
  mux.handle("/claude", guard(handleClaude));
  mux.handle("/claude-sessions", guard(handleClaudeSessions));
  mux.handle("/claude-sessions/", guard(handleDeleteClaudeSession));
}

}  // namespace kelto
