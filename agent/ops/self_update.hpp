// Where self-updates come from.
#pragma once

#include <string>

namespace kelto {

// update_base trimmed of white space and trailing "/", or the maker's API host when blank.
[[nodiscard]] std::string updateBase();

}  // namespace kelto
