// The toolkit's widgets: layout shares, page stacking, lists with second lines, forms and focus.
#include <gtest/gtest.h>

#include "tui/palette.hpp"
#include "tui/toolkit/widgets.hpp"

namespace kelto {
namespace {

// Records where it was put and what reached it.
class Probe : public tkWidget {
 public:
  // Leaves the grid untouched, so the tests can see who was drawn only through the counter.
  void draw(tkGrid&) override { ++draws; }
  // Returns true, so a container takes the key as handled.
  bool handleKey(const tkKey&) override { return ++keys, true; }
  int draws = 0, keys = 0;
};

tkKey keyPress(tkKeyCode code) { return tkKey{.code = code}; }

TEST(TUIToolkit, FlexSharesWhatFixedItemsLeave) {
  auto a = std::make_shared<Probe>(), b = std::make_shared<Probe>(), c = std::make_shared<Probe>();
  // With false the items are stacked from top to bottom, as the rows below show.
  tkFlex column(false);
  column.add(a, 3);
  // A size of 0 with weight 1 marks an item that shares the rest.
  column.add(b, 0, 1);
  column.add(c, 0, 1);
  // Ten rows less the fixed 3 leave 7 for two equal weights: 3 for `b`, and 4 for `c`, which takes
  // the odd row. `b` starts at 1 + 3 = 4.
  column.setRect({2, 1, 20, 10});
  EXPECT_EQ(a->rect().y, 1);
  EXPECT_EQ(a->rect().h, 3);
  EXPECT_EQ(b->rect().y, 4);
  EXPECT_EQ(b->rect().h, 3);
  EXPECT_EQ(c->rect().h, 4);  // the rounding remainder
  EXPECT_EQ(c->rect().w, 20);
  // The fixed item asks for 3 rows and gets the 2 there are, which leaves 0 for both others.
  column.setRect({0, 0, 5, 2});  // too small: nothing overlaps or goes negative
  EXPECT_EQ(a->rect().h, 2);
  EXPECT_EQ(b->rect().h, 0);
  EXPECT_EQ(c->rect().h, 0);
}

TEST(TUIToolkit, PagesDrawDialogsOverTheMainPageAndRouteKeysToTheFront) {
  auto main = std::make_shared<Probe>(), dialog = std::make_shared<Probe>();
  tkPages pages;
  // The last argument says whether the page is visible from the start; the dialog waits for
  // show().
  pages.add("main", main, true);
  pages.add("dialog", dialog, false);
  tkGrid grid(10, 5);
  pages.draw(grid);
  EXPECT_EQ(pages.front(), "main");
  pages.show("dialog");
  pages.draw(grid);
  pages.handleKey(keyPress(tkKeyCode::Enter));
  // Drawn once alone and once beneath the dialog: an open dialog does not stop the page behind it
  // from being drawn.
  EXPECT_EQ(main->draws, 2);
  EXPECT_EQ(dialog->draws, 1);
  EXPECT_EQ(dialog->keys, 1);
  EXPECT_EQ(main->keys, 0);
  pages.hide("dialog");
  EXPECT_EQ(pages.front(), "main");
  auto inner = std::make_shared<Probe>();
  tkCenter center(inner, 10, 4);
  // A box of 10 by 4 in 30 by 10 starts at (30 - 10) / 2 = 10 and (10 - 4) / 2 = 3.
  center.setRect({0, 0, 30, 10});
  EXPECT_EQ(inner->rect().x, 10);
  EXPECT_EQ(inner->rect().y, 3);
}

TEST(TUIToolkit, ListWithSecondaryLines) {
  tkList list;
  // Three rows are fewer than the entries need, so reaching the last one has to scroll.
  list.setRect({0, 0, 12, 3});
  list.setItems({{"one", "first"}, {"two", ""}, {"three", "third"}});
  int chosen = -1;
  list.onSelected = [&](int i) { chosen = i; };
  tkGrid grid(12, 3);
  list.draw(grid);
  EXPECT_EQ(grid.row(0), "one         ");
  EXPECT_EQ(grid.row(1), "first       ");
  EXPECT_EQ(grid.cell(0, 0)->style, (tkStyle{kTUIDark, kTUIAccent, false}));
  // The second line keeps its muted colour even below the selected entry.
  EXPECT_EQ(grid.cell(0, 1)->style.fg, kTUIMuted);
  list.handleKey(keyPress(tkKeyCode::Down));
  list.handleKey(keyPress(tkKeyCode::Down));
  list.draw(grid);  // scrolled so that "three" and its line show
  EXPECT_EQ(grid.row(1), "three       ");
  EXPECT_EQ(grid.row(2), "third       ");
  // After the scroll the top row belongs to entry 1, so the click has to be mapped through the
  // scroll position. It also chooses at once, without Enter.
  list.handleMouse({.x = 1, .y = 0, .button = tkButton::Left});
  EXPECT_EQ(chosen, 1);
  list.handleKey(keyPress(tkKeyCode::End));
  list.handleKey(keyPress(tkKeyCode::Enter));
  EXPECT_EQ(chosen, 2);
}

TEST(TUIToolkit, FormFieldsAndButtons) {
  tkForm form;
  form.setRect({0, 0, 30, 5});
  form.setFocus(true);
  // The index returned by each add call is what text() and focusIndex() use, so the order of
  // adding is also the order of focus.
  const int name = form.addInput("Name", "ab");
  const int secret = form.addInput("Key", "", true);
  const int level = form.addDropDown("Level", {"low", "high"}, 0);
  int saved = 0;
  form.addButton("Save", [&] { ++saved; });
  // Focus starts on the first field with the cursor after its preset text, so "ab" becomes "abc".
  form.handleKey(tkKey{.code = tkKeyCode::Rune, .rune = 'c'});
  form.handleKey(keyPress(tkKeyCode::Tab));
  for (char32_t c : U"s3cr") form.handleKey(tkKey{.code = tkKeyCode::Rune, .rune = c});
  // Removes the last of the four typed characters, leaving "s3c".
  form.handleKey(keyPress(tkKeyCode::Backspace2));
  form.handleKey(keyPress(tkKeyCode::Tab));
  // On a closed drop-down, Right moves straight to the next entry, from "low" to "high".
  form.handleKey(keyPress(tkKeyCode::Right));
  form.handleKey(keyPress(tkKeyCode::Tab));
  // Three Tabs have led from field 0 to the button, which Enter presses.
  form.handleKey(keyPress(tkKeyCode::Enter));
  EXPECT_EQ(form.text(name), "abc");
  EXPECT_EQ(form.text(secret), "s3c");
  EXPECT_EQ(form.text(level), "high");
  EXPECT_EQ(saved, 1);
  form.handleKey(keyPress(tkKeyCode::Tab));  // wraps to the first field
  EXPECT_EQ(form.focusIndex(), 0);
  // Going back from index 0 wraps to 3, the button, which is why the button is drawn as active
  // below.
  form.handleKey(keyPress(tkKeyCode::Backtab));
  EXPECT_EQ(form.focusIndex(), 3);
  tkGrid grid(30, 5);
  form.draw(grid);
  // A secret field draws one dot for each character, while text() still returns the real ones.
  EXPECT_EQ(grid.row(1).substr(0, 15), "Key   •••");  // bytes: three 3-byte dots
  EXPECT_EQ(grid.row(4).substr(0, 6), " Save ");
  EXPECT_EQ(grid.cell(1, 4)->style, (tkStyle{kTUIDark, kTUIAccent, false}));
}

TEST(TUIToolkit, FormNotesAndTheDropDownList) {
  tkForm form;
  form.setRect({0, 0, 30, 8});
  form.setFocus(true);
  // The note wraps within 10 columns and takes up 2 rows above the drop-down.
  form.addNote("one two three four five", 10, 2);
  const int level = form.addDropDown("Level", {"low", "mid", "high"}, 0);
  int saved = 0;
  form.addButton("Save", [&] { ++saved; });
  EXPECT_EQ(form.focusIndex(), level) << "a note takes no focus";
  // Enter on a closed drop-down opens its list and does not yet choose anything.
  form.handleKey(keyPress(tkKeyCode::Enter));
  ASSERT_TRUE(form.listOpen());
  tkGrid grid(30, 8);
  form.draw(grid);
  EXPECT_EQ(grid.row(0).substr(0, 10), "one two   ");
  EXPECT_EQ(grid.row(1).substr(0, 10), "three     ");
  EXPECT_EQ(grid.row(5), "      │ mid  │                ") << "the list over what follows its field";
  // The box starts at column 6. Each border is 3 bytes in UTF-8, so the 8 columns are 2 * 3 + 6 =
  // 12 bytes.
  EXPECT_EQ(grid.row(4).substr(6, 12), "│ low  │") << "over the buttons' row too";
  EXPECT_EQ(grid.cell(8, 4)->style, (tkStyle{kTUIDark, kTUIAccent, false}));  // its selected entry
  // Keys stay with the open list; Esc closes it unchanged, and Esc on a closed one is not the form's.
  form.handleKey(keyPress(tkKeyCode::Down));
  EXPECT_TRUE(form.handleKey(keyPress(tkKeyCode::Escape)));
  // Down had moved to "mid" in the list; a move counts only once Enter confirms it.
  EXPECT_EQ(form.text(level), "low");
  // The false result leaves Esc to the caller, for example to close the form.
  EXPECT_FALSE(form.handleKey(keyPress(tkKeyCode::Escape)));
  form.handleKey(keyPress(tkKeyCode::Enter));
  // The reopened list starts at the kept "low", so two steps reach "high".
  form.handleKey(keyPress(tkKeyCode::Down));
  form.handleKey(keyPress(tkKeyCode::Down));
  form.handleKey(keyPress(tkKeyCode::Enter));
  EXPECT_EQ(form.text(level), "high");
  EXPECT_FALSE(form.listOpen());
  form.handleKey(keyPress(tkKeyCode::Tab));
  form.handleKey(keyPress(tkKeyCode::Enter));
  EXPECT_EQ(saved, 1);
  // From the button, the last stop, Tab wraps to the front, where the note comes first.
  form.handleKey(keyPress(tkKeyCode::Tab));
  EXPECT_EQ(form.focusIndex(), level) << "Tab passes over the note";
}

TEST(TUIToolkit, FocusRingAndClipboardWrite) {
  auto a = std::make_shared<Probe>(), b = std::make_shared<Probe>();
  tkFocus focus;
  focus.add(a);
  focus.add(b);
  focus.set(b);
  EXPECT_TRUE(b->focused());
  // One step from `b`, the last member, wraps to `a`. The ring takes the focus from the old widget
  // as it gives it to the new one.
  focus.next(1);
  EXPECT_TRUE(a->focused());
  EXPECT_FALSE(b->focused());
  EXPECT_EQ(focus.current(), a);
  // OSC 52 is the terminal's clipboard sequence: "c" names the clipboard, "aGk=" is "hi" in
  // base64, and BEL ends it.
  EXPECT_EQ(tkClipboardWrite("hi"), "\x1b]52;c;aGk=\x07");
}

}  // namespace
}  // namespace kelto
