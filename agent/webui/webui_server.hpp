// Web UI server services: route registration and the sign-in wrapper.
#pragma once

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/http_server.hpp"
#include "core/db/value.hpp"

namespace kelto {

// Adds every web UI route to the agent multiplexer (standalone mode with the web UI on).
void registerWebUI(http::ServeMux& mux);

// The rule of every route under /ui/api/: 404 while the web UI is off, then 403 for a request
// that may change state (any method but GET, HEAD and OPTIONS) unless it is same-origin, and, for
// a POST, JSON. The refusal is the route's own text when its handler carries one
// (withSameOriginRefusal), else "same-origin JSON request required". Another method passes on
// to the route, which refuses it with its own 405: a page elsewhere cannot send it without a
// preflight, which this server never grants.
[[nodiscard]] http::Handler uiSameOriginWrites(http::Handler handler);

// The sign-in wrapper of the web UI's API routes: the rule above, 401 without a live sign-in
// session, then the two-factor gate (not for sign-out and two-factor setup).
[[nodiscard]] http::Handler uiAuth(http::Handler handler);
// As uiAuth, with a write guard that tests the origin only: for routes that answer wrong content
// types, methods and bodies in their own words.
[[nodiscard]] http::Handler uiAuthOriginOnly(http::Handler handler);

// Why the web page is off and how to turn it on, in one line; empty while it is on.
[[nodiscard]] std::string webuiOffReason();

// While the web page is off: "/" answers a short plain page with webuiOffReason() instead of a
// bare 404, so a first visit says what to do. No other path changes.
void registerWebUIOffPage(http::ServeMux& mux);

// Removes the support-bundle folders a previous run left in the data folder (once per process).
void cleanupSupportBundles();
// /ui/api/support-bundle: create, poll, download and delete support-bundle export jobs.
void uiHandleSupportBundle(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
