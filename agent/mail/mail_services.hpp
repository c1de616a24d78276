// Mail services used at start-up.
#pragma once
#include "base/http_server.hpp"
#include "core/base_routes.hpp"

namespace kelto {

// Reads mailboxes.json from the workspace into the mailbox registry; never fails.
void loadMailboxesJSON();

// The web UI routes of mail accounts, each wrapped by `wrap` (the web UI sign-in wrapper).
void registerMailWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap);

}  // namespace kelto
