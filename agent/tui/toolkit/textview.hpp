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

using tkStyledLine = std::vector<tkStyledCluster>;

// Parses tagged text into display lines (split at LF only: this view never wraps).
[[nodiscard]] std::vector<tkStyledLine> tkParseTagged(std::string_view text, tkStyle base);
// The style in force after the tags of `tags`, from `base`; text that is not a tag is skipped.
[[nodiscard]] tkStyle tkTaggedStyle(std::string_view tags, tkStyle base);

// Lines a text view draws without holding them: a caller that lays its text out itself draws
// only the rows in view, from its own layout.
class tkLineSource {
 public:
  virtual ~tkLineSource() = default;
  [[nodiscard]] virtual int lineCount() const = 0;
  // Draws line `line` into the row at (x, y), `width` columns, its first `skip` columns scrolled off.
  virtual void drawLine(tkGrid& grid, int line, int x, int y, int width, int skip) const = 0;
};

class tkTextView : public tkWidget {
 public:
  void setText(std::string_view tagged);
  // The source's lines in place of any text; null goes back to the text.
  void setSource(const tkLineSource* source);
  [[nodiscard]] tkStyle style() const { return style_; }
  void setStyle(tkStyle style) { style_ = style; }
  void setBorder(bool border, std::string title = {}) { border_ = border, title_ = std::move(title); }
  [[nodiscard]] tkRect inner() const;

  [[nodiscard]] int lineCount() const {
    return source_ != nullptr ? source_->lineCount() : static_cast<int>(lines_.size());
  }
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
  std::vector<tkStyledLine> lines_;
  const tkLineSource* source_ = nullptr;
  tkStyle style_;
  bool border_ = false;
  std::string title_;
  int row_ = 0, col_ = 0;
  bool follow_ = false;
};

}  // namespace kelto
