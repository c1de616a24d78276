// Provisional conversation titles made from a message's text.
#pragma once

#include <string>
#include <string_view>

namespace kelto {

// The first line of the text without leading markdown markers, white space collapsed, cut near
// 42 characters at a word boundary with "…" when longer. "" for a text with no words.
[[nodiscard]] std::string titleFromText(std::string_view text);

}  // namespace kelto
