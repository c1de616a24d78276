// The access wrapper of the manager-facing routes and the base routes /health, /version,
// /clear and /stop.
#pragma once

#include "base/http_server.hpp"

namespace kelto {

// Standalone refusal of manager-driven paths, then the manager bearer token, then the
// two-factor gate (skipped for "/2fa").
http::Handler requireAuth(http::Handler next);
// "/debug/parlowick": open while two-factor authentication reads as off, else requireAuth.
http::Handler debugParlowickHandler();

void handleHealth(http::ResponseWriter& w, http::Request& r);
void handleVersion(http::ResponseWriter& w, http::Request& r);
void handleClear(http::ResponseWriter& w, http::Request& r);
void handleStop(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
