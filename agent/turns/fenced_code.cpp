// Splitting fenced code blocks out of a text.
#include "turns/fenced_code.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace kelto {
namespace {

std::string trimLineFeeds(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

// Five lines "a", a fence, "x", a fence, "b" give the prose "a\n[code 1]\nb" and one block of
// three lines.
FencedCodeSplit stripFencedCode(std::string_view text) {
  FencedCodeSplit out;
  std::string block;
  bool inside = false;
  auto closeBlock = [&] {
    out.code.push_back(trimLineFeeds(std::move(block)));
    block.clear();
    out.prose += fmt::format("[code {}]\n", out.code.size());
  };
  size_t at = 0;
  // The <= gives an empty text, or one that ends in a line feed, one last pass with an empty line;
  // the line feed that pass adds is trimmed below.
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const std::string_view trimmed = trimSpace(line);
    if (trimmed.size() > 2 && trimmed.starts_with("```")) {
      block.append(line).push_back('\n');
      // The fence line is already in the block here, so a closing fence stays with the code it
      // ends.
      if (inside) closeBlock();
      inside = !inside;
      continue;
    }
    std::string& to = inside ? block : out.prose;
    to.append(line).push_back('\n');
  }
  if (inside && !block.empty()) closeBlock();
  out.prose = trimLineFeeds(std::move(out.prose));
  return out;
}

}  // namespace kelto
