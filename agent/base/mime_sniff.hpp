// Content sniffing by the WHATWG MIME Sniffing rules: what the first bytes of a file or a body
// say it is, whatever name or header it came with.
#pragma once

#include <string>
#include <string_view>

namespace kelto {

// Looks at the first 512 bytes at most. Answers the standard's type texts ("image/png",
// "application/pdf", "text/plain; charset=utf-8", ...), "application/octet-stream" when nothing
// matches.
[[nodiscard]] std::string detectContentType(std::string_view bytes);

// The media type of a Content-Type value without its parameters, lower case; empty when the
// value does not parse.
[[nodiscard]] std::string mediaTypeOf(std::string_view contentType);

}  // namespace kelto
