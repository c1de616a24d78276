// The demo-mode request gate around the whole multiplexer.
#pragma once

#include <string_view>

#include "base/http_server.hpp"
#include "base/json.hpp"

namespace kelto {

// Refuses requests that demo mode does not allow while the demo flag is set.
http::Handler demoGate(http::Handler next);

// Whether a demo agent lets the request reach its handler. Judged on the path the multiplexer
// routes (decoded and cleaned), so "//", "/./" and escapes cannot slip a refused route past it.
[[nodiscard]] bool demoRequestAllowed(http::Request& r);

// Whether a path falls under a refused prefix: a pattern ending in "/" covers its subtree and the
// path without that slash; any other pattern covers itself and the paths below it.
[[nodiscard]] bool demoPathMatches(std::string_view path, std::string_view pattern);

// Reads at most 64 KiB of the body and hands the same bytes back to the request for its handler;
// true when they decode as JSON.
[[nodiscard]] bool demoPeekJSON(http::Request& r, nlohmann::json& target);

// 403 with the demo refusal.
void demoDeny(http::ResponseWriter& w);

}  // namespace kelto
