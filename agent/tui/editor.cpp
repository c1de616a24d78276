#include "tui/editor.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "tui/palette.hpp"

namespace kelto {

void tuiEditor::setText(std::string_view text) {
  text_ = tuiRunes(tuiClean(text));
  cursor_ = static_cast<int>(text_.size());
  top_ = 0;
}

bool tuiEditor::replace(int start, int end, std::string_view text) {
  const int size = static_cast<int>(text_.size());
  start = std::clamp(start, 0, size);
  end = std::clamp(end, start, size);
  const std::u32string add = tuiRunes(tuiClean(text));
  if (static_cast<long>(size) - (end - start) + static_cast<long>(add.size()) > kTUIMessageLimit) {
    if (inputLimit) inputLimit();
    return false;
  }
  undo_.emplace_back(text_, cursor_);
  if (undo_.size() > kTUIUndoDepth) undo_.erase(undo_.begin());
  text_.replace(static_cast<size_t>(start), static_cast<size_t>(end - start), add);
  cursor_ = start + static_cast<int>(add.size());
  if (changed) changed();
  return true;
}

std::pair<std::vector<tuiLine>, std::vector<tuiCaret>> tuiEditor::carets(int width) const {
  std::vector<tuiLine> lines = tuiLayout(std::u32string_view(text_), std::max(1, width - 1), visual_);
  std::vector<tuiCaret> out;
  for (size_t y = 0; y < lines.size(); ++y) {
    const tuiLine& line = lines[y];
    const int row = static_cast<int>(y);
    int x = 0;
    if (line.rtl && width - line.width - 1 > 0) x = width - line.width - 1;
    if (line.glyphs.empty()) {
      out.push_back({line.start, x, row});
      continue;
    }
    for (const tuiGlyph& g : line.glyphs) {
      out.push_back({g.rtl ? g.end : g.start, x, row});
      out.push_back({g.rtl ? g.start : g.end, x + g.width, row});
      x += g.width;
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const tuiCaret& a, const tuiCaret& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
  return {std::move(lines), std::move(out)};
}

int tuiEditor::cursorCaret(const std::vector<tuiCaret>& carets) const {
  for (int i = static_cast<int>(carets.size()) - 1; i >= 0; --i)
    if (carets[i].index == cursor_) return i;
  return 0;
}

void tuiEditor::moveVertically(int direction) {
  const auto [lines, cs] = carets(inner().w);
  const tuiCaret at = cs[cursorCaret(cs)];
  const int row = at.y + direction;
  if (row < 0 || row >= static_cast<int>(lines.size())) return;
  int best = std::numeric_limits<int>::max();
  for (const tuiCaret& c : cs) {
    if (c.y != row) continue;
    if (const int d = std::abs(c.x - at.x); d < best) best = d, cursor_ = c.index;
  }
}

bool tuiEditor::handleKey(const tkKey& key) {
  if (!focused_) return false;
  switch (key.code) {
    case tkKeyCode::Rune:
      if (key.ctrl && !key.alt && (key.rune == 'z' || key.rune == 'Z')) {
        if (undo_.empty()) return true;
        std::tie(text_, cursor_) = std::move(undo_.back());
        undo_.pop_back();
        if (changed) changed();
        return true;
      }
      if (key.ctrl || key.alt) return false;
      {
        std::u32string one(1, key.rune);
        replace(cursor_, cursor_, tuiUTF8(one));
      }
      return true;
    case tkKeyCode::Enter:
      replace(cursor_, cursor_, "\n");
      return true;
    case tkKeyCode::Backspace:
    case tkKeyCode::Backspace2: {
      if (cursor_ == 0) return true;
      const std::vector<int> b = boundaries();
      const auto it = std::lower_bound(b.begin(), b.end(), cursor_);
      replace(*std::prev(it), cursor_, "");
      return true;
    }
    case tkKeyCode::Delete: {
      const std::vector<int> b = boundaries();
      const auto it = std::upper_bound(b.begin(), b.end(), cursor_);
      if (it != b.end()) replace(cursor_, *it, "");
      return true;
    }
    case tkKeyCode::Left:
    case tkKeyCode::Right: {
      const auto [lines, cs] = carets(inner().w);
      const int step = key.code == tkKeyCode::Left ? -1 : 1;
      for (int i = cursorCaret(cs) + step; i >= 0 && i < static_cast<int>(cs.size()); i += step) {
        if (cs[i].index != cursor_) {
          cursor_ = cs[i].index;
          break;
        }
      }
      return true;
    }
    case tkKeyCode::Up:
      moveVertically(-1);
      return true;
    case tkKeyCode::Down:
      moveVertically(1);
      return true;
    case tkKeyCode::Home:
    case tkKeyCode::End: {
      if (key.ctrl) {
        cursor_ = key.code == tkKeyCode::Home ? 0 : static_cast<int>(text_.size());
        return true;
      }
      const auto [lines, cs] = carets(inner().w);
      const int row = cs[cursorCaret(cs)].y;
      const tuiCaret* pick = nullptr;
      for (const tuiCaret& c : cs) {
        if (c.y != row) continue;
        if (key.code == tkKeyCode::End || pick == nullptr) pick = &c;
      }
      if (pick) cursor_ = pick->index;
      return true;
    }
    default:
      return false;
  }
}

bool tuiEditor::handleMouse(const tkMouse& mouse) {
  if (mouse.button != tkButton::Left || mouse.action != tkMouseAction::Press) return false;
  if (!rect_.contains(mouse.x, mouse.y)) return false;
  focused_ = true;
  const tkRect in = inner();
  const auto [lines, cs] = carets(in.w);
  const int px = mouse.x - in.x, py = mouse.y - in.y + top_;
  long best = std::numeric_limits<long>::max();
  for (const tuiCaret& c : cs) {
    const long d = std::abs(c.x - px) + static_cast<long>(std::abs(c.y - py)) * std::max(1, in.w);
    if (d < best) best = d, cursor_ = c.index;
  }
  return true;
}

void tuiEditor::draw(tkGrid& grid) {
  const tkStyle body{kTUIText, kTUIPanel, false};
  const tkRect in = tkDrawBox(grid, rect_, " Message · F8 / Ctrl+S send · Enter newline ", body,
                              {kTUIBorder, kTUIPanel, false}, {kTUIMuted, kTUIPanel, false});
  const int w = in.w, h = in.h;
  if (w < 2 || h < 1) return;
  const auto [lines, cs] = carets(w);
  const tuiCaret at = cs[cursorCaret(cs)];
  if (at.y < top_) top_ = at.y;
  if (at.y > top_ + h - 1) top_ = at.y - h + 1;
  if (text_.empty()) {
    grid.print(in.x, in.y, "What would you like to work on?", {kTUIMuted, kTUIPanel, false}, w);
  } else {
    for (int row = 0; row < h && top_ + row < static_cast<int>(lines.size()); ++row) {
      const tuiLine& line = lines[top_ + row];
      int x = line.rtl ? std::max(0, w - line.width - 1) : 0;
      for (const tuiGlyph& g : line.glyphs) {
        if (x + g.width > w) break;
        grid.put(in.x + x, in.y + row, g.text, body, g.width);
        x += g.width;
      }
    }
  }
  if (focused_) grid.showCursor(in.x + std::min(at.x, w - 1), in.y + at.y - top_);
}

std::unique_ptr<tuiEditor> newTUIEditor(bool visual) { return std::make_unique<tuiEditor>(visual); }

}  // namespace kelto
