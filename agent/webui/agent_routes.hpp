// Web UI subsystem handlers that sit on the agent route table.
#pragma once

#include "base/http_server.hpp"

namespace kelto {

void apiHandleMFA(http::ResponseWriter& w, http::Request& r);
void handleTerminal(http::ResponseWriter& w, http::Request& r);
void handleClaude(http::ResponseWriter& w, http::Request& r);
void handleClaudeSessions(http::ResponseWriter& w, http::Request& r);
void handleDeleteClaudeSession(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
