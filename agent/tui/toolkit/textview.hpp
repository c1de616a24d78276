// A scrollable text view with inline style tags: "[#rrggbb]", "[#rrggbb::b]", "[fg:bg:attrs]",
// "[-]" and "[-::-]" to reset; "[]" right before a "]" prints nothing, so escaped runs print literally.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/toolkit/events.hpp"
#include "tui/toolkit/grid.hpp"
#include "tui/toolkit/widgets.hpp"

namespace kelto {

struct tkStyledCluster {
  std::string text;
  int width = 1;
  tkStyle style;
};

// Parses tagged text into display lines (split at LF only: this view never wraps).
[[nodiscard]] std::vector<std::vector<tkStyledCluster>> tkParseTagged(std::string_view text, tkStyle base);

class tkTextView : public tkWidget {
 public:
  void setText(std::string_view tagged);
  void setStyle(tkStyle style) { style_ = style; }
  void setBorder(bool border, std::string title = {}) { border_ = border, title_ = std::move(title); }
  [[nodiscard]] tkRect inner() const;

  [[nodiscard]] int lineCount() const { return static_cast<int>(lines_.size()); }
  [[nodiscard]] int lineOffset() const { return row_; }
  [[nodiscard]] int columnOffset() const { return col_; }
  void setScroll(int row, int col);
  [[nodiscard]] bool following() const { return follow_; }
  void follow(bool on) { follow_ = on; }
  // One line up or down, never above the first or past the last full page.
  void scrollBy(int lines);

  // Up, Down, PgUp, PgDn, Home and End scroll.
  bool handleKey(const tkKey& key) override;
  bool handleMouse(const tkMouse& mouse) override;
  void draw(tkGrid& grid) override;

 private:
  std::vector<std::vector<tkStyledCluster>> lines_;
  tkStyle style_;
  bool border_ = false;
  std::string title_;
  int row_ = 0, col_ = 0;
  bool follow_ = false;
};

}  // namespace kelto
