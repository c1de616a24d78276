// Choosing the clipboard program and running it with the selected text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

inline constexpr auto kTUIClipboardLimit = std::chrono::seconds(3);

// The program and its arguments for the system's clipboard; none over SSH (the terminal's
// clipboard serves there) or when no candidate is installed.
[[nodiscard]] std::optional<std::vector<std::string>> tuiClipboardCommand(
    std::string_view os, const std::function<std::string(std::string_view)>& env,
    const std::function<std::optional<std::string>(std::string_view)>& find);

// Runs the program with the text on its standard input; its whole group is killed when it has not
// ended within 3 seconds.
[[nodiscard]] Status tuiWriteClipboard(const Context& ctx, const std::vector<std::string>& program,
                                       std::string_view text);

}  // namespace kelto
