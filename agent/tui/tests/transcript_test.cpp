// The transcript view: change detection, selection keeping, literal brackets and mouse selection
// in display order kept as logical offsets.
#include "tui/transcript.hpp"

#include <tuple>

#include <gtest/gtest.h>

#include "tui/palette.hpp"

namespace kelto {
namespace {

// The x and y of these three helpers are screen cells and are not limited to the view: the tests
// pass columns past a line's end and rows outside the rectangle to exercise the clamping.
tkMouse press(int x, int y) { return {.x = x, .y = y, .button = tkButton::Left, .action = tkMouseAction::Press}; }
tkMouse drag(int x, int y) { return {.x = x, .y = y, .button = tkButton::Left, .action = tkMouseAction::Drag}; }
// The release names no button, so the view has to end a drag by the action alone.
tkMouse release(int x, int y) { return {.x = x, .y = y, .button = tkButton::None, .action = tkMouseAction::Release}; }

// The view and the grid get the same size with the origin at 0, 0, so a grid cell and a mouse
// position with equal numbers mean the same place. Tests that depend on scrolling pass their own
// small size.
struct TranscriptFixture {
  explicit TranscriptFixture(int w = 30, int h = 5) : view(newTUITranscript()), grid(w, h) {
    view->TextView.setRect({0, 0, w, h});
    // The callback holds `this`, so the fixture has to stay where it was built for as long as the
    // view can report a selection.
    view->onSelect = [this] { ++selects; };
  }
  std::unique_ptr<tuiTranscript> view;
  tkGrid grid;
  int selects = 0;
};

// The return value of setDocument tells whether anything changed. Each call here is compared with
// the document, width and mode of the call before it, so the order of the lines matters.
TEST(TUITranscript, EqualDocumentsAreSkipped) {
  TranscriptFixture f;
  const std::vector<tuiTranscriptPart> doc = {{"hello ", "[#8ca1bb]"}, {"world", ""}};
  EXPECT_TRUE(f.view->setDocument(doc, 30, true));
  EXPECT_FALSE(f.view->setDocument(doc, 30, true));
  EXPECT_TRUE(f.view->setDocument(doc, 29, true));
  EXPECT_TRUE(f.view->setDocument(doc, 29, false));
  // The joined text is still "hello world"; losing the first part's tag is enough to count as a
  // change.
  EXPECT_TRUE(f.view->setDocument({{"hello ", ""}, {"world", ""}}, 29, false));
  // Widths below 2 count as 1.
  EXPECT_TRUE(f.view->setDocument(doc, 0, false));
  EXPECT_FALSE(f.view->setDocument(doc, 1, false));
}

// Lines as text: offsets, direction and glyphs in display order.
std::string shownLines(const std::vector<tuiLine>& lines) {
  // A left-to-right line with start 0, end 2 and width 2 begins "0-2/2 ". Comparing strings makes
  // a failed expectation print both layouts in full.
  std::string out;
  for (const tuiLine& l : lines) {
    out += std::to_string(l.start) + "-" + std::to_string(l.end) + "/" + std::to_string(l.width) +
           (l.rtl ? "r " : " ");
    // Glyphs are written in the order they are stored, so two layouts with the same offsets but a
    // different display order do not compare equal.
    for (const tuiGlyph& g : l.glyphs)
      out += g.text + "@" + std::to_string(g.start) + "-" + std::to_string(g.end) + (g.rtl ? "r" : "") + " ";
    out += "\n";
  }
  return out;
}

TEST(TUITranscript, ALaterChangeLaysOutOnlyFromItsParagraphAsAWholeLayoutWould) {
  TranscriptFixture f;
  // The closing newline puts whatever a step appends into a paragraph of its own, behind wrapped
  // and right-to-left ones.
  const std::string history = "You\nשלום (עולם) and more\n\nKelto\nan answer that wraps over lines\n";
  // Growing at the end, a change in an earlier paragraph, a shorter text, a new width and mode.
  const std::vector<std::tuple<std::string, int, bool>> steps = {
      {history + "live", 12, true},
      {history + "live text (שלום", 12, true},
      {history + "live text (שלום) grows\nand a new paragraph", 12, true},
      {history + "live text (שלום) grows\nand a new paragraph\n", 12, true},
      {"You\nשלום changed\n\nKelto\nan answer that wraps over lines\nlive", 12, true},
      {"You\n", 12, true},
      {"You\nשלום", 9, true},
      {"You\nשלום again", 9, false},
  };
  for (const auto& [text, width, visual] : steps) {
    // Neighbouring steps must differ in text, width or mode, since setDocument returns false for
    // an equal document.
    ASSERT_TRUE(f.view->setDocument({{text, ""}}, width, visual)) << text;
    // A layout made from scratch is the reference. What is compared is the result, not how much of
    // it was laid out again.
    EXPECT_EQ(shownLines(f.view->lines()), shownLines(tuiLayout(text, width, visual))) << text;
  }
}

TEST(TUITranscript, AppendsKeepTheSelectionOtherChangesClearIt) {
  TranscriptFixture f;
  f.view->setDocument({{"first line", ""}}, 30, true);
  f.view->handleMouse(press(0, 0));
  // The release column is exclusive: from 0 to 5 takes columns 0 to 4, "first".
  f.view->handleMouse(release(5, 0));
  ASSERT_EQ(f.view->selection(), "first");
  // One press and release report one selection.
  EXPECT_EQ(f.selects, 1);
  EXPECT_TRUE(f.view->focused());
  // The old text is a prefix of the new one, so offsets 0 to 5 still name the same characters and
  // the selection can stay.
  f.view->setDocument({{"first line", ""}, {"\nmore", "[#64d4cc]"}}, 30, true);
  EXPECT_EQ(f.view->selection(), "first");
  // The very first character differs, so the old text is no longer a prefix and the stored offsets
  // can't be kept.
  f.view->setDocument({{"First line", ""}, {"\nmore", "[#64d4cc]"}}, 30, true);
  EXPECT_EQ(f.view->selection(), "");
  // The selection was just cleared, so a new one is made for SetText to clear.
  f.view->handleMouse(press(0, 0));
  f.view->handleMouse(release(5, 0));
  f.view->SetText("First line\nmore and more");  // an append, but SetText always clears
  EXPECT_EQ(f.view->selection(), "");
}

TEST(TUITranscript, PartTextsPrintLiterallyInTheirTagsStyle) {
  TranscriptFixture f;
  // Only the second string of a part is read as a style. The first holds text that looks like tags
  // and has to reach the screen unchanged.
  f.view->setDocument({{"[red] [#64d4cc]x[-]", "[#8ca1bb::b]"}, {" y", ""}}, 30, true);
  f.view->draw(f.grid);
  // The first part fills 19 columns and " y" two more, which gives the 21 compared here.
  EXPECT_EQ(f.grid.row(0).substr(0, 21), "[red] [#64d4cc]x[-] y");
  EXPECT_EQ(f.grid.cell(0, 0)->style, (tkStyle{kTUIMuted, kTUIPanel, true}));
  // Column 20 is the "y" of the untagged part: neither the colour nor the bold of the part before
  // it carries over.
  EXPECT_EQ(f.grid.cell(20, 0)->style, (tkStyle{kTUIText, kTUIPanel, false}));
}

TEST(TUITranscript, DragAcrossAMixedLineSelectsItsWholeLogicalRange) {
  TranscriptFixture f;
  const std::string text = "abc שלום def";
  f.view->setDocument({{text, ""}}, 30, true);
  ASSERT_EQ(f.view->lines().size(), 1u);
  // The width is one past the last column, so dragging there reaches the end of the line.
  const int width = f.view->lines()[0].width;
  f.view->handleMouse(press(0, 0));
  EXPECT_TRUE(f.view->dragging());
  f.view->handleMouse(drag(width, 0));
  f.view->handleMouse(release(width, 0));
  EXPECT_FALSE(f.view->dragging());
  EXPECT_EQ(f.view->selection(), text);
  // Just the Hebrew word on screen (columns 4 to 8) selects it in logical order.
  f.view->handleMouse(press(4, 0));
  f.view->handleMouse(release(8, 0));
  // The word's first letter stands rightmost of its four columns; the selected text still comes
  // out in reading order.
  EXPECT_EQ(f.view->selection(), "שלום");
  // A right-to-left line is right-aligned: its logical start is at the right edge.
  f.view->setDocument({{"שלום", ""}}, 20, true);
  // Four letters in a layout of 20 columns fill columns 16 to 19. Offsets grow leftwards from the
  // edge at 20, so column 19 is offset 20 - 19 = 1 and column 16 is offset 4.
  EXPECT_EQ(f.view->position(20, 0), 0);
  EXPECT_EQ(f.view->position(19, 0), 1);
  EXPECT_EQ(f.view->position(16, 0), 4);
  // The blank columns left of the line belong to its logical end.
  EXPECT_EQ(f.view->position(0, 0), 4);
}

TEST(TUITranscript, DragBelowTheViewScrollsOneLinePerEvent) {
  TranscriptFixture f(10, 3);
  std::string text;
  for (int i = 0; i < 8; ++i) text += "line" + std::to_string(i) + "\n";
  f.view->setDocument({{text, ""}}, 10, true);  // nine lines, the last empty
  f.view->TextView.follow(true);
  f.view->draw(f.grid);
  ASSERT_EQ(f.view->TextView.lineOffset(), 6);
  f.view->TextView.setScroll(0, 0);
  f.view->handleMouse(press(0, 0));
  // A press stops following, otherwise the next draw could pull the view away from the text being
  // selected.
  EXPECT_FALSE(f.view->TextView.following());
  f.view->handleMouse(drag(2, 7));
  EXPECT_EQ(f.view->TextView.lineOffset(), 1);
  EXPECT_EQ(f.view->selection(), "line0\nline1\nline2\nli");  // to line3, the view's last row
  // Ten events for the five lines that are left: the surplus ones must change nothing.
  for (int i = 0; i < 10; ++i) f.view->handleMouse(drag(2, 7));
  EXPECT_EQ(f.view->TextView.lineOffset(), 6);  // never past the last full page
  f.view->handleMouse(release(2, 9));
  EXPECT_FALSE(f.view->dragging());
  // The last row shows the empty ninth line, so the selection ends after the final newline and
  // equals the whole text.
  EXPECT_EQ(f.view->selection(), text);
  // Dragging above comes back one line per event, never above the first.
  f.view->handleMouse(press(0, 2));
  f.view->handleMouse(drag(0, -1));
  EXPECT_EQ(f.view->TextView.lineOffset(), 5);
}

TEST(TUITranscript, SelectionPaintingAndEmptySelections) {
  TranscriptFixture f(10, 2);
  EXPECT_EQ(f.view->position(3, 1), 0);  // no document: no lines
  f.view->setDocument({{"abcdef", ""}}, 10, true);
  f.view->handleMouse(press(2, 0));
  f.view->handleMouse(release(2, 0));
  // Equal ends are an empty selection, for which the loop below expects no cell in the selection's
  // colours.
  EXPECT_EQ(f.view->anchor(), f.view->selectionEnd());
  f.view->draw(f.grid);
  for (int x = 0; x < 10; ++x) EXPECT_EQ(f.grid.cell(x, 0)->style.bg, kTUIPanel) << x;
  f.view->handleMouse(press(1, 0));
  f.view->handleMouse(release(3, 0));
  f.view->draw(f.grid);
  // Columns 1 and 2 are taken and column 3 is not, the same half-open range the painted cells
  // below show.
  EXPECT_EQ(f.view->selection(), "bc");
  EXPECT_EQ(f.grid.cell(0, 0)->style.bg, kTUIPanel);
  EXPECT_EQ(f.grid.cell(1, 0)->style, (tkStyle{kTUIDark, kTUIAccent, false}));
  EXPECT_EQ(f.grid.cell(2, 0)->style, (tkStyle{kTUIDark, kTUIAccent, false}));
  EXPECT_EQ(f.grid.cell(3, 0)->style.bg, kTUIPanel);
  // Painting a selection changes styles only; the letters and the blanks up to the width stay.
  EXPECT_EQ(f.grid.row(0), "abcdef    ");
}

TEST(TUITranscript, TinyViewsAndEmptyDocuments) {
  TranscriptFixture f(1, 1);
  f.view->setDocument({}, 1, true);
  EXPECT_EQ(f.view->position(0, 0), 0);
  f.view->setDocument({{"שלום abc", ""}}, 1, true);
  f.view->handleMouse(press(0, 0));
  // Points outside a view of one cell, on both sides. Nothing is expected of the result; the calls
  // just have to return.
  f.view->handleMouse(drag(5, 5));
  f.view->handleMouse(release(-3, -3));
  f.view->draw(f.grid);
  // With no rows or columns left, a position still has to give a valid offset, here 0.
  f.view->TextView.setRect({0, 0, 0, 0});
  EXPECT_EQ(f.view->position(4, 4), 0);
  f.view->draw(f.grid);
}

}  // namespace
}  // namespace kelto
