// Tool-framework services used at start-up and on the agent routes.
#pragma once

#include "base/http_server.hpp"
#include "core/base_routes.hpp"

namespace kelto {

// Installs the manager-backed git credential helper in managed mode; failures are only logged.
void configureGitCredentialHelper();

void handleBrowserHelp(http::ResponseWriter& w, http::Request& r);
void handleBrowserResume(http::ResponseWriter& w, http::Request& r);
void handleBrowserMode(http::ResponseWriter& w, http::Request& r);

// The browser routes /browser-help, /browser-resume and /browser-mode, each behind the guard.
void registerToolRoutes(http::ServeMux& mux, const RouteGuard& guard);

// The web UI routes of the desktop-app browser bridge, each wrapped by `wrap` (the web UI sign-in wrapper).
void registerBrowserBridgeWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap);

}  // namespace kelto
