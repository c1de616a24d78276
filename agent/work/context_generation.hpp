// The context generation of a conversation: bumped by a context reset, so CLI sessions start anew.
#pragma once

#include <string>
#include <string_view>

namespace kelto {

// "" until context resets exist.
[[nodiscard]] std::string sessionContextGeneration(std::string_view key);

}  // namespace kelto
