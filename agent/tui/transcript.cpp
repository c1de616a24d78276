/*
 * Keeps a styled conversation as one string of characters with its laid-out lines, and adds mouse
 * selection to a scrolling text view. setDocument joins the parts, records where each begins and
 * lays out only what changed; the view is then given this object as its source. Selection ends and
 * glyph bounds are all character offsets into source_, so styles, highlighting and copied text
 * agree whatever the wrapping. Screen positions become offsets by way of the view's scroll offsets
 * and the glyph widths.
 */
#include "tui/transcript.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "tui/palette.hpp"

namespace kelto {

tuiTranscript::tuiTranscript() {
  TextView.setStyle({kTUIText, kTUIPanel, false});
  TextView.setSource(this);
}

// Returns false when nothing changed, and then leaves layout and selection untouched.
bool tuiTranscript::setDocument(std::vector<tuiTranscriptPart> parts, int width, bool visual) {
  width = std::max(1, width);
  if (stored_ && width == width_ && visual == visual_ && parts == parts_) return false;
  size_t bytes = 0;
  // UTF-8 text has no more characters than bytes, so this reserve is enough for the joined string.
  for (const tuiTranscriptPart& p : parts) bytes += p.text.size();
  std::u32string joined;
  joined.reserve(bytes);
  partStarts_.clear();
  styles_.clear();
  const tkStyle base = TextView.style();
  for (const tuiTranscriptPart& p : parts) {
    partStarts_.push_back(static_cast<int>(joined.size()));
    joined += tuiRunes(p.text);
    styles_.push_back(p.tag.empty() ? base : tkTaggedStyle(p.tag, base));
  }
  // If the new text merely continues the old one, the selected offsets still mean the same
  // characters and the selection survives. Otherwise it is dropped, along with a drag under way.
  if (!joined.starts_with(source_)) {
    anchor_ = end_ = 0;
    dragging_ = false;
  }
  // Paragraphs are laid out each on its own: those that end before the first changed character
  // keep their lines, and only the rest is laid out again (a streamed answer grows at the end).
  int from = 0;
  // A new width or order changes every line, so lines are reused only when both stay as they were.
  if (stored_ && width == width_ && visual == visual_) {
    const auto diff = std::mismatch(source_.begin(), source_.end(), joined.begin(), joined.end());
    const size_t same = static_cast<size_t>(diff.first - source_.begin());
    // From ab, line feed, cd to the same with an e added, 5 characters match, the last line feed
    // among them is at 2, and layout starts again at 3.
    const size_t lf = std::u32string_view(joined).substr(0, same).rfind(U'\n');
    if (lf != std::u32string_view::npos) from = static_cast<int>(lf) + 1;
  }
  source_ = std::move(joined);
  parts_ = std::move(parts);
  width_ = width;
  visual_ = visual;
  stored_ = true;
  if (from == 0) {
    lines_ = tuiLayout(std::u32string_view(source_), width_, visual_);
  } else {
    // The kept lines need no new styles, as drawLine looks them up by offset.
    std::erase_if(lines_, [from](const tuiLine& l) { return l.start >= from; });
    std::vector<tuiLine> tail =
        tuiLayout(std::u32string_view(source_).substr(static_cast<size_t>(from)), width_, visual_);
    // The tail was laid out as a text of its own, so its offsets count from 0 and are moved to
    // their place in source_.
    for (tuiLine& l : tail) {
      l.start += from;
      l.end += from;
      for (tuiGlyph& g : l.glyphs) g.start += from, g.end += from;
    }
    lines_.insert(lines_.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
  }
  // Comes last, once text, styles and lines fit together again.
  TextView.setSource(this);
  return true;
}

// Finds the last part that starts at or before the offset. With starts 0, 5 and 9, offset 5
// belongs to part 1. Of several parts with the same start the last one wins, which passes over
// empty parts. At least one part must exist.
const tkStyle& tuiTranscript::styleAt(int offset) const {
  const auto after = std::upper_bound(partStarts_.begin(), partStarts_.end(), offset);
  return styles_[static_cast<size_t>(std::max<std::ptrdiff_t>(0, after - partStarts_.begin() - 1))];
}

void tuiTranscript::drawLine(tkGrid& grid, int line, int x0, int y, int width, int skip) const {
  const tuiLine& l = lines_[static_cast<size_t>(line)];
  int x = lineShift(l) - skip;
  for (const tuiGlyph& g : l.glyphs) {
    if (x >= width) break;
    // A glyph cut by either edge is left out whole, since half of a wide one cannot be drawn.
    if (x >= 0 && x + g.width <= width) grid.put(x0 + x, y, g.text, styleAt(g.start), g.width);
    x += g.width;
  }
}

void tuiTranscript::SetText(std::string_view text) {
  // Cleared here because setDocument would keep the selection if the new text began with the old.
  anchor_ = end_ = 0;
  dragging_ = false;
  setDocument({{tuiClean(text), ""}}, width_, visual_);
}

// Turns a screen point into a line index and a column of the scrolled text. Points outside are
// pulled to the nearest edge of the view. With no lines the row is -1, so callers check for that
// before using it.
std::pair<int, int> tuiTranscript::textPoint(int x, int y) const {
  const tkRect in = TextView.inner();
  const int row = std::clamp(y - in.y, 0, std::max(0, in.h - 1)) + TextView.lineOffset();
  const int col = std::clamp(x - in.x, 0, std::max(0, in.w - 1)) + TextView.columnOffset();
  return {std::min(row, static_cast<int>(lines_.size()) - 1), col};
}

// Gives the offset at the glyph edge nearest to the point; halfway between, the left edge wins. A
// line without glyphs gives its start.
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
      // In right-to-left text a glyph's right edge is where it begins, so the two offsets swap.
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
  // An earlier step on the drag's own line may have moved anchor_, so it is set again from the
  // point of the press.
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
    // Takes each glyph the span touches: from column 2 to 5 these are the ones on columns 2, 3 and
    // 4. The lowest start and highest end then form one range of the text.
    if (l < hi && r > lo) first = std::min(first, g.start), last = std::max(last, g.end);
    l = r;
  }
  if (last >= 0) anchor_ = first, end_ = last;
}

