// The settings page's restart button.
#pragma once

#include "base/http_server.hpp"

namespace kelto {

// /ui/api/restart: POST from the page's own origin (or with no origin at all, as the service
// command posts) answers, then restarts the agent.
void uiHandleRestart(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
