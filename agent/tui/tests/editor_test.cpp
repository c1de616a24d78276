// The message editor: the length limit, undo depth, cluster-wise deletion and visual cursor moves.
#include <gtest/gtest.h>

#include "tui/editor.hpp"

namespace kelto {
namespace {

tkKey key(tkKeyCode code, bool ctrl = false) { return tkKey{.code = code, .ctrl = ctrl}; }
tkKey rune(char32_t r, bool ctrl = false) { return tkKey{.code = tkKeyCode::Rune, .rune = r, .ctrl = ctrl}; }

// The outer rect is two columns wider than innerWidth because the frame takes one column on each
// side; height 6 leaves four inner rows. Both callbacks capture this, so moving a fixture would
// leave them counting into the old object.
struct EditorFixture {
  explicit EditorFixture(int innerWidth = 20, bool visual = true) : editor(newTUIEditor(visual)) {
    editor->setRect({0, 0, innerWidth + 2, 6});
    editor->setFocus(true);
    editor->changed = [this] { ++changes; };
    editor->inputLimit = [this] { ++limits; };
  }
  // Sends one key event per code point, so the text goes through handleKey and its undo history,
  // unlike setText and paste.
  void type(std::string_view s) {
    for (char32_t c : tuiRunes(s)) editor->handleKey(rune(c));
  }
  std::unique_ptr<tuiEditor> editor;
  int changes = 0;
  int limits = 0;
};

TEST(TUIEditor, PasteIsLimitedToThirtyTwoThousandCharacters) {
  EditorFixture f;
  f.editor->setText(std::string(31999, 'a'));
  f.editor->paste("bc");  // 32,001
  EXPECT_EQ(f.limits, 1);
  // Also holds setText to its contract: replacing the text from code does not call changed.
  EXPECT_EQ(f.changes, 0);
  EXPECT_EQ(f.editor->text().size(), 31999u);
  f.editor->handleKey(rune('z', true));  // nothing was pushed to undo
  EXPECT_EQ(f.editor->text().size(), 31999u);
  f.editor->paste("b");  // exactly 32,000
  EXPECT_EQ(f.limits, 1);
  EXPECT_EQ(f.editor->text().size(), 32000u);
  // The limit counts characters, not bytes, and a 1 MB paste is refused whole.
  EditorFixture g;
  g.editor->paste(std::string(1 << 20, 'x'));
  EXPECT_EQ(g.limits, 1);
  EXPECT_EQ(g.editor->text(), "");
  g.editor->paste("שלום");
  // Four letters of two bytes each: the offset is 4, not 8, because cursor positions count
  // characters.
  EXPECT_EQ(g.editor->cursor(), 4);
}

TEST(TUIEditor, UndoKeepsTheLastThirtyStates) {
  EditorFixture f;
  // Each key pushes the text before it, of lengths 0 to 30. That is 31 states for 30 places, so
  // the empty one falls out and thirty undos stop at a single "x".
  for (int i = 0; i < 31; ++i) f.type("x");
  ASSERT_EQ(f.editor->text(), std::string(31, 'x'));
  for (int i = 0; i < 30; ++i) f.editor->handleKey(rune('z', true));
  EXPECT_EQ(f.editor->text(), "x");
  EXPECT_EQ(f.editor->cursor(), 1);
  // Taken after the thirty undos, so that the next one, with no state left, can be shown not to
  // call changed.
  const int changes = f.changes;
  f.editor->handleKey(rune('z', true));
  EXPECT_EQ(f.editor->text(), "x");
  EXPECT_EQ(f.changes, changes);
}

TEST(TUIEditor, BackspaceAndDeleteTakeWholeClusters) {
  EditorFixture f;
  f.editor->setText("a👍🏽b");
  f.editor->handleKey(key(tkKeyCode::Left));
  // The emoji and its skin-tone modifier are two code points: "a" ends at 1, the cluster at 3, "b"
  // at 4. Left passes "b", and Backspace then removes both code points, going from 3 to 1.
  ASSERT_EQ(f.editor->cursor(), 3);
  f.editor->handleKey(key(tkKeyCode::Backspace2));
  EXPECT_EQ(f.editor->text(), "ab");
  EXPECT_EQ(f.editor->cursor(), 1);
  // The accent is a separate code point after "e"; one Delete at offset 0 must take both, or the
  // accent would be left to join the "x".
  f.editor->setText("e\u0301x");
  f.editor->handleKey(key(tkKeyCode::Home));
  f.editor->handleKey(key(tkKeyCode::Delete));
  EXPECT_EQ(f.editor->text(), "x");
  f.editor->handleKey(key(tkKeyCode::Home));
  f.editor->handleKey(key(tkKeyCode::Backspace));  // at offset 0: nothing
  EXPECT_EQ(f.editor->text(), "x");
}

TEST(TUIEditor, CaretsOfARightToLeftLineRunRightToLeft) {
  EditorFixture f(10);
  f.editor->setText("שלום");
  // Four letters give eight carets, two per glyph. With the tenth column free the glyphs fill
  // columns 5 to 8, so the edges run from x 5 (index 4) to x 9 (index 0).
  const auto [lines, cs] = f.editor->carets(10);
  // Right-aligned with one column free: the logical end is leftmost.
  ASSERT_EQ(cs.size(), 8u);
  EXPECT_EQ(cs.front().x, 5);
  EXPECT_EQ(cs.front().index, 4);
  EXPECT_EQ(cs.back().x, 9);
  EXPECT_EQ(cs.back().index, 0);
  // End is the last caret in visual order: the logical start here.
  f.editor->handleKey(key(tkKeyCode::End));
  EXPECT_EQ(f.editor->cursor(), 0);
  f.type("א");
  EXPECT_EQ(f.editor->text(), "אשלום");
  // Typing left the cursor at 1, after the new letter, so one step left gives 2.
  f.editor->handleKey(key(tkKeyCode::Left));  // visually left is logically forward
  EXPECT_EQ(f.editor->cursor(), 2);
  // With Ctrl, End means the logical end of the whole text, here 5, and not the visual end of the
  // line as above.
  f.editor->handleKey(key(tkKeyCode::End, true));
  EXPECT_EQ(f.editor->cursor(), 5);
}

TEST(TUIEditor, LeftRightAndLineMoves) {
  EditorFixture f(20);
  f.type("abc");
  f.editor->handleKey(key(tkKeyCode::Left));
  f.editor->handleKey(key(tkKeyCode::Left));
  f.type("X");
  EXPECT_EQ(f.editor->text(), "aXbc");
  // The lines start at offsets 0, 7 and 10, and the text ends at 16. Up from column 6 stops at 7 +
  // 2 = 9; the next Up starts from column 2 and lands on 2, so the earlier column 6 is not
  // remembered.
  f.editor->setText("abcdef\nxy\nlonger");
  f.editor->handleKey(key(tkKeyCode::Down));  // last line: unchanged
  EXPECT_EQ(f.editor->cursor(), 16);
  f.editor->handleKey(key(tkKeyCode::Up));  // column 6 on "xy": its end
  EXPECT_EQ(f.editor->cursor(), 9);
  f.editor->handleKey(key(tkKeyCode::Up));
  EXPECT_EQ(f.editor->cursor(), 2);
  f.editor->handleKey(key(tkKeyCode::Up));  // first line: unchanged
  EXPECT_EQ(f.editor->cursor(), 2);
  f.editor->handleKey(key(tkKeyCode::Home, true));
  EXPECT_EQ(f.editor->cursor(), 0);
  f.editor->handleKey(key(tkKeyCode::Left));
  EXPECT_EQ(f.editor->cursor(), 0);
  // Right across a line end reaches the next line's start.
  f.editor->setText("ab\ncd");
  f.editor->handleKey(key(tkKeyCode::Home, true));
  // Offsets go 0, 1, 2, 3: position 2 is the end of "ab", and the line feed takes one offset of
  // its own.
  for (int i = 0; i < 3; ++i) f.editor->handleKey(key(tkKeyCode::Right));
  EXPECT_EQ(f.editor->cursor(), 3);
}

TEST(TUIEditor, KeysOnlyWithFocusAndWithoutModifiers) {
  EditorFixture f;
  // The single line feed expected at the end covers all four keys: Alt+1 and Tab insert nothing,
  // Enter inserts the feed, and the unfocused "q" is refused.
  f.editor->handleKey(tkKey{.code = tkKeyCode::Rune, .rune = '1', .alt = true});
  f.editor->handleKey(key(tkKeyCode::Tab));
  f.editor->handleKey(key(tkKeyCode::Enter));
  f.editor->setFocus(false);
  EXPECT_FALSE(f.editor->handleKey(rune('q')));
  EXPECT_EQ(f.editor->text(), "\n");
}

TEST(TUIEditor, MouseMovesTheCursorToTheNearestCaret) {
  EditorFixture f(20);
  f.editor->setText("abc\ndef");
  // Focus is dropped first so that the click can be seen to bring it back.
  f.editor->setFocus(false);
  // Inner area starts at (1, 1); column 3 of the first line is "c"'s left edge.
  EXPECT_TRUE(f.editor->handleMouse({.x = 3, .y = 1, .button = tkButton::Left}));
  EXPECT_TRUE(f.editor->focused());
  EXPECT_EQ(f.editor->cursor(), 2);
  // Column 15 is far right of "def", so the nearest caret is that line's end: 4 + 3 = 7. Column 40
  // below lies outside the 22-column rect and is not handled.
  EXPECT_TRUE(f.editor->handleMouse({.x = 15, .y = 2, .button = tkButton::Left}));
  EXPECT_EQ(f.editor->cursor(), 7);
  EXPECT_FALSE(f.editor->handleMouse({.x = 40, .y = 2, .button = tkButton::Left}));
}

TEST(TUIEditor, DrawsThePlaceholderAndRightAlignedLines) {
  EditorFixture f(10);
  tkGrid grid(12, 4);
  // Four rows leave two inside the frame, fewer than the three lines set later, which forces the
  // scrolling checked at the end.
  f.editor->setRect({0, 0, 12, 4});
  f.editor->draw(grid);
  EXPECT_EQ(grid.row(1), "│What would│");
  EXPECT_EQ(grid.cell(1, 1)->style.fg, tkHex("#8ca1bb"));
  f.editor->setText("שלום\nab\ncd");
  f.editor->handleKey(key(tkKeyCode::Home, true));
  f.editor->draw(grid);
  EXPECT_EQ(grid.row(1), "│     םולש │");
  EXPECT_EQ(grid.cell(6, 1)->style.fg, tkHex("#dce7f5"));
  // The caret's x of 9 plus the frame column gives 10.
  EXPECT_EQ(grid.cursorX(), 10);  // logical start of the right-to-left line: its right edge
  EXPECT_EQ(grid.cursorY(), 1);
  // The cursor's line is kept visible.
  f.editor->handleKey(key(tkKeyCode::End, true));
  f.editor->draw(grid);
  EXPECT_EQ(grid.row(1), "│ab        │");
  EXPECT_EQ(grid.row(2), "│cd        │");
  EXPECT_EQ(grid.cursorY(), 2);
}

TEST(TUIEditor, DegenerateSizesAndLongLines) {
  EditorFixture f;
  // The literal is split because "\xffb" would be read as one hex escape.
  f.editor->setText("a\xff" "b שלום");  // a bad byte becomes one replacement character
  EXPECT_EQ(f.editor->text(), "a\uFFFDb שלום");
  // The grid is held to at least one cell while the editor gets the raw size, even zero or
  // negative. Drawing and moving only have to survive; no result is compared.
  for (const tkRect r : {tkRect{0, 0, 1, 1}, tkRect{0, 0, 3, 3}, tkRect{0, 0, 0, 0}, tkRect{0, 0, -4, -4}}) {
    tkGrid grid(std::max(1, r.w), std::max(1, r.h));
    f.editor->setRect(r);
    f.editor->draw(grid);
    for (tkKeyCode k : {tkKeyCode::Left, tkKeyCode::Up, tkKeyCode::End, tkKeyCode::Down}) f.editor->handleKey(key(k));
  }
  EXPECT_FALSE(f.editor->carets(0).second.empty());
  EXPECT_FALSE(f.editor->carets(-5).second.empty());
  f.editor->setText(std::string(10000, 'x'));
  // One of the two columns stays free for the caret, which leaves room for a single "x" per line.
  const auto [lines, cs] = f.editor->carets(2);  // one glyph a line
  EXPECT_EQ(lines.size(), 10000u);
  f.editor->setText("");
  // Empty text must still yield a caret, or the cursor would have no place to be drawn.
  const auto [empty, one] = f.editor->carets(10);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].index, 0);
}

}  // namespace
}  // namespace kelto
