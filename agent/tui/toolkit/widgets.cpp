/*
 * Lays out, draws and feeds input to terminal widgets that sit inside one another. A rectangle
 * passes down through setRect, containers giving their children parts of it, and draw paints into
 * those rectangles, later output covering earlier. Event handlers return true when the event was
 * used, so a false answer leaves it to the caller. Layout has to come before drawing and mouse
 * input, since hit tests read the stored rectangles, and a form's buttons get theirs only while
 * the form draws. Callbacks run inside the event handlers, after the widget has updated its own
 * state.
 */
#include "tui/toolkit/widgets.hpp"

#include <algorithm>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "tui/layout.hpp"
#include "tui/palette.hpp"

namespace kelto {

// A proportion above 0 makes the child a sharing one, and its fixed size is then ignored. Negative
// sizes count as 0. Adding lays all children out again, because a new child changes what is left
// for the others.
void tkFlex::add(std::shared_ptr<tkWidget> child, int fixed, int proportion) {
  items_.push_back({std::move(child), std::max(0, fixed), std::max(0, proportion)});
  setRect(rect_);
}

void tkFlex::clear(bool row) {
  items_.clear();
  row_ = row;
}

// Two passes: the first sums the fixed sizes and the shares, the second places the children one
// after another along the main axis. Across it, each child gets the full extent.
void tkFlex::setRect(tkRect r) {
  rect_ = r;
  const int total = row_ ? r.w : r.h;
  int fixed = 0, shares = 0;
  for (const Item& i : items_) (i.proportion > 0 ? shares += i.proportion : fixed += i.fixed);
  int left = std::max(0, total - fixed), pos = 0, given = 0;
  for (size_t k = 0; k < items_.size(); ++k) {
    const Item& i = items_[k];
    int size = i.fixed;
    if (i.proportion > 0) {
      // Each size is the difference of two running totals, so rounding never loses a cell. With 10
      // cells left and three shares of 1 the totals are 3, 6 and 10, which gives sizes 3, 3 and 4.
      given += i.proportion;
      // The last share takes the rounding remainder.
      size = shares > 0 ? left * given / shares - left * (given - i.proportion) / shares : 0;
    }
    // Fixed sizes may add up to more than there is. Two children of 8 in a total of 10 get 8 and
    // 2, and any after them get 0.
    size = std::clamp(size, 0, std::max(0, total - pos));
    i.widget->setRect(row_ ? tkRect{r.x + pos, r.y, size, r.h} : tkRect{r.x, r.y + pos, r.w, size});
    pos += size;
  }
}

void tkFlex::draw(tkGrid& grid) {
  for (const Item& i : items_) i.widget->draw(grid);
}

bool tkFlex::handleMouse(const tkMouse& mouse) {
  // The first child under the pointer decides alone: its false answer is returned and no other
  // child is tried.
  for (const Item& i : items_)
    if (i.widget->rect().contains(mouse.x, mouse.y)) return i.widget->handleMouse(mouse);
  return false;
}

void tkPages::add(std::string name, std::shared_ptr<tkWidget> page, bool visible) {
  // The page takes the current area here, since setRect reaches only pages already in the list.
  // This must come before the pointer is moved from.
  page->setRect(rect_);
  pages_.push_back({std::move(name), std::move(page), visible});
}

// The order of pages_ is the drawing order, so a page comes to the front by moving to the end of
// the vector. An unknown name changes nothing.
void tkPages::show(std::string_view name) {
  auto it = std::find_if(pages_.begin(), pages_.end(), [&](const Page& p) { return p.name == name; });
  if (it == pages_.end()) return;
  // The page is moved out before the erase, which ends the life of its slot and makes the iterator
  // invalid.
  Page p = std::move(*it);
  pages_.erase(it);
  p.visible = true;
  pages_.push_back(std::move(p));
}

// Clears only the flag. The page keeps its place in the order until show moves it to the end.
void tkPages::hide(std::string_view name) {
  for (Page& p : pages_)
    if (p.name == name) p.visible = false;
}

void tkPages::switchTo(std::string_view name) {
  // Everything is hidden first, then show turns one page on again. With an unknown name no page
  // stays visible.
  for (Page& p : pages_) p.visible = false;
  show(name);
}

void tkPages::remove(std::string_view name) {
  std::erase_if(pages_, [&](const Page& p) { return p.name == name; });
}

bool tkPages::has(std::string_view name) const {
  return std::any_of(pages_.begin(), pages_.end(), [&](const Page& p) { return p.name == name; });
}

// Searches from the end, where the topmost page lies, and gives an empty name when no page is
// visible.
std::string tkPages::front() const {
  for (auto it = pages_.rbegin(); it != pages_.rend(); ++it)
    if (it->visible) return it->name;
  return "";
}

void tkPages::setRect(tkRect r) {
  rect_ = r;
  // Hidden pages are laid out too, so show has only to change the flag and the order.
  for (Page& p : pages_) p.widget->setRect(r);
}

void tkPages::draw(tkGrid& grid) {
  for (Page& p : pages_)
    if (p.visible) p.widget->draw(grid);
}

// Only the topmost visible page is asked. What it leaves unused does not fall through to the pages
// below, so a dialog on top keeps keys from them.
bool tkPages::handleKey(const tkKey& key) {
  for (auto it = pages_.rbegin(); it != pages_.rend(); ++it)
    if (it->visible) return it->widget->handleKey(key);
  return false;
}

bool tkPages::handleMouse(const tkMouse& mouse) {
  // The topmost visible page gets the event wherever the pointer is; it does its own hit test.
  for (auto it = pages_.rbegin(); it != pages_.rend(); ++it)
    if (it->visible) return it->widget->handleMouse(mouse);
  return false;
}

// The size is cut to the area first, so the offsets cannot be negative for an area of normal size.
// A 40 by 10 child in 80 by 24 lands at offset 20, 7; an odd leftover cell goes to the right or
// the bottom.
void tkCenter::setRect(tkRect r) {
  rect_ = r;
  const int w = std::min(w_, r.w), h = std::min(h_, r.h);
  child_->setRect({r.x + (r.w - w) / 2, r.y + (r.h - h) / 2, w, h});
}

tkFrame::tkFrame(std::shared_ptr<tkWidget> child, std::string title)
    : bodyStyle{kTUIText, kTUIPanel, false},
      borderStyle{kTUIBorder, kTUIPanel, false},
      titleStyle{kTUIMuted, kTUIPanel, false},
      child_(std::move(child)),
      title_(std::move(title)) {}

void tkFrame::setRect(tkRect r) {
  rect_ = r;
  // The border takes one cell on each side. A frame narrower than 2 gives its child width 0, not a
  // negative one.
  child_->setRect({r.x + 1, r.y + 1, std::max(0, r.w - 2), std::max(0, r.h - 2)});
}

void tkFrame::draw(tkGrid& grid) {
  tkDrawBox(grid, rect_, title_, bodyStyle, borderStyle, titleStyle);
  // The box is painted first and the child over it. At 2 cells or fewer in either direction the
  // border leaves no inner area to draw in.
  if (rect_.w > 2 && rect_.h > 2) child_->draw(grid);
}

bool tkFrame::handleMouse(const tkMouse& mouse) {
  if (!rect_.contains(mouse.x, mouse.y)) return false;
  // The child's answer is dropped: a click anywhere in the frame, border included, counts as used.
  if (child_->rect().contains(mouse.x, mouse.y)) child_->handleMouse(mouse);
  return true;
}

void tkFrame::setFocus(bool focus) {
  focused_ = focus;
  child_->setFocus(focus);
}

tkList::tkList()
    : mainStyle{kTUIText, kTUIPanel, false},
      secondaryStyle{kTUIMuted, kTUIPanel, false},
      selectedStyle{kTUIDark, kTUIAccent, false} {}

// Going through setCurrent brings the old index into the new range and scrolls to it, so a shorter
// list cannot leave current_ past its end.
void tkList::setItems(std::vector<tkListItem> items) {
  items_ = std::move(items);
  setCurrent(current_);
}

// Clamps instead of wrapping, and uses 0 for an empty list, so code that reads items_[current_]
// must check for items first. It does not call onSelected.
void tkList::setCurrent(int index) {
  current_ = items_.empty() ? 0 : std::clamp(index, 0, static_cast<int>(items_.size()) - 1);
  keepVisible();
}

// Moves top_ as little as needed to show the current item whole. With 4 rows, two-row items, top_
// 0 and current_ 2, the rows up to the current item are 6, so top_ goes to 1, where they are 4.
void tkList::keepVisible() {
  if (current_ < top_) top_ = current_;
  for (;;) {
    int rows = 0;
    for (int i = top_; i <= current_ && i < static_cast<int>(items_.size()); ++i) rows += rowsOf(i);
    // The second test ends the loop when the current item alone is taller than the list; it is
    // then the top one.
    if (rows <= std::max(1, rect_.h) || top_ >= current_) break;
    ++top_;
  }
}

void tkList::draw(tkGrid& grid) {
  grid.fill(rect_, mainStyle);
  // Repeated here because setRect only stores the rectangle, and a smaller height may have put the
  // current item out of view.
  keepVisible();
  int y = rect_.y;
  for (int i = top_; i < static_cast<int>(items_.size()) && y < rect_.y + rect_.h; ++i) {
    const bool selected = i == current_;
    const tkStyle mainS = selected ? selectedStyle : mainStyle;
    // The highlight spans the full width of the main row, beyond the end of its label. The
    // secondary line keeps its own style.
    if (selected) grid.fill({rect_.x, y, rect_.w, 1}, mainS);
    const int w = labelWidth > 0 ? std::min(labelWidth, rect_.w) : rect_.w;
    const auto label = [&](const std::string& text) { return laidOut ? text : tuiLabel(text, w, visual); };
    grid.print(rect_.x, y++, label(items_[i].main), mainS, rect_.w);
    // The second line is left out when the item's main line took the last row of the list.
    if (!items_[i].secondary.empty() && y < rect_.y + rect_.h)
      grid.print(rect_.x, y++, label(items_[i].secondary), secondaryStyle, rect_.w);
  }
}

bool tkList::handleKey(const tkKey& key) {
  // This is -1 for an empty list, which setCurrent turns into 0. Movement keys count as used even
  // at either end, where nothing moves.
  const int last = static_cast<int>(items_.size()) - 1;
  switch (key.code) {
    case tkKeyCode::Up: setCurrent(current_ - 1); return true;
    case tkKeyCode::Down: setCurrent(current_ + 1); return true;
    case tkKeyCode::Home: setCurrent(0); return true;
    case tkKeyCode::End: setCurrent(last); return true;
    // Steps count items, not rows, and an item may take two rows, so a page is half the height: 5
    // items in a list 10 rows high. The minimum of 1 keeps the key working in a very low list.
    case tkKeyCode::PageUp: setCurrent(current_ - std::max(1, rect_.h / 2)); return true;
    case tkKeyCode::PageDown: setCurrent(current_ + std::max(1, rect_.h / 2)); return true;
    case tkKeyCode::Enter:
      if (!items_.empty() && onSelected) onSelected(current_);
      return true;
    default: return false;
  }
}

bool tkList::handleMouse(const tkMouse& mouse) {
  if (!rect_.contains(mouse.x, mouse.y)) return false;
  if (mouse.button == tkButton::WheelUp || mouse.button == tkButton::WheelDown) {
    // The wheel moves the current item and the view follows it; there is no separate scroll
    // position.
    setCurrent(current_ + (mouse.button == tkButton::WheelUp ? -1 : 1));
    return true;
  }
  if (mouse.button != tkButton::Left || mouse.action != tkMouseAction::Press) return true;
  focused_ = true;
  int y = rect_.y;
  // Walks down from the top item, adding up the rows of each, so a click on either line of a
  // two-row item finds it. A click under the last item only takes the focus.
  for (int i = top_; i < static_cast<int>(items_.size()); ++i) {
    const int rows = rowsOf(i);
    if (mouse.y < y + rows) {
      setCurrent(i);
      if (onSelected) onSelected(i);
      // Leaving at once matters, as the callback may have replaced the items this loop runs over.
      break;
    }
    y += rows;
  }
  return true;
}

tkForm::tkForm()
    : labelStyle{kTUIMuted, kTUIPanel, false},
      fieldStyle{kTUIText, kTUIDark, false},
      buttonStyle{kTUIText, kTUIBorder, false},
      activeButtonStyle{kTUIDark, kTUIAccent, false},
      focusedChoiceStyle{kTUIDark, kTUIAccent, false},
      choiceListStyle{kTUIText, kTUIPanel, false},
      choiceSelectedStyle{kTUIDark, kTUIAccent, false} {}

void tkForm::setBorder(std::string title, tkStyle border, tkStyle titleStyle) {
  border_ = true;
  title_ = std::move(title);
  borderStyle_ = border;
  titleStyle_ = titleStyle;
}

tkRect tkForm::inner() const {
  if (!border_) return rect_;
  return {rect_.x + 1, rect_.y + 1, std::max(0, rect_.w - 2), std::max(0, rect_.h - 2)};
}

int tkForm::addInput(std::string label, std::string text, bool masked, int width) {
  Field f;
  f.label = std::move(label);
  // The text is held as code points, so the cursor is an index of characters and editing never
  // splits a UTF-8 sequence. It starts behind the last one.
  f.text = tuiRunes(tuiClean(text));
  f.cursor = static_cast<int>(f.text.size());
  f.masked = masked;
  f.width = width;
  fields_.push_back(std::move(f));
  return static_cast<int>(fields_.size()) - 1;
}

int tkForm::addDropDown(std::string label, std::vector<std::string> options, int current) {
  Field f;
  f.label = std::move(label);
  f.options = std::move(options);
  // With no options the field is not a drop-down: the other methods tell the two kinds apart by
  // whether options is empty.
  f.option = f.options.empty() ? 0 : std::clamp(current, 0, static_cast<int>(f.options.size()) - 1);
  fields_.push_back(std::move(f));
  return static_cast<int>(fields_.size()) - 1;
}

int tkForm::addNote(std::string text, int width, int rows) {
  Field f;
  f.text = tuiRunes(tuiClean(text));
  f.width = width;
  f.note = true;
  f.rows = std::max(1, rows);
  fields_.push_back(std::move(f));
  // The focus starts at stop 0, which may be this note. The step moves it on if there is any field
  // or button to take it.
  if (!takesFocus(focus_)) step(1);
  return static_cast<int>(fields_.size()) - 1;
}

void tkForm::addButton(std::string label, std::function<void()> pressed) {
  buttons_.push_back({std::move(label), std::move(pressed), {}});
  // After notes alone the focus had nowhere to go; the first button gives it a stop.
  if (!takesFocus(focus_)) step(1);
}

// For a drop-down this is the label of the chosen option, for an input or a note its text. An
// index out of range gives an empty string.
std::string tkForm::text(int field) const {
  if (field < 0 || field >= static_cast<int>(fields_.size())) return "";
  const Field& f = fields_[field];
  return f.options.empty() ? tuiUTF8(f.text) : f.options[f.option];
}

void tkForm::setText(int field, std::string_view text) {
  if (field < 0 || field >= static_cast<int>(fields_.size()) || !fields_[field].options.empty()) return;
  fields_[field].text = tuiRunes(tuiClean(text));
  // The old cursor could lie past the end of a shorter text, so it goes to the new end.
  fields_[field].cursor = static_cast<int>(fields_[field].text.size());
}

int tkForm::option(int field) const {
  return field >= 0 && field < static_cast<int>(fields_.size()) ? fields_[field].option : 0;
}

// Stops are numbered through the fields first and then the buttons. The index wraps, so -1 among 5
// stops means stop 4, and a note passes the focus forward.
void tkForm::setFocusIndex(int index) {
  const int n = stops();
  focus_ = n == 0 ? 0 : ((index % n) + n) % n;
  if (!takesFocus(focus_)) step(1);
}

// Moves to the next stop that takes the focus, wrapping at both ends, and closes an open list. At
// most one round is made, so a form of notes alone does not loop for ever.
void tkForm::step(int direction) {
  const int n = stops();
  open_ = -1;
  for (int tries = 0; tries < n; ++tries) {
    focus_ = ((focus_ + direction) % n + n) % n;
    if (takesFocus(focus_)) return;
  }
}

// Measured in screen columns, not bytes. The inputs of all fields start one column after the
// widest label.
int tkForm::labelWidth() const {
  int w = 0;
  for (const Field& f : fields_) w = std::max(w, tuiTextWidth(f.label));
  return w;
}

// Notes may take several rows, so the row is a sum and not the index. The field count as argument
// gives the rows of all fields together, from which draw places the buttons.
int tkForm::fieldRow(int field) const {
  int row = 0;
  for (int i = 0; i < field && i < static_cast<int>(fields_.size()); ++i) row += fields_[i].rows;
  return row;
}

// The list opens on the row below its field, in line with the input column. Borders and a blank on
// each side add 4 to the widest option. With 10 inner rows and the field on row 3, 8 options want
// 10 rows but get 6, borders included.
tkRect tkForm::listRect(int field) const {
  const tkRect in = inner();
  const Field& f = fields_[field];
  int w = 0;
  for (const std::string& o : f.options) w = std::max(w, tuiTextWidth(o));
  const int lw = labelWidth() + 1;
  return {in.x + lw, in.y + fieldRow(field) + 1, std::min(w + 4, std::max(0, in.w - lw)),
          std::min(static_cast<int>(f.options.size()) + 2, std::max(0, in.h - fieldRow(field) - 1))};
}

void tkForm::draw(tkGrid& grid) {
  const tkStyle body{kTUIText, kTUIPanel, false};
  if (border_) {
    tkDrawBox(grid, rect_, title_, body, borderStyle_, titleStyle_);
  } else {
    grid.fill(rect_, body);
  }
  const tkRect in = inner();
  const int lw = labelWidth() + 1;
  // The cursor starts hidden and comes back only if a focused input is drawn below.
  grid.hideCursor();
  int y = in.y;
  // The row advances by the current field's height before i moves on. Both happen in the loop
  // header, so the continue for notes keeps the rows right.
  for (size_t i = 0; i < fields_.size() && y < in.y + in.h; y += fields_[i].rows, ++i) {
    const Field& f = fields_[i];
    if (f.note) {
      const std::string wrapped = tuiVisual(tuiUTF8(f.text), std::min(f.width, in.w), true);
      int line = 0;
      for (std::string_view l : split(wrapped, "\n")) {
        if (line >= f.rows || y + line >= in.y + in.h) break;
        grid.print(in.x, y + line++, l, body, in.w);
      }
      continue;
    }
    const int rest = std::max(0, in.w - lw);
    const int fieldW = f.width > 0 ? std::min(f.width, rest) : rest;
    const bool focusedHere = focused_ && focus_ == static_cast<int>(i);
    const tkStyle style = focusedHere && !f.options.empty() ? focusedChoiceStyle : fieldStyle;
    grid.print(in.x, y, f.label, labelStyle, lw - 1);
    grid.fill({in.x + lw, y, fieldW, 1}, style);
    std::string shown;
    if (!f.options.empty()) {
      shown = f.options[f.option] + " ▼";
    } else if (f.masked) {
      // One bullet for each character, so the cursor index is also its column.
      for (size_t k = 0; k < f.text.size(); ++k) shown += "•";
    } else {
      shown = tuiUTF8(f.text);
    }
    grid.print(in.x + lw, y, tuiLabel(shown, fieldW, true), style, fieldW);
    if (focusedHere && f.options.empty()) {
      // A character may take more or less than one column, so for plain text the part before the
      // cursor is measured.
      const int col = f.masked ? f.cursor : tuiTextWidth(tuiUTF8(f.text.substr(0, f.cursor)));
      // Past the end of a narrow field the cursor rests on its last column.
      grid.showCursor(in.x + lw + std::min(col, std::max(0, fieldW - 1)), y);
    }
  }
  int x = in.x;
  // One blank row separates the buttons from the fields.
  const int by = in.y + fieldRow(static_cast<int>(fields_.size())) + 1;
  for (size_t b = 0; b < buttons_.size(); ++b) {
    Button& btn = buttons_[b];
    const std::string label = " " + btn.label + " ";
    const int w = tuiTextWidth(label);
    const bool active = focused_ && focus_ == static_cast<int>(fields_.size() + b);
    // Mouse handling tests against this rectangle, so it has to be set on each draw, when the
    // labels and the form's area are known.
    btn.at = {x, by, w, 1};
    if (by < in.y + in.h)
      grid.print(x, by, label, active ? activeButtonStyle : buttonStyle, std::max(0, in.x + in.w - x));
    x += w + 2;
  }
  // The open list lies over what follows its field.
  if (open_ >= 0 && focused_) {
    const tkRect box = listRect(open_);
    if (box.w > 2 && box.h > 2) {
      const tkRect items =
          tkDrawBox(grid, box, "", choiceListStyle, {kTUIBorder, kTUIPanel, false}, choiceListStyle);
      const Field& f = fields_[open_];
      for (int o = 0; o < static_cast<int>(f.options.size()) && o < items.h; ++o) {
        const tkStyle style = o == openChoice_ ? choiceSelectedStyle : choiceListStyle;
        grid.fill({items.x, items.y + o, items.w, 1}, style);
        grid.print(items.x + 1, items.y + o, f.options[o], style, std::max(0, items.w - 1));
      }
    }
  }
}

// Runs only while a list is open. Lists open only for fields with options, so n is above 0 in the
// modulo. The choice stays in openChoice_ until Enter or Space stores it; Escape and Tab drop it.
bool tkForm::listKey(const tkKey& key) {
  Field& f = fields_[open_];
  const int n = static_cast<int>(f.options.size());
  switch (key.code) {
    // Adding n first keeps the left side from going negative: from entry 0 of 3, Up gives 2.
    case tkKeyCode::Up: openChoice_ = (openChoice_ + n - 1) % n; break;
    case tkKeyCode::Down: openChoice_ = (openChoice_ + 1) % n; break;
    case tkKeyCode::Enter:
      f.option = openChoice_;
      open_ = -1;
      break;
    case tkKeyCode::Escape:
    case tkKeyCode::Tab:
    case tkKeyCode::Backtab: open_ = -1; break;
    case tkKeyCode::Rune:
      if (key.rune != ' ' || key.ctrl || key.alt) return true;
      f.option = openChoice_;
      open_ = -1;
      break;
    default: break;
  }
  return true;  // an open list keeps every key
}

bool tkForm::handleKey(const tkKey& key) {
  // An open list comes first, or Up and Down would move the focus instead of the choice.
  if (open_ >= 0) return listKey(key);
  if (key.code == tkKeyCode::Tab || key.code == tkKeyCode::Down) return step(1), true;
  if (key.code == tkKeyCode::Backtab || key.code == tkKeyCode::Up) return step(-1), true;
  if (focus_ >= static_cast<int>(fields_.size())) {
    Button& b = buttons_[focus_ - fields_.size()];
    if (key.code == tkKeyCode::Enter || (key.code == tkKeyCode::Rune && key.rune == ' ' && !key.ctrl)) {
      if (b.pressed) b.pressed();
      return true;
    }
    if (key.code == tkKeyCode::Left || key.code == tkKeyCode::Right)
      return step(key.code == tkKeyCode::Left ? -1 : 1), true;
    // Unused keys are reported as such, so the caller can act on one such as Escape.
    return false;
  }
  Field& f = fields_[focus_];
  if (!f.options.empty()) {
    const int n = static_cast<int>(f.options.size());
    // Left and Right change the choice in place, without opening the list; Up and Down have
    // already been used for the focus.
    if (key.code == tkKeyCode::Left) return f.option = (f.option + n - 1) % n, true;
    if (key.code == tkKeyCode::Right) return f.option = (f.option + 1) % n, true;
    if (key.code == tkKeyCode::Enter || (key.code == tkKeyCode::Rune && key.rune == ' ' && !key.ctrl)) {
      open_ = focus_;
      openChoice_ = f.option;
      return true;
    }
    return false;
  }
  switch (key.code) {
    case tkKeyCode::Left: f.cursor = std::max(0, f.cursor - 1); return true;
    case tkKeyCode::Right: f.cursor = std::min(static_cast<int>(f.text.size()), f.cursor + 1); return true;
    case tkKeyCode::Home: f.cursor = 0; return true;
    case tkKeyCode::End: f.cursor = static_cast<int>(f.text.size()); return true;
    case tkKeyCode::Backspace:
    case tkKeyCode::Backspace2:
      // The decrement comes first, so the character before the cursor goes and the cursor ends up
      // in its place.
      if (f.cursor > 0) f.text.erase(static_cast<size_t>(--f.cursor), 1);
      return true;
    case tkKeyCode::Delete:
      if (f.cursor < static_cast<int>(f.text.size())) f.text.erase(static_cast<size_t>(f.cursor), 1);
      return true;
    case tkKeyCode::Enter: return step(1), true;
    case tkKeyCode::Rune:
      // Control codes and key combinations are not text, and go back to the caller as unused.
      if (key.ctrl || key.alt || key.rune < 0x20) return false;
      // Inserting x at cursor 1 of abc gives axbc with the cursor at 2, behind the new character.
      f.text.insert(f.text.begin() + f.cursor++, key.rune);
      return true;
    default: return false;
  }
}

bool tkForm::handleMouse(const tkMouse& mouse) {
  if (!rect_.contains(mouse.x, mouse.y)) return false;
  if (mouse.button != tkButton::Left || mouse.action != tkMouseAction::Press) return true;
  focused_ = true;
  // While a list is open, a click in the form belongs to it: on an entry it chooses, elsewhere it
  // just closes the list, without focusing what lies beneath.
  if (open_ >= 0) {
    const tkRect box = listRect(open_);
    // The top border takes one row. For a box at row 5, a click on row 7 is entry 1.
    const int o = mouse.y - box.y - 1;
    if (box.contains(mouse.x, mouse.y) && o >= 0 && o < static_cast<int>(fields_[open_].options.size()))
      fields_[open_].option = o;
    open_ = -1;
    return true;
  }
  const int row = mouse.y - inner().y;
  for (int i = 0; i < static_cast<int>(fields_.size()); ++i) {
    if (row < fieldRow(i) || row >= fieldRow(i) + fields_[i].rows) continue;
    // A click on a note is used up but leaves the focus where it was.
    if (fields_[i].note) return true;
    focus_ = i;
    if (!fields_[i].options.empty()) {
      open_ = i;
      openChoice_ = fields_[i].option;
    }
    return true;
  }
  for (size_t b = 0; b < buttons_.size(); ++b) {
    if (buttons_[b].at.contains(mouse.x, mouse.y)) {
      setFocusIndex(static_cast<int>(fields_.size() + b));
      if (buttons_[b].pressed) buttons_[b].pressed();
    }
  }
  return true;
}

tkButtonBar::tkButtonBar() : buttonStyle{kTUIText, kTUIBorder, false}, activeStyle{kTUIDark, kTUIAccent, false} {}

void tkButtonBar::addButton(std::string label, std::function<void()> pressed) {
  buttons_.push_back({std::move(label), std::move(pressed)});
}

// Needs at least one button, because of the division; the callers loop over existing ones.
// Neighbours share an edge, so no column is lost: 20 columns for 3 buttons have edges at 0, 6, 13
// and 20.
tkRect tkButtonBar::buttonRect(int i) const {
  const int n = static_cast<int>(buttons_.size());
  const int x0 = rect_.x + rect_.w * i / n, x1 = rect_.x + rect_.w * (i + 1) / n;
  return {x0, rect_.y, x1 - x0, rect_.h};
}

void tkButtonBar::draw(tkGrid& grid) {
  grid.fill(rect_, {kTUIText, kTUIPanel, false});
  for (int i = 0; i < static_cast<int>(buttons_.size()); ++i) {
    const tkRect r = buttonRect(i);
    const tkStyle style = focused_ && i == active_ ? activeStyle : buttonStyle;
    // One blank column between neighbours; the label centred in the rest.
    const tkRect face{r.x, r.y, std::max(0, r.w - 1), r.h};
    grid.fill(face, style);
    const std::string label = tuiLabel(buttons_[i].label, face.w, true);
    const int w = tuiTextWidth(label);
    grid.print(face.x + std::max(0, (face.w - w) / 2), face.y, label, style, face.w);
  }
}

bool tkButtonBar::handleKey(const tkKey& key) {
  const int n = static_cast<int>(buttons_.size());
  // An empty bar leaves early, before the modulo and the access by active_.
  if (n == 0) return false;
  switch (key.code) {
    case tkKeyCode::Left: active_ = (active_ + n - 1) % n; return true;
    case tkKeyCode::Right: active_ = (active_ + 1) % n; return true;
    case tkKeyCode::Enter:
      if (buttons_[active_].pressed) buttons_[active_].pressed();
      return true;
    case tkKeyCode::Rune:
      if (key.rune != ' ' || key.ctrl || key.alt) return false;
      if (buttons_[active_].pressed) buttons_[active_].pressed();
      return true;
    default: return false;
  }
}

bool tkButtonBar::handleMouse(const tkMouse& mouse) {
  if (!rect_.contains(mouse.x, mouse.y)) return false;
  if (mouse.button != tkButton::Left || mouse.action != tkMouseAction::Press) return true;
  for (int i = 0; i < static_cast<int>(buttons_.size()); ++i) {
    // The test uses the whole share of the bar, so the blank column after a button belongs to that
    // button.
    if (!buttonRect(i).contains(mouse.x, mouse.y)) continue;
    active_ = i;
    if (buttons_[i].pressed) buttons_[i].pressed();
  }
  return true;
}

// Tells each widget in the ring whether it has the focus, so the previous holder loses it in the
// same pass. Widgets are compared by identity.
void tkFocus::set(const std::shared_ptr<tkWidget>& widget) {
  for (size_t i = 0; i < ring_.size(); ++i) {
    ring_[i]->setFocus(ring_[i] == widget);
    if (ring_[i] == widget) at_ = static_cast<int>(i);
  }
}

// Steps either way with wrapping: in a ring of 3, -1 from the first widget reaches the last.
void tkFocus::next(int step) {
  if (ring_.empty()) return;
  const int n = static_cast<int>(ring_.size());
  set(ring_[((std::max(0, at_) + step) % n + n) % n]);
}

// Null until set has matched a widget of the ring.
std::shared_ptr<tkWidget> tkFocus::current() const { return at_ >= 0 ? ring_[at_] : nullptr; }

// Base64 keeps control bytes in the text from reaching the terminal raw, where a BEL would end the
// sequence early.
std::string tkClipboardWrite(std::string_view text) { return "\x1b]52;c;" + base64Encode(text) + "\x07"; }

}  // namespace kelto
