/*
 * Keeps a frame of styled cells in memory and turns the difference between two frames into
 * terminal bytes. print() and tkDrawBox() lay text out and write it through put(), which strips
 * controls and keeps wide clusters whole; fill() sets blanks directly. tkRender() then compares
 * the old frame with the new one row by row and emits cursor moves, styles and text. A cell with
 * empty text is the tail of a wide cluster to its left, and put() and tkRender() both rely on
 * that.
 */
#include "tui/toolkit/grid.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "tui/layout.hpp"

namespace kelto {
namespace {

// Drops every control from a cell's text; ESC among them, so no sequence can start inside a cell.
std::string cellText(std::string_view cluster) {
  std::string out;
  for (size_t pos = 0; pos < cluster.size();) {
    const DecodedRune r = decodeRune(cluster, pos);
    pos += r.size;
    if (r.rune < 0x20 || (r.rune >= 0x7F && r.rune <= 0x9F)) continue;
    appendRune(out, r.rune);
  }
  return out;
}

// Starts from a reset (0), so bold or a colour left over from the previous style needs no code of
// its own to end, and an unset colour falls back to the terminal's default. Bold with foreground
// 0xFF8000 gives ESC[0;1;38;2;255;128;0m.
void appendSGR(std::string& out, const tkStyle& s) {
  out += "\x1b[0";
  if (s.bold) out += ";1";
  if (s.fg.set)
    out += fmt::format(";38;2;{};{};{}", (s.fg.rgb >> 16) & 0xFF, (s.fg.rgb >> 8) & 0xFF, s.fg.rgb & 0xFF);
  if (s.bg.set)
    out += fmt::format(";48;2;{};{};{}", (s.bg.rgb >> 16) & 0xFF, (s.bg.rgb >> 8) & 0xFF, s.bg.rgb & 0xFF);
  out += 'm';
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

tkColor tkHex(std::string_view hex) {
  if (hex.size() != 7 || hex[0] != '#') return {};
  uint32_t rgb = 0;
  for (size_t i = 1; i < 7; ++i) {
    const int d = hexDigit(hex[i]);
    if (d < 0) return {};
    // Each digit shifts the earlier ones up by four bits: "#1a2b3c" ends as 0x1a2b3c.
    rgb = rgb << 4 | static_cast<uint32_t>(d);
  }
  return {rgb, true};
}

// Negative sizes become 0. cells_ is sized from width_ and height_, so it has to stay declared
// after them in the class.
tkGrid::tkGrid(int width, int height)
    : width_(std::max(0, width)), height_(std::max(0, height)), cells_(static_cast<size_t>(width_) * height_) {}

// Null outside the grid; fill() and restyle() clip by testing for it.
const tkCell* tkGrid::cell(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return nullptr;
  return &cells_[static_cast<size_t>(y) * width_ + x];
}

tkCell* tkGrid::cell(int x, int y) { return const_cast<tkCell*>(std::as_const(*this).cell(x, y)); }

int tkGrid::put(int x, int y, std::string_view cluster, tkStyle style, int width) {
  width = std::max(1, width);
  // A cluster goes in whole or not at all: width 2 at the last column returns 0 and leaves the
  // grid untouched.
  if (y < 0 || y >= height_ || x < 0 || x + width > width_) return 0;
  std::string text = cellText(cluster);
  if (text.empty()) return 0;
  // A wide cluster cut in half by this write leaves a blank, never half a glyph.
  if (tkCell* c = cell(x, y); c->text.empty() && x > 0) cell(x - 1, y)->text.assign(1, ' ');
  // Writing one column over the head of a wide cluster at x = 4 leaves its empty tail at 5, which
  // becomes a blank here. Both repairs read the old cells, so they must come before the new text
  // is stored.
  for (int i = x + width; i < width_ && cell(i, y)->text.empty(); ++i) cell(i, y)->text.assign(1, ' ');
  tkCell* head = cell(x, y);
  head->text = std::move(text);
  head->style = style;
  // The tail cells carry the style too, so a change of style shows up in the frame comparison for
  // them as well.
  for (int i = 1; i < width; ++i) *cell(x + i, y) = tkCell{"", style};
  return width;
}

int tkGrid::print(int x, int y, std::string_view text, tkStyle style, int maxWidth) {
  const std::u32string runes = tuiRunes(text);
  const std::vector<int> bounds = tuiClusterBounds(runes);
  int used = 0;
  for (size_t b = 0; b + 1 < bounds.size(); ++b) {
    const std::u32string_view cl = std::u32string_view(runes).substr(bounds[b], bounds[b + 1] - bounds[b]);
    const int w = tuiClusterWidth(cl);
    if (used + w > maxWidth) break;
    // Advances by what put() really used, so a cluster of nothing but controls takes no column.
    used += put(x + used, y, tuiUTF8(cl), style, w);
  }
  return used;
}

void tkGrid::fill(tkRect r, tkStyle style) {
  for (int y = r.y; y < r.y + r.h; ++y)
    for (int x = r.x; x < r.x + r.w; ++x)
      if (tkCell* c = cell(x, y)) *c = tkCell{" ", style};
}

void tkGrid::restyle(int x, int y, tkStyle style) {
  if (tkCell* c = cell(x, y)) c->style = style;
}

std::string tkGrid::row(int y) const {
  std::string out;
  for (int x = 0; x < width_; ++x) out += cell(x, y)->text;
  return out;
}

tkRect tkDrawBox(tkGrid& grid, tkRect r, std::string_view title, tkStyle body, tkStyle border, tkStyle titleStyle) {
  grid.fill(r, body);
  // Too small for a border: the area is still filled, and the empty inner rect gives the caller
  // nothing to draw in.
  if (r.w < 2 || r.h < 2) return {r.x, r.y, 0, 0};
  border.bg = body.bg;
  for (int x = r.x + 1; x < r.x + r.w - 1; ++x) {
    grid.put(x, r.y, "─", border);
    grid.put(x, r.y + r.h - 1, "─", border);
  }
  for (int y = r.y + 1; y < r.y + r.h - 1; ++y) {
    grid.put(r.x, y, "│", border);
    grid.put(r.x + r.w - 1, y, "│", border);
  }
  // Corners come after the edges, which skip them; a 2 by 2 box is corners only.
  grid.put(r.x, r.y, "┌", border);
  grid.put(r.x + r.w - 1, r.y, "┐", border);
  grid.put(r.x, r.y + r.h - 1, "└", border);
  grid.put(r.x + r.w - 1, r.y + r.h - 1, "┘", border);
  if (!title.empty() && r.w > 4) {
    titleStyle.bg = body.bg;
    // The blanks around a title are part of it ("┌ Title ─"); the label between them is fitted.
    const size_t lead = std::min(title.find_first_not_of(' '), title.size());
    // For " Title " lead is 1 and trail is 7 - 6 = 1, so the label gets two columns less. For a
    // title of three blanks lead is 3, the failed search plus one wraps to 0, and max() keeps
    // trail at 0 instead of counting the same blanks twice.
    const size_t trail = title.size() - std::max(lead, title.find_last_not_of(' ') + 1);
    const int pad = static_cast<int>(std::min<size_t>(lead + trail, 2));
    const std::string label = tuiLabel(title, r.w - 2 - pad, true);
    std::string shown = (lead > 0 ? " " : "") + label + (trail > 0 && !label.empty() ? " " : "");
    grid.print(r.x + 1, r.y, shown, titleStyle, r.w - 2);
  }
  return {r.x + 1, r.y + 1, r.w - 2, r.h - 2};
}

std::string tkRender(const tkGrid& prev, const tkGrid& next) {
  const bool full = prev.width() != next.width() || prev.height() != next.height();
  std::string out;
  if (full) out += "\x1b[0m\x1b[2J";
  bool styled = false;
  tkStyle current;
  for (int y = 0; y < next.height(); ++y) {
    bool same = !full;
    for (int x = 0; same && x < next.width(); ++x) same = *prev.cell(x, y) == *next.cell(x, y);
    if (same) continue;
    out += fmt::format("\x1b[{};1H", y + 1);
    for (int x = 0; x < next.width(); ++x) {
      const tkCell& c = *next.cell(x, y);
      // The terminal has already moved past both columns when it printed the wide cluster, so a
      // tail sends nothing.
      if (c.text.empty()) continue;
      if (!styled || c.style != current) {
        appendSGR(out, c.style);
        current = c.style;
        styled = true;
      }
      out += c.text;
    }
  }
  if (styled) out += "\x1b[0m";
  // Writing rows moves the cursor, so a visible one is placed again in each frame. A hidden one is
  // sent only when the last frame showed it or the screen was cleared.
  if (next.cursorX() >= 0 && next.cursorY() >= 0)
    out += fmt::format("\x1b[{};{}H\x1b[?25h", next.cursorY() + 1, next.cursorX() + 1);
  else if (prev.cursorX() >= 0 || full)
    out += "\x1b[?25l";
  return out;
}

}  // namespace kelto
