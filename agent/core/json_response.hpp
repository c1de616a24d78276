// The one JSON reply helper of every HTTP handler, and the bounded body read their decoders use.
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

// A plain-text error as Go's http.Error writes it: the text and a line break, not to be sniffed.
void plainTextError(http::ResponseWriter& w, int status, std::string_view text);

// At most `limit` bytes of the body, the rest left unread: what a decoder behind a limited reader
// sees, so a longer body fails to decode rather than being refused as too large.
[[nodiscard]] std::string readBodyPrefix(http::Request& r, size_t limit);

// The answer of a route whose subsystem is not in this build yet: 501 with an error text.
void respondNotAvailable(http::ResponseWriter& w, std::string_view feature);
// A handler that only answers respondNotAvailable, for routes registered ahead of their subsystem.
[[nodiscard]] http::Handler notAvailableHandler(std::string feature);

}  // namespace kelto
