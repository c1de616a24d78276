// The screen toolkit: the cell writer, the frame diff and (below) the input decoder.
#include <gtest/gtest.h>

#include "tui/layout.hpp"
#include "tui/toolkit/decoder.hpp"
#include "tui/toolkit/grid.hpp"
#include "tui/toolkit/textview.hpp"

namespace kelto {
namespace {

// The rendered bytes without the renderer's own CSI sequences.
std::string withoutOwnSequences(const std::string& bytes) {
  // Only "ESC [" sequences are removed, up to their final byte in 0x40 to 0x7E. An ESC followed by
  // anything else is kept, so the caller can search for it.
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      size_t j = i + 2;
      while (j < bytes.size() && !(bytes[j] >= 0x40 && bytes[j] <= 0x7E)) ++j;
      // Leaves i on the final byte; the loop's own increment then steps past it.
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
  // These two bytes are U+009B in UTF-8, the one-character form of CSI, which some terminals obey
  // just like "ESC [".
  grid.put(1, 1, "\xc2\x9b", {});
  // Rendering against an empty grid makes the whole frame count as changed, so both rows reach the
  // output.
  const std::string out = withoutOwnSequences(tkRender(tkGrid(), grid));
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\x07'), std::string::npos);
  EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
  // The cells are compared as well, because the helper above would also strip an "ESC [2J" that
  // came from the printed text. Just the control characters vanish; their printable remains stay
  // as ordinary text.
  EXPECT_EQ(grid.row(0).substr(0, 15), "m]52;c;aGk= [2J");
  EXPECT_EQ(grid.row(1), std::string(40, ' '));
}

TEST(TUIToolkit, WideClustersNeverSplit) {
  tkGrid grid(4, 1);
  // Three clusters need six columns and the grid has four, so the third is left out whole.
  grid.print(0, 0, "界界界", {}, 4);
  EXPECT_EQ(grid.row(0), "界界");
  // Column 1 is the right half of the first cluster. Its left half must turn blank, or half a
  // character would remain beside the "x".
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
  // Terminal rows count from 1, so grid row 1 is addressed as 2. The style starts with 0 to clear
  // what was set before, then 1 for bold, 38;2 and 48;2 for the two colours: #dce7f5 is 220, 231,
  // 245.
  EXPECT_NE(out.find("\x1b[2;1H\x1b[0;1;38;2;220;231;245;48;2;23;34;49mhi"), std::string::npos);
  EXPECT_EQ(tkRender(b, b), "");
}

TEST(TUIToolkit, TextViewStyleTags) {
  const tkStyle base{tkHex("#dce7f5"), tkHex("#172231"), false};
  const tkColor accent = tkHex("#64d4cc");
  struct Case {
    const char* tagged;
    const char* text;
    tkStyle last;  // of the last cluster
  };
  // A tag holds text colour, background and flags, split by colons. An empty or absent field keeps
  // its current value and "-" returns it to the base, which is why "[-]" leaves bold on and
  // "[-::-]" ends it.
  const Case cases[] = {
      {"[#64d4cc]a", "a", {accent, base.bg, false}},
      {"[#64d4cc::b]a", "a", {accent, base.bg, true}},
      {"[#64d4cc::b]a[-]b", "ab", {base.fg, base.bg, true}},  // "[-]" resets the colour only
      {"[#64d4cc::b]a[-::-]b", "ab", base},
      {"[red]", "[red]", base},                  // not a tag of ours
      {"[red[]]", "[red]", base},                // escaped
      {"[#64d4cc[]]", "[#64d4cc]", base},        // an escaped tag
      {"a[]b", "a[]b", base},                    // an empty pair not before "]" is text
      {"[#64d4cc:#101722]x", "x", {accent, tkHex("#101722"), false}},
  };
  for (const Case& c : cases) {
    const auto lines = tkParseTagged(c.tagged, base);
    ASSERT_EQ(lines.size(), 1u) << c.tagged;
    std::string text;
    for (const tkStyledCluster& cl : lines[0]) text += cl.text;
    EXPECT_EQ(text, c.text) << c.tagged;
    // Must stop the test here: back() on an empty line is undefined.
    ASSERT_FALSE(lines[0].empty()) << c.tagged;
    EXPECT_EQ(lines[0].back().style, c.last) << c.tagged;
  }
}

using Clock = tkDecoder::Clock;

std::string describe(const tkEvent& e) {
  if (const auto* k = std::get_if<tkKey>(&e)) {
    std::string s = k->ctrl ? "C-" : "";
    if (k->alt) s += "A-";
    if (k->shift) s += "S-";
    if (k->code == tkKeyCode::Rune) return s + tuiUTF8(std::u32string(1, k->rune));
    // Indexed by the enum's numeric value, so the order must follow tkKeyCode. "Rune" only fills
    // slot 0, since rune keys have already returned.
    static const char* kNames[] = {"Rune", "Enter", "Tab", "Backtab", "BS", "BS2", "Del", "Ins", "Esc",
                                   "Left", "Right", "Up", "Down", "Home", "End", "PgUp", "PgDn",
                                   "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12"};
    return s + kNames[static_cast<int>(k->code)];
  }
  if (const auto* m = std::get_if<tkMouse>(&e)) {
    static const char* kButtons[] = {"none", "left", "middle", "right", "up", "down"};
    static const char* kActions[] = {"press", "drag", "release", "move"};
    return std::string("mouse ") + kButtons[static_cast<int>(m->button)] + " " +
           kActions[static_cast<int>(m->action)] + " " + std::to_string(m->x) + "," + std::to_string(m->y);
  }
  // std::get throws if the event is not a paste, so an unexpected kind fails the test instead of
  // being printed wrongly.
  return "paste " + std::get<tkPaste>(e).text;
}

std::string describe(const std::vector<tkEvent>& events) {
  std::string out;
  for (const tkEvent& e : events) out += (out.empty() ? "" : " | ") + describe(e);
  return out;
}

TEST(TUIToolkit, DecoderKeyTable) {
  struct Case {
    const char* bytes;
    const char* events;
  };
  // Control bytes map to letters by adding 0x60: 0x13 is "s". A CSI modifier is 1 plus its bits,
  // so 5 is Ctrl and 3 is Alt. Mouse positions arrive counted from 1 and leave counted from 0, so
  // 3;4 becomes 2,3.
  const Case cases[] = {
      {"\x1b[19~", "F8"},          {"\x13", "C-s"},          {"\x11", "C-q"},
      {"\x1b" "1", "A-1"},          {"\x1b[Z", "S-Backtab"},   {"\x1bOP", "F1"},
      {"\x1b[24~", "F12"},         {"\x1b[1;5H", "C-Home"},   {"\x1b[1~\x1b[4~", "Home | End"},
      {"\x1b[7~\x1b[8~", "Home | End"}, {"\x1bOA\x1b[D", "Up | Left"}, {"\x1b[3~", "Del"},
      {"\r\t\x7f\x08", "Enter | Tab | BS2 | BS"}, {"\x1a", "C-z"}, {"ש\xff!", "ש | \uFFFD | !"},
      {"\x1b[99X\x1b[5;3~a", "A-PgUp | a"},  // unknown CSI dropped
      {"\x1b[<0;3;4M\x1b[<32;5;4M\x1b[<0;6;4m", "mouse left press 2,3 | mouse left drag 4,3 | mouse left release 5,3"},
      {"\x1b[<64;1;1M\x1b[<65;1;1M\x1b[<35;2;2M", "mouse up press 0,0 | mouse down press 0,0 | mouse none move 1,1"},
      {"\x1b[<0;500;900M", "mouse left press 79,23"},  // outside the screen: clamped
      {"\x1b[200~a\x1b[Ab\x1b[201~x", "paste a\x1b[Ab | x"},
  };
  for (const Case& c : cases) {
    tkDecoder d;
    d.setSize(80, 24);
    EXPECT_EQ(describe(d.feed(c.bytes, Clock::now())), c.events) << c.bytes;
    // Every input here is complete, so nothing may be left waiting on a timer.
    EXPECT_FALSE(d.deadline()) << c.bytes;
  }
}

TEST(TUIToolkit, DecoderWaitsAtMostTheSequenceWaitForTheRest) {
  const Clock::time_point t0 = Clock::now();
  tkDecoder d;
  // A lone ESC may be the Esc key or the start of a sequence, so it is held back until the
  // deadline decides.
  EXPECT_EQ(describe(d.feed("\x1b", t0)), "");
  ASSERT_TRUE(d.deadline());
  EXPECT_EQ(*d.deadline(), t0 + tkDecoder::kSequenceWait);
  // Nothing may expire at 10 ms, while the cases below expect expiry by 30 ms: kSequenceWait has
  // to lie between the two for this test to hold.
  EXPECT_EQ(describe(d.expire(t0 + std::chrono::milliseconds(10))), "");
  EXPECT_EQ(describe(d.expire(t0 + tkDecoder::kSequenceWait)), "Esc");
  // The rest arriving in time completes the sequence; a cut CSI is dropped; a split character waits.
  EXPECT_EQ(describe(d.feed("\x1b[1", t0)), "");
  EXPECT_EQ(describe(d.feed("9~", t0)), "F8");
  EXPECT_EQ(describe(d.feed("\x1b[1;", t0)), "");
  EXPECT_EQ(describe(d.expire(t0 + std::chrono::milliseconds(30))), "");
  // 0xd7 is the first byte of a two-byte letter. It waits for 0xa9; when no second byte comes, as
  // in the next pair, it expires as one replacement character.
  EXPECT_EQ(describe(d.feed("\xd7", t0)), "");
  EXPECT_EQ(describe(d.feed("\xa9z", t0)), "ש | z");
  EXPECT_EQ(describe(d.feed("\xd7", t0)), "");
  EXPECT_EQ(describe(d.expire(t0 + std::chrono::milliseconds(30))), "\uFFFD");
  // Each key carries its arrival time.
  const auto keys = d.feed("\t", t0 + std::chrono::seconds(3));
  EXPECT_EQ(std::get<tkKey>(keys.at(0)).at, t0 + std::chrono::seconds(3));
}

TEST(TUIToolkit, PasteSplitAcrossReadsAndUnterminatedPaste) {
  const Clock::time_point t0 = Clock::now();
  tkDecoder d;
  // Both paste markers are cut in the middle. The half end marker must be held back too, or its
  // bytes would show up in the pasted text.
  EXPECT_EQ(describe(d.feed("\x1b[20", t0)), "");
  EXPECT_EQ(describe(d.feed("0~one\ntw", t0)), "");
  EXPECT_EQ(describe(d.feed("o\x1b[2", t0)), "");
  EXPECT_EQ(describe(d.feed("01~", t0)), "paste one\ntwo");
  EXPECT_EQ(describe(d.feed("\x1b[200~cut \xff\xfe", t0)), "");
  // An open paste gets the longer kPasteWait, so a slow one is not cut off after the short
  // sequence wait.
  EXPECT_EQ(describe(d.expire(t0 + std::chrono::milliseconds(999))), "");
  EXPECT_EQ(describe(d.expire(t0 + tkDecoder::kPasteWait)), "paste cut \uFFFD\uFFFD");  // as typed bytes
  EXPECT_FALSE(d.deadline());
  // Shows that the timeout also left paste mode: the next byte is a key again.
  EXPECT_EQ(describe(d.feed("k", t0)), "k");
}

}  // namespace
}  // namespace kelto
