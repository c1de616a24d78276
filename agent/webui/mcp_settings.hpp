// The settings page's MCP card: list, add or replace and remove configured servers, and fetch one
// server's tool list again on demand.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"

namespace kelto {

// The refusals the refresh route maps to statuses of their own.
const Error& errMCPServerNotFound();       // "MCP server not found"
const Error& errMCPServerNotStarted();     // "MCP server is disabled or not started"
const Error& errMCPDiscoveryInProgress();  // "MCP connection or tool refresh is already in progress"

// Lists the running server's tools again (reconnecting when its session is gone) and answers how
// many of them the model is offered. At most one connection or refresh runs per server; a second
// is refused at once. Ends after 30 seconds, or when ctx or the server's own lifetime ends.
[[nodiscard]] Result<std::size_t> refreshMCPTools(const Context& ctx, std::string_view name);

// /ui/api/mcp: GET the list, POST one server (masked secrets keep the stored ones), DELETE ?name=.
void uiHandleMCP(http::ResponseWriter& w, http::Request& r);
// /ui/api/mcp/refresh: POST {"name"}.
void uiHandleMCPRefresh(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
