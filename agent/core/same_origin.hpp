// Request guards of the web UI's state-changing handlers: same origin, same-origin JSON, and
// same-origin JSON POST. They sit in core so that every subsystem with web UI routes can use them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/http_server.hpp"

namespace kelto {

// Whether the request comes from the page's own origin: an Origin header must be an http or
// https URL whose host and port equal the Host header byte for byte; without Origin, a
// Sec-Fetch-Site other than "same-origin" or "none" (typed or bookmarked) fails, "same-site"
// too: a sibling host or another port of this one is another origin.
[[nodiscard]] bool geminiLiveSameOrigin(const http::Request& r);

// The refusal of the routes whose rules word it so (mail accounts, model favorites, projects).
inline constexpr std::string_view kSameOriginJSONRequired = "Same-origin JSON required";
// The refusal of the routes that take forms as well (the file browser's uploads).
inline constexpr std::string_view kSameOriginRequired = "Same-origin required";

// The refusal text a route's own rules give a request that is not same-origin JSON, carried by
// its handler so that a guard wrapping it answers in the route's words.
[[nodiscard]] http::Handler withSameOriginRefusal(std::string_view text, http::Handler handler);
// The text registered with withSameOriginRefusal; nullopt for any other handler.
[[nodiscard]] std::optional<std::string> sameOriginRefusalOf(const http::Handler& handler);

// Whether a request with this method may change state: every method but GET, HEAD and OPTIONS
// (compared as sent, so an unusual spelling counts as a change).
[[nodiscard]] bool stateChangingMethod(std::string_view method);

// True for a same-origin request with a JSON content type: a page of another origin can send
// that type only after a CORS preflight, which this server never grants. Otherwise the 403 is
// already written.
[[nodiscard]] bool sameOriginJSON(http::ResponseWriter& w, const http::Request& r);

// True for a same-origin POST with a JSON content type. Otherwise the refusal (405 or 403) is
// already written and the caller returns at once.
[[nodiscard]] bool geminiLivePOST(http::ResponseWriter& w, const http::Request& r);

}  // namespace kelto
