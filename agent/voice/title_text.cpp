// Provisional conversation titles.
#include "voice/title_text.hpp"

#include <vector>

#include "base/text.hpp"

namespace kelto {
namespace {

// Turns message text into a short title by taking the first line, stripping leading markers,
// collapsing blanks and cutting what is too long. Lengths are counted on decoded characters, so a
// cut cannot split a multi-byte one.
constexpr size_t kMaxTitleRunes = 42;

bool isLeadingMarker(char32_t r) {
  return r == '#' || r == '*' || r == '>' || r == '-' || r == U'•' || r == ' ' || r == '\t';
}

bool isTrailingPunct(char32_t r) {
  return r == ' ' || r == ',' || r == '.' || r == ';' || r == ':' || r == '-' || r == U'—';
}

std::vector<char32_t> titleTextRunesOf(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = decodeRune(s, i);
    out.push_back(d.rune);
    i += d.size;
  }
  return out;
}

std::string textOf(const std::vector<char32_t>& runes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < runes.size(); ++i) appendRune(out, runes[i]);
  return out;
}

}  // namespace

std::string titleFromText(std::string_view text) {
  // Trimmed before the line is cut, otherwise a message that starts with a newline would give an
  // empty title.
  std::string_view line = trimSpace(text);
  if (auto cut = line.find_first_of("\r\n"); cut != std::string_view::npos) line = line.substr(0, cut);
  size_t start = 0;
  while (start < line.size()) {
    DecodedRune d = decodeRune(line, start);
    if (!isLeadingMarker(d.rune)) break;
    start += d.size;
  }
  const std::string title = join(fields(line.substr(start)), " ");
  std::vector<char32_t> runes = titleTextRunesOf(title);
  // Past this point there are at least 43 runes, so runes[42] below exists.
  if (runes.size() <= kMaxTitleRunes) return title;

  // The last blank among characters 22 to 43 ends the kept words.
  size_t keep = 20;
  // Indexes count from 0. A blank at 42 keeps 42 characters; with none down to 21, the cut falls
  // inside a word at 20.
  for (size_t i = 42; i >= 21; --i) {
    if (runes[i] == ' ') {
      keep = i;
      break;
    }
  }
  while (keep > 0 && isTrailingPunct(runes[keep - 1])) --keep;
  return textOf(runes, keep) + "…";
}

}  // namespace kelto
