// The executors of the plain file tools. They apply no path rules of their own: in a
// conversation the dispatcher has already made the path absolute inside its working directory.
// They read only regular files, never the agent's own secret files, and stop reading when ctx ends.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

[[nodiscard]] Result<std::string> executeFileRead(const Context& ctx, std::string_view input);
[[nodiscard]] Result<std::string> executeFileWrite(std::string_view input);
[[nodiscard]] Result<std::string> executeFileList(std::string_view input);
[[nodiscard]] Result<std::string> executeFileEdit(const Context& ctx, std::string_view input);

}  // namespace kelto
