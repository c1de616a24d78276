#include "tui/transcript.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "tui/palette.hpp"

namespace kelto {

tuiTranscript::tuiTranscript() { TextView.setStyle({kTUIText, kTUIPanel, false}); }

bool tuiTranscript::setDocument(const std::vector<tuiTranscriptPart>& parts, int width, bool visual) {
  width = std::max(1, width);
  if (stored_ && width == width_ && visual == visual_ && parts == parts_) return false;
  std::u32string joined;
  std::vector<int> tagOf;  // part index of every character
  for (size_t p = 0; p < parts.size(); ++p) {
    const std::u32string runes = tuiRunes(parts[p].text);
    joined += runes;
    tagOf.insert(tagOf.end(), runes.size(), static_cast<int>(p));
  }
  if (!joined.starts_with(source_)) {
    anchor_ = end_ = 0;
    dragging_ = false;
  }
  source_ = std::move(joined);
  parts_ = parts;
  width_ = width;
  visual_ = visual;
  stored_ = true;
  lines_ = tuiLayout(std::u32string_view(source_), width_, visual_);

  std::string display;
  for (size_t i = 0; i < lines_.size(); ++i) {
    const tuiLine& line = lines_[i];
    if (i > 0) display += '\n';
    display.append(static_cast<size_t>(lineShift(line)), ' ');
    for (size_t g = 0; g < line.glyphs.size();) {
      const int part = tagOf[line.glyphs[g].start];
      std::string run;
      for (; g < line.glyphs.size() && tagOf[line.glyphs[g].start] == part; ++g) run += line.glyphs[g].text;
      display += parts_[part].tag;
      display += tuiEscape(run);
      display += "[-::-]";
    }
  }
  TextView.setText(display);
  return true;
}

void tuiTranscript::SetText(std::string_view text) {
  anchor_ = end_ = 0;
  dragging_ = false;
  setDocument({{tuiClean(text), ""}}, width_, visual_);
}

std::pair<int, int> tuiTranscript::textPoint(int x, int y) const {
  const tkRect in = TextView.inner();
  const int row = std::clamp(y - in.y, 0, std::max(0, in.h - 1)) + TextView.lineOffset();
  const int col = std::clamp(x - in.x, 0, std::max(0, in.w - 1)) + TextView.columnOffset();
  return {std::min(row, static_cast<int>(lines_.size()) - 1), col};
}

int tuiTranscript::position(int x, int y) const {
  const tkRect in = TextView.inner();
  if (lines_.empty() || in.w < 1 || in.h < 1) return 0;
  const auto [row, col] = textPoint(x, y);
  const tuiLine& line = lines_[row];
  int answer = line.start;
  int best = std::numeric_limits<int>::max();
  int l = lineShift(line);
  for (const tuiGlyph& g : line.glyphs) {
    const int r = l + g.width;
    const int dr = std::abs(col - r), dl = std::abs(col - l);
    if (dr < dl && dr < best) {
      answer = g.rtl ? g.start : g.end;
      best = dr;
    } else if (dl < best) {
      answer = g.rtl ? g.end : g.start;
      best = dl;
    }
    l = r;
  }
  return answer;
}

void tuiTranscript::extendSelection(int x, int y) {
  anchor_ = dragAnchor_;
  end_ = position(x, y);
  if (lines_.empty()) return;
  const auto [row, col] = textPoint(x, y);
  if (row != dragRow_ || col == dragCol_) return;
  // Within the drag's own line the selection is what the drag covers on screen.
  const int lo = std::min(col, dragCol_), hi = std::max(col, dragCol_);
  const tuiLine& line = lines_[row];
  int l = lineShift(line);
  int first = std::numeric_limits<int>::max(), last = -1;
  for (const tuiGlyph& g : line.glyphs) {
    const int r = l + g.width;
    if (l < hi && r > lo) first = std::min(first, g.start), last = std::max(last, g.end);
    l = r;
  }
  if (last >= 0) anchor_ = first, end_ = last;
}

bool tuiTranscript::handleMouse(const tkMouse& mouse) {
  const tkRect in = TextView.inner();
  if (dragging_) {
    if (mouse.action == tkMouseAction::Drag || mouse.action == tkMouseAction::Move ||
        mouse.action == tkMouseAction::Release) {
      if (mouse.y < in.y) {
        TextView.follow(false);
        TextView.scrollBy(-1);
      } else if (mouse.y >= in.y + in.h) {
        TextView.follow(false);
        TextView.scrollBy(1);
      }
      extendSelection(mouse.x, mouse.y);
      if (mouse.action == tkMouseAction::Release) dragging_ = false;
    }
    return true;
  }
  if (mouse.action == tkMouseAction::Press && mouse.button == tkButton::Left && in.contains(mouse.x, mouse.y)) {
    setFocus(true);
    anchor_ = end_ = dragAnchor_ = position(mouse.x, mouse.y);
    dragging_ = true;
    dragRow_ = mouse.y + TextView.lineOffset() - in.y;
    dragCol_ = mouse.x + TextView.columnOffset() - in.x;
    TextView.follow(false);
    if (onSelect) onSelect();
    return true;
  }
  return TextView.handleMouse(mouse);
}

void tuiTranscript::draw(tkGrid& grid) {
  TextView.draw(grid);
  if (anchor_ == end_) return;
  const int lo = std::min(anchor_, end_), hi = std::max(anchor_, end_);
  const tkRect in = TextView.inner();
  for (int r = 0; r < in.h && TextView.lineOffset() + r < static_cast<int>(lines_.size()); ++r) {
    const tuiLine& line = lines_[TextView.lineOffset() + r];
    int x = lineShift(line) - TextView.columnOffset();
    for (const tuiGlyph& g : line.glyphs) {
      if (g.start >= lo && g.end <= hi && x >= 0 && x + g.width <= in.w) {
        for (int c = 0; c < g.width; ++c) {
          if (const tkCell* cell = grid.cell(in.x + x + c, in.y + r))
            grid.restyle(in.x + x + c, in.y + r, {kTUIDark, kTUIAccent, cell->style.bold});
        }
      }
      x += g.width;
    }
  }
}

std::string tuiTranscript::selection() const {
  const int size = static_cast<int>(source_.size());
  const int lo = std::clamp(std::min(anchor_, end_), 0, size),
            hi = std::clamp(std::max(anchor_, end_), lo, size);
  return tuiUTF8(std::u32string_view(source_).substr(lo, hi - lo));
}

std::unique_ptr<tuiTranscript> newTUITranscript() { return std::make_unique<tuiTranscript>(); }

}  // namespace kelto