bool tuiTranscript::handleMouse(const tkMouse& mouse) {
  const tkRect in = TextView.inner();
  // A drag keeps all mouse events until the release, even outside the view.
  if (dragging_) {
    if (mouse.action == tkMouseAction::Drag || mouse.action == tkMouseAction::Move ||
        mouse.action == tkMouseAction::Release) {
      // Above or below the view each event scrolls one line. This comes before the selection is
      // extended, so the line just brought in is included.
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
    // Equal ends mean an empty selection, so a plain click clears the old one.
    anchor_ = end_ = dragAnchor_ = position(mouse.x, mouse.y);
    dragging_ = true;
    // Stored as a line of the text, not of the screen, so it still names the same line after
    // scrolling.
    dragRow_ = mouse.y + TextView.lineOffset() - in.y;
    dragCol_ = mouse.x + TextView.columnOffset() - in.x;
    TextView.follow(false);
    if (onSelect) onSelect();
    return true;
  }
  return TextView.handleMouse(mouse);
}

void tuiTranscript::draw(tkGrid& grid) {
  // The view paints first; the highlight then only restyles cells already on the grid.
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
          // A wide glyph covers several cells, and each is restyled, keeping its bold setting.
          if (const tkCell* cell = grid.cell(in.x + x + c, in.y + r))
            grid.restyle(in.x + x + c, in.y + r, {kTUIDark, kTUIAccent, cell->style.bold});
        }
      }
      x += g.width;
    }
  }
}

// The end offset is not included, and the drag may run either way: ends 5 and 2 give characters 2,
// 3 and 4. The clamps keep both offsets inside the text.
std::string tuiTranscript::selection() const {
  const int size = static_cast<int>(source_.size());
  const int lo = std::clamp(std::min(anchor_, end_), 0, size),
            hi = std::clamp(std::max(anchor_, end_), lo, size);
  return tuiUTF8(std::u32string_view(source_).substr(lo, hi - lo));
}

std::unique_ptr<tuiTranscript> newTUITranscript() { return std::make_unique<tuiTranscript>(); }

}  // namespace kelto
