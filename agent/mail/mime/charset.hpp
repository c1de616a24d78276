// Text of mail parts in other character sets, made UTF-8, and media-type parameters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelto::mail {

// The value of a parameter of a Content-Type or Content-Disposition value (name matched ignoring
// letter case, quotes and escapes removed); "" when absent.
[[nodiscard]] std::string mediaTypeParameter(std::string_view value, std::string_view name);

// Appends bytes in the charset as UTF-8, stopping once about `room` bytes are out (the caller
// cuts the text; converting the rest would be wasted). Bytes that do not convert become U+FFFD; an unknown charset, like us-ascii and an
// empty one, is read as UTF-8.
void appendAsUTF8(std::string& out, std::string_view bytes, std::string_view charset, std::size_t room);

}  // namespace kelto::mail
