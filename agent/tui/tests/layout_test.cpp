// Cleaning, cluster widths, wrapping and right-to-left reordering of the terminal UI's text.
#include <gtest/gtest.h>

#include "tui/layout.hpp"

namespace kelto {
namespace {

std::vector<std::string> lineTexts(const std::vector<tuiLine>& lines) {
  std::vector<std::string> out;
  for (const tuiLine& l : lines) {
    std::string s;
    for (const tuiGlyph& g : l.glyphs) s += g.text;
    out.push_back(s);
  }
  return out;
}

TEST(TUILayout, CleanFoldsLineEndsAndDropsControls) {
  EXPECT_EQ(tuiClean("a\r\nb\rc\td"), "a\nb\nc d");
  EXPECT_EQ(tuiClean("שָׁ\u200Fלום"), "שָׁלום");
  EXPECT_EQ(tuiClean("x\x1b]52;c;aGk=\x07y\u0085\u202Ez\u2067"), "x]52;c;aGk=yz");
  // Each bad byte becomes one replacement, never an exception.
  EXPECT_EQ(tuiClean("a\xff\xfe" "b"), "a\uFFFD\uFFFDb");
}

TEST(TUILayout, WrapsAfterTheLastBlankAndCutsLongWords) {
  const auto lines = tuiLayout(std::string_view("hello brave world"), 10, false);
  EXPECT_EQ(lineTexts(lines), (std::vector<std::string>{"hello ", "brave ", "world"}));
  EXPECT_EQ(lines[1].start, 6);
  EXPECT_EQ(lines[1].end, 12);
  EXPECT_EQ(lineTexts(tuiLayout(std::string_view("abcdefghijklmno"), 10, false)),
            (std::vector<std::string>{"abcdefghij", "klmno"}));
  // A glyph wider than the line is still taken; width 0 and below counts as 1.
  EXPECT_EQ(lineTexts(tuiLayout(std::string_view("👍a"), 1, false)), (std::vector<std::string>{"👍", "a"}));
  EXPECT_EQ(lineTexts(tuiLayout(std::string_view("ab"), -3, true)), (std::vector<std::string>{"a", "b"}));
}

TEST(TUILayout, OffsetsCountEveryLineFeed) {
  const auto lines = tuiLayout(std::string_view("ab\n\ncd"), 10, true);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].start, 3);
  EXPECT_EQ(lines[1].end, 3);
  EXPECT_TRUE(lines[1].glyphs.empty());
  EXPECT_EQ(lines[2].start, 4);
  EXPECT_EQ(lines[2].end, 6);
  const auto empty = tuiLayout(std::string_view(""), 5, true);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].end, 0);
}

TEST(TUILayout, ClusterWidths) {
  struct Case {
    const char* text;
    int width;
    int chars;
  };
  const Case cases[] = {
      {"e\u0301\u0308", 1, 3},              // a letter with two accents
      {"👍", 2, 1},                          // emoji
      {"👍🏽", 2, 2},                         // skin-tone modifier: one cluster
      {"\u2764\uFE0F", 2, 2},               // emoji presentation selector
      {"\u2764", 1, 1},                     // the same base as text
      {"🇮🇱", 2, 2},                          // flag pair
      {"\u200B", 1, 1},                     // zero-width cluster still takes a column
      {"界", 2, 1},
      {"👨\u200D👩\u200D👧", 2, 5},           // joined family
  };
  for (const Case& c : cases) {
    const auto lines = tuiLayout(std::string_view(c.text), 80, true);
    ASSERT_EQ(lines.size(), 1u) << c.text;
    ASSERT_EQ(lines[0].glyphs.size(), 1u) << c.text;
    EXPECT_EQ(lines[0].glyphs[0].width, c.width) << c.text;
    EXPECT_EQ(lines[0].glyphs[0].end - lines[0].glyphs[0].start, c.chars) << c.text;
  }
}

TEST(TUILayout, VisualRightAlignsReversesAndMirrors) {
  EXPECT_EQ(tuiVisual("שלום (עולם)", 20, true), std::string(9, ' ') + "(םלוע) םולש");
  EXPECT_EQ(tuiVisual("שלום (עולם)", 20, false), "שלום (עולם)");
  // Embedded left-to-right runs keep their own order; the paragraph direction comes from the
  // first strong character.
  EXPECT_EQ(tuiVisual("abc שלום", 10, true), "abc םולש");
  EXPECT_EQ(tuiVisual("שלום abc", 8, true), "abc םולש");
}

TEST(TUILayout, VisualGlyphsKeepLogicalOffsetsAndTrailingBlanksAtTheLineEnd) {
  // "שלום עולם" at width 5: the blank stays on the first line and, being trailing white space,
  // takes the paragraph level: drawn at the left end of a right-to-left line.
  const auto lines = tuiLayout(std::string_view("שלום עולם"), 5, true);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].rtl);
  EXPECT_EQ(lineTexts(lines)[0], " םולש");
  EXPECT_EQ(lines[0].start, 0);
  EXPECT_EQ(lines[0].end, 5);
  EXPECT_EQ(lines[0].glyphs.back().start, 0);
  EXPECT_TRUE(lines[0].glyphs.back().rtl);
  // Within a right-to-left paragraph, a wrapped English line's trailing blank goes to the far
  // left (the paragraph's side), not after the word.
  EXPECT_EQ(lineTexts(tuiLayout(std::string_view("שלום abc def"), 5, true))[1], " abc");
  // Combining marks stay with their base when the line is reversed.
  EXPECT_EQ(lineTexts(tuiLayout(std::string_view("שָׁב"), 5, true))[0], "בשָׁ");
}

TEST(TUILayout, LabelCollapsesBlanksAndCutsWithEllipsis) {
  EXPECT_EQ(tuiLabel("one   two", 5, true), "one…");
  EXPECT_EQ(tuiLabel("one   two", 0, true), "");
  EXPECT_EQ(tuiLabel("  one \n two  ", 20, true), "one two");
  EXPECT_EQ(tuiLabel("ab界", 3, true), "ab…");
  EXPECT_EQ(tuiLabel("", 5, true), "");
}

TEST(TUILayout, EscapeMakesBracketedRunsLiteral) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"[red]", "[red[]]"},
      {"[#64d4cc::b]x[-]", "[#64d4cc::b[]]x[-[]]"},
      {"a[b[c]", "a[b[c[]]"},
      {"[]", "[]"},
      {"[a/b]", "[a/b]"},  // not a run that could be a tag
      {"[x[[]", "[x[[[]]"},
  };
  for (const Case& c : cases) EXPECT_EQ(tuiEscape(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kelto
