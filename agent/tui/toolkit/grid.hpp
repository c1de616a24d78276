// The screen toolkit's cell grid: one grapheme cluster per cell, continuation cells behind wide
// clusters, 24-bit colours and bold, and the renderer that diffs two frames into terminal bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelto {

struct tkColor {
  uint32_t rgb = 0;
  bool set = false;  // unset: the terminal's default
  bool operator==(const tkColor&) const = default;
};
// "#rrggbb"; anything else gives an unset colour.
[[nodiscard]] tkColor tkHex(std::string_view hex);

struct tkStyle {
  tkColor fg;
  tkColor bg;
  bool bold = false;
  bool operator==(const tkStyle&) const = default;
};

struct tkCell {
  std::string text = " ";  // one cluster; empty in a continuation cell
  tkStyle style;
  bool operator==(const tkCell&) const = default;
};

struct tkRect {
  int x = 0, y = 0, w = 0, h = 0;
  [[nodiscard]] bool contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};

class tkGrid {
 public:
  tkGrid() = default;
  tkGrid(int width, int height);

  [[nodiscard]] int width() const { return width_; }
  [[nodiscard]] int height() const { return height_; }
  [[nodiscard]] const tkCell* cell(int x, int y) const;
  [[nodiscard]] tkCell* cell(int x, int y);

  // The one cell writer: C0, DEL, C1 and ESC never reach a cell, whatever the caller passed.
  // Puts one cluster of `width` columns at (x, y) and returns the columns used: 0 when it would
  // not fit or held nothing but controls.
  int put(int x, int y, std::string_view cluster, tkStyle style, int width = 1);
  // Writes the clusters of a one-line text from x, clipped at x + maxWidth; returns columns used.
  int print(int x, int y, std::string_view text, tkStyle style, int maxWidth);
  void fill(tkRect r, tkStyle style);
  // Restyles a cell keeping its text.
  void restyle(int x, int y, tkStyle style);

  void showCursor(int x, int y) { cursorX_ = x, cursorY_ = y; }
  void hideCursor() { cursorX_ = cursorY_ = -1; }
  [[nodiscard]] int cursorX() const { return cursorX_; }
  [[nodiscard]] int cursorY() const { return cursorY_; }

  // Row y as plain text (continuation cells skipped).
  [[nodiscard]] std::string row(int y) const;

 private:
  int width_ = 0, height_ = 0;
  int cursorX_ = -1, cursorY_ = -1;
  std::vector<tkCell> cells_;
};

// Border and title of a box; the inner area is returned.
tkRect tkDrawBox(tkGrid& grid, tkRect r, std::string_view title, tkStyle body, tkStyle border, tkStyle titleStyle);

// The bytes that turn the terminal from `prev` into `next`: each changed line written whole,
// colours as 38;2 / 48;2. A `prev` of another size redraws everything.
[[nodiscard]] std::string tkRender(const tkGrid& prev, const tkGrid& next);

}  // namespace kelto
