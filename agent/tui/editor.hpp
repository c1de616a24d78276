// The message editor: a multi-line input box that edits in logical order and moves and draws its
// cursor in visual order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/layout.hpp"
#include "tui/toolkit/events.hpp"
#include "tui/toolkit/grid.hpp"
#include "tui/toolkit/widgets.hpp"

namespace kelto {

inline constexpr int kTUIMessageLimit = 32000;
inline constexpr size_t kTUIUndoDepth = 30;

struct tuiCaret {
  int index = 0;  // character offset
  int x = 0;      // column inside the editor
  int y = 0;      // display line
};

class tuiEditor : public tkWidget {
 public:
  explicit tuiEditor(bool visual) : visual_(visual) {}

  std::function<void()> changed;     // after every change of the text
  std::function<void()> inputLimit;  // an edit was refused for length

  void setText(std::string_view text);
  void clearUndo() { undo_.clear(); }
  [[nodiscard]] std::string text() const { return tuiUTF8(text_); }
  [[nodiscard]] int cursor() const { return cursor_; }
  // Characters (code points) of the text.
  [[nodiscard]] int length() const { return static_cast<int>(text_.size()); }
  [[nodiscard]] bool visual() const { return visual_; }
  void setVisual(bool visual) { visual_ = visual; }

  // Replaces characters [start, end) by the cleaned text; false when refused for length.
  bool replace(int start, int end, std::string_view text);
  // Layout at the inner width (one column kept free for the cursor) and the carets sorted by
  // line, then column.
  [[nodiscard]] std::pair<std::vector<tuiLine>, std::vector<tuiCaret>> carets(int width) const;
  [[nodiscard]] std::vector<int> boundaries() const { return tuiClusterBounds(text_); }

  // Inside the border of the box set by setRect.
  [[nodiscard]] tkRect inner() const { return {rect_.x + 1, rect_.y + 1, rect_.w - 2, rect_.h - 2}; }

  bool handleKey(const tkKey& key) override;
  void paste(std::string_view text) { replace(cursor_, cursor_, text); }
  bool handleMouse(const tkMouse& mouse) override;
  void draw(tkGrid& grid) override;

 private:
  // Index in `carets` of the cursor's place: the last caret holding `cursor_`.
  [[nodiscard]] int cursorCaret(const std::vector<tuiCaret>& carets) const;
  void moveVertically(int direction);

  std::u32string text_;
  int cursor_ = 0;
  int top_ = 0;
  bool visual_ = true;
  std::vector<std::pair<std::u32string, int>> undo_;  // {text, cursor}, newest last
};

[[nodiscard]] std::unique_ptr<tuiEditor> newTUIEditor(bool visual);

}  // namespace kelto
