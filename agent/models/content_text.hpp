// Stored message content as the text a person reads: shared by the history view, the attention
// reads and the conversation titles.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelto {

struct FlattenedContent {
  std::string text{};
  std::vector<std::string> tools{};
  bool ok = false;  // something to show
};

// Stored content as display text: plain text unchanged; a JSON list of content blocks as its
// text blocks joined by line feeds plus the names of its tool calls; a "[" that does not decode
// as blocks is shown raw.
[[nodiscard]] FlattenedContent uiFlatten(std::string_view content);

}  // namespace kelto
