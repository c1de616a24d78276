// The executors of the plain file tools. They apply no path rules of their own: in a
// conversation the dispatcher has already made the path absolute inside its working directory.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelto {

[[nodiscard]] Result<std::string> executeFileRead(std::string_view input);
[[nodiscard]] Result<std::string> executeFileWrite(std::string_view input);
[[nodiscard]] Result<std::string> executeFileList(std::string_view input);
[[nodiscard]] Result<std::string> executeFileEdit(std::string_view input);

}  // namespace kelto
