// The one JSON reply helper of every HTTP handler.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/http_server.hpp"

namespace kelto {

// Sets Content-Type application/json and Cache-Control no-store, writes the status, then the
// value as compact JSON and a line break. Write failures are ignored: the status is already out.
void jsonResponse(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value);
void jsonResponse(http::ResponseWriter& w, int status, const nlohmann::json& value);

// {"error": message} with the status.
void jsonError(http::ResponseWriter& w, int status, std::string_view message);

// The answer of a route whose subsystem is not in this build yet: 501 with an error text.
void respondNotAvailable(http::ResponseWriter& w, std::string_view feature);
// A handler that only answers respondNotAvailable, for routes registered ahead of their subsystem.
[[nodiscard]] http::Handler notAvailableHandler(std::string feature);

}  // namespace kelto
