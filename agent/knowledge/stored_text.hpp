// The readable text of a stored conversation row, which history excerpts and the indexes read.
#pragma once

#include <string>
#include <string_view>

namespace kelto {

// The row's text trimmed; a list of content blocks is reduced to its text blocks, one per line
// (tool calls, tool results and images leave nothing). The role is not read: a row of any role
// gives its text.
[[nodiscard]] std::string indexableText(std::string_view role, std::string_view content);

}  // namespace kelto
