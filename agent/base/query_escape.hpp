// Form encoding of query values.
#pragma once

#include <string>
#include <string_view>

namespace kelto::http {

// Go's url.QueryEscape: the form encoding of one value, spaces as "+".
[[nodiscard]] std::string queryEscape(std::string_view s);

}  // namespace kelto::http
