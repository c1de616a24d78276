// The web_fetch tool: one GET of a public web page, of which the model sees a bounded text or,
// for binary answers, a note about what was withheld.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_client.hpp"

namespace kelto {

// What of an answer the model may see: a text of at most 24577 read bytes, or a metadata note
// for a binary answer, whose body is then read no further than the decision needs. A status of
// 400 or above fails with "HTTP <status>: <the same text>". The caller closes the body.
[[nodiscard]] Result<std::string> webFetchTextResponse(http::ClientResponse& response);

// Refuses every address that is not public: loopback (unless allowLoopback), unspecified,
// private, shared, link-local, multicast and reserved ranges; IPv4-mapped IPv6 counts as its
// IPv4 address. `address` is numeric ("10.0.0.1", "::1").
[[nodiscard]] Status checkFetchAddress(std::string_view address, bool allowLoopback);

// The tool's executor: decodes `url` and fetches it with the turn's context.
[[nodiscard]] Result<std::string> executeWebFetchCtx(const Context& ctx, std::string_view input);

}  // namespace kelto
