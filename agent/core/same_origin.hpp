// Request guards of the web UI's state-changing handlers: same origin, and same-origin JSON POST.
// They sit in core so that every subsystem with web UI routes can use them.
#pragma once

#include "base/http_server.hpp"

namespace kelto {

// Whether the request comes from the page's own origin: an Origin header must be an http or
// https URL whose host and port equal the Host header byte for byte; without Origin only a
// Sec-Fetch-Site of "cross-site" fails.
[[nodiscard]] bool geminiLiveSameOrigin(const http::Request& r);

// True for a same-origin POST with a JSON content type. Otherwise the refusal (405 or 403) is
// already written and the caller returns at once.
[[nodiscard]] bool geminiLivePOST(http::ResponseWriter& w, const http::Request& r);

}  // namespace kelto
