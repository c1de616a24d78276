// Text layout shared by labels, the transcript and the editor: cleaning, grapheme clusters with
// their widths, greedy wrapping and, in visual mode, bidirectional reordering per wrapped line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelto {

// One grapheme cluster as laid out. Offsets are code points into the whole text, LF counted.
struct tuiGlyph {
  std::string text;  // after mirroring
  int start = 0;
  int end = 0;
  int width = 1;  // at least 1
  bool rtl = false;
};

struct tuiLine {
  std::vector<tuiGlyph> glyphs;  // display order
  int start = 0;
  int end = 0;
  int width = 0;
  bool rtl = false;
};

// Code points of UTF-8 text; each invalid byte becomes U+FFFD.
[[nodiscard]] std::u32string tuiRunes(std::string_view text);
[[nodiscard]] std::string tuiUTF8(std::u32string_view runes);

// Offsets of every grapheme-cluster boundary, 0 and the length included.
[[nodiscard]] std::vector<int> tuiClusterBounds(std::u32string_view runes);
// Display columns of one cluster: the first non-zero character width, 2 for emoji presentation
// and flag pairs, at least 1.
[[nodiscard]] int tuiClusterWidth(std::u32string_view cluster);
// Display columns of a whole single-line text.
[[nodiscard]] int tuiTextWidth(std::string_view text);

[[nodiscard]] std::string tuiClean(std::string_view text);
// Cleaned, with every line break a blank: one line of agent text inside a line of ours.
[[nodiscard]] std::string tuiCleanLine(std::string_view text);
[[nodiscard]] std::vector<tuiLine> tuiLayout(std::string_view text, int width, bool visual);
[[nodiscard]] std::vector<tuiLine> tuiLayout(std::u32string_view text, int width, bool visual);
[[nodiscard]] std::string tuiVisual(std::string_view text, int width, bool visual);
[[nodiscard]] std::string tuiLabel(std::string_view text, int width, bool visual);
// Makes bracketed runs print literally in a text view with style tags.
[[nodiscard]] std::string tuiEscape(std::string_view text);

}  // namespace kelto
