// Whether a stored conversation row carries a tool result rather than something a person wrote.
#pragma once

#include <cstdint>
#include <string_view>

#include "models/message.hpp"

namespace kelto {

// True for content blocks or JSON objects of which one has type "tool_result", and for a text
// that begins with "[" after trimming and mentions "tool_result" in quotes. The row id and role
// are not looked at.
[[nodiscard]] bool isToolResultCarrier(std::int64_t rowID, std::string_view role, const MessageContent& content);

}  // namespace kelto
