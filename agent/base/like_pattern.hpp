// LIKE patterns built from literal text.
#pragma once

#include <string>
#include <string_view>

namespace kelto {

// Backslash, "%" and "_" escaped with a backslash, for LIKE ... ESCAPE '\'.
[[nodiscard]] std::string escapeLike(std::string_view text);

}  // namespace kelto
