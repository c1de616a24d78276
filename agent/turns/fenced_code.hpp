// Fenced code kept apart from the prose around it, for summaries and excerpts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelto {

struct FencedCodeSplit {
  std::string prose{};              // each block replaced by the line "[code N]", N from 1
  std::vector<std::string> code{};  // the blocks with their fence lines
};

// A line whose trimmed form starts with three backticks opens a block and the next such line
// closes it; an unclosed block at the end still counts when it holds text. Trailing line feeds
// are trimmed from the prose and from each block.
[[nodiscard]] FencedCodeSplit stripFencedCode(std::string_view text);

}  // namespace kelto
