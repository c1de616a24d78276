// The screen toolkit: the cell writer, the frame diff and (below) the input decoder.
#include <gtest/gtest.h>

#include "tui/layout.hpp"
#include "tui/toolkit/grid.hpp"

namespace kelto {
namespace {

// The rendered bytes without the renderer's own CSI sequences.
std::string withoutOwnSequences(const std::string& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      size_t j = i + 2;
      while (j < bytes.size() && !(bytes[j] >= 0x40 && bytes[j] <= 0x7E)) ++j;
      i = j;
      continue;
    }
    out += bytes[i];
  }
  return out;
}

TEST(TUIToolkit, CellWriterDropsEveryControlWhateverTheCaller) {
  tkGrid grid(40, 2);
  // An unescaped, uncleaned model name, as a catalogue might send it.
  grid.print(0, 0, "m\x1b]52;c;aGk=\x07 \x1b[2J\xc2\x9b" "1", {}, 40);
  grid.put(0, 1, "\x1b", {});
  grid.put(1, 1, "\xc2\x9b", {});
  const std::string out = withoutOwnSequences(tkRender(tkGrid(), grid));
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\x07'), std::string::npos);
  EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(grid.row(0).substr(0, 15), "m]52;c;aGk= [2J");
  EXPECT_EQ(grid.row(1), std::string(40, ' '));
}

TEST(TUIToolkit, WideClustersNeverSplit) {
  tkGrid grid(4, 1);
  grid.print(0, 0, "界界界", {}, 4);
  EXPECT_EQ(grid.row(0), "界界");
  grid.put(1, 0, "x", {});  // overwrites the second half of the first
  EXPECT_EQ(grid.row(0), " x界");
  grid.put(3, 0, "界", {}, 2);  // would not fit
  EXPECT_EQ(grid.row(0), " x界");
}

TEST(TUIToolkit, RenderWritesOnlyChangedLines) {
  tkGrid a(10, 3), b(10, 3);
  b.print(0, 1, "hi", {tkHex("#dce7f5"), tkHex("#172231"), true}, 10);
  const std::string out = tkRender(a, b);
  EXPECT_EQ(out.find("\x1b[1;1H"), std::string::npos);
  EXPECT_NE(out.find("\x1b[2;1H\x1b[0;1;38;2;220;231;245;48;2;23;34;49mhi"), std::string::npos);
  EXPECT_EQ(tkRender(b, b), "");
}

}  // namespace
}  // namespace kelto
