/*
 * Parses text with inline style tags into lines of styled clusters and draws the part that is
 * scrolled into view. setText() parses once with the current style, while setSource() leaves the
 * lines with the caller and asks for each visible row during draw(). Keys and the wheel move row_
 * through scrollBy() or setScroll(), and draw() reads it, after moving it to the tail when
 * following. A bracketed run that does not parse as a tag is kept as plain text.
 */
#include "tui/toolkit/textview.hpp"

#include <algorithm>
#include <optional>

#include "tui/layout.hpp"
#include "tui/palette.hpp"

namespace kelto {
namespace {

bool tagChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == ':' ||
         c == '-';
}

// An empty field keeps the current colour and "-" goes back to the base one. False means the field
// is no colour, which makes the whole tag plain text.
bool colourField(std::string_view f, tkColor base, tkColor& out) {
  if (f.empty()) return true;
  if (f == "-") return out = base, true;
  const tkColor c = tkHex(f);
  if (!c.set) return false;
  out = c;
  return true;
}

// Applies the tag body (between the brackets) to `style`; nullopt when it is not a style tag.
std::optional<tkStyle> applyTag(std::string_view body, tkStyle style, tkStyle base) {
  std::string_view fields[3];
  size_t n = 0;
  for (size_t pos = 0;;) {
    // A fourth field means this is not a tag: "[a:b:c:d]" prints as it stands.
    if (n == 3) return std::nullopt;
    const size_t colon = body.find(':', pos);
    fields[n++] = body.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  // style is a copy, so a tag that fails halfway changes nothing for the caller.
  if (!colourField(fields[0], base.fg, style.fg) || !colourField(fields[1], base.bg, style.bg)) return std::nullopt;
  const std::string_view attrs = fields[2];
  if (attrs == "-") {
    style.bold = base.bold;
  } else if (!attrs.empty()) {
    if (attrs.find_first_not_of('b') != std::string_view::npos) return std::nullopt;
    style.bold = true;
  }
  return style;
}

// The tag that starts at text[i] and the style after it; nullopt when none starts there.
std::optional<std::pair<size_t, tkStyle>> tagAt(std::string_view text, size_t i, tkStyle style,
                                                tkStyle base) {
  size_t j = i + 1;
  while (j < text.size() && tagChar(text[j])) ++j;
  // "[#ff0000::b]" passes with the fields "#ff0000", "" and "b": red, background kept, bold. "[]",
  // an unclosed "[" and a run with a blank in it stop here.
  if (j == i + 1 || j >= text.size() || text[j] != ']') return std::nullopt;
  const std::optional<tkStyle> next = applyTag(text.substr(i + 1, j - i - 1), style, base);
  if (!next) return std::nullopt;
  return std::make_pair(j + 1, *next);
}

}  // namespace

tkStyle tkTaggedStyle(std::string_view tags, tkStyle base) {
  tkStyle style = base;
  for (size_t i = 0; i < tags.size();) {
    if (tags[i] == '[') {
      if (const auto tag = tagAt(tags, i, style, base)) {
        i = tag->first;
        style = tag->second;
        continue;
      }
    }
    ++i;
  }
  return style;
}

std::vector<tkStyledLine> tkParseTagged(std::string_view text, tkStyle base) {
  // Characters with their styles, then clusters per line.
  std::vector<std::vector<std::pair<char32_t, tkStyle>>> lines(1);
  tkStyle style = base;
  std::string literal;
  // Text is gathered as bytes and decoded in one go, so multi-byte characters are not split. It
  // takes the style in force at the call, which is why a tag flushes before it changes style.
  auto flush = [&] {
    for (char32_t c : tuiRunes(literal)) {
      if (c == '\n')
        lines.emplace_back();
      else
        lines.back().emplace_back(c, style);
    }
    literal.clear();
  };
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '[') {
      literal += text[i++];
      continue;
    }
    if (text.substr(i, 3) == "[]]") {
      // Skips only "[]"; the "]" is then read as text, so "[#ff0000[]]" prints "[#ff0000]" without
      // changing the colour.
      i += 2;  // the escape marker itself
      continue;
    }
    if (const auto tag = tagAt(text, i, style, base)) {
      flush();
      i = tag->first;
      style = tag->second;
      continue;
    }
    literal += text[i++];
  }
  flush();
  std::vector<tkStyledLine> out;
  out.reserve(lines.size());
  for (const auto& chars : lines) {
    std::u32string runes;
    runes.reserve(chars.size());
    for (const auto& [c, s] : chars) runes.push_back(c);
    // Clusters are formed after the tags are gone, so a tag between a letter and its combining
    // mark does not split them; the cluster takes the style of its first character.
    const std::vector<int> bounds = tuiClusterBounds(runes);
    tkStyledLine& line = out.emplace_back();
    for (size_t b = 0; b + 1 < bounds.size(); ++b) {
      const std::u32string_view cl = std::u32string_view(runes).substr(bounds[b], bounds[b + 1] - bounds[b]);
      line.push_back({tuiUTF8(cl), tuiClusterWidth(cl), chars[bounds[b]].second});
    }
  }
  return out;
}

void tkTextView::setText(std::string_view tagged) {
  source_ = nullptr;
  // The base style is baked into the clusters here, so a later setStyle() does not recolour text
  // already set.
  lines_ = tkParseTagged(tagged, style_);
  // Keeps the scroll position, pulled back only if the new text is shorter.
  setScroll(row_, col_);
}

void tkTextView::setSource(const tkLineSource* source) {
  source_ = source;
  lines_.clear();
  setScroll(row_, col_);
}

tkRect tkTextView::inner() const {
  if (!border_) return rect_;
  return {rect_.x + 1, rect_.y + 1, std::max(0, rect_.w - 2), std::max(0, rect_.h - 2)};
}

void tkTextView::setScroll(int row, int col) {
  // The limit is the last line, not the last full page, so a caller may put any line at the top.
  // The inner max() keeps the range valid when there are no lines.
  row_ = std::clamp(row, 0, std::max(0, lineCount() - 1));
  col_ = std::max(0, col);
}

void tkTextView::scrollBy(int lines) {
  const int last = std::max(0, lineCount() - inner().h);
  // With 100 lines and 20 rows last is 80, so a step of 19 from row 75 stops at 80. If setScroll()
  // had put the view at row 90, the outer max() keeps it there instead of jumping back up.
  row_ = lines > 0 ? std::max(row_, std::min(row_ + lines, last)) : std::max(0, row_ + lines);
}

bool tkTextView::handleKey(const tkKey& key) {
  // One line less than the height, so a line of the old page stays in sight; at least 1, so paging
  // still moves a tiny view.
  const int page = std::max(1, inner().h - 1);
  switch (key.code) {
    case tkKeyCode::Up: scrollBy(-1); return true;
    case tkKeyCode::Down: scrollBy(1); return true;
    case tkKeyCode::PageUp: scrollBy(-page); return true;
    case tkKeyCode::PageDown: scrollBy(page); return true;
    case tkKeyCode::Home: setScroll(0, 0); return true;
    case tkKeyCode::End: scrollBy(lineCount()); return true;
    default: return false;
  }
}

bool tkTextView::handleMouse(const tkMouse& mouse) {
  if (!rect_.contains(mouse.x, mouse.y)) return false;
  if (mouse.action == tkMouseAction::Press && mouse.button == tkButton::Left) {
    focused_ = true;
    return true;
  }
  if (mouse.button == tkButton::WheelUp || mouse.button == tkButton::WheelDown) {
    // While following, draw() sets row_ to the tail again, which would undo the wheel's step.
    follow_ = false;
    scrollBy(mouse.button == tkButton::WheelUp ? -1 : 1);
    return true;
  }
  return false;
}

void tkTextView::draw(tkGrid& grid) {
  const tkRect in = border_ ? tkDrawBox(grid, rect_, title_, style_, {kTUIBorder, style_.bg, false},
                                        {kTUIMuted, style_.bg, false})
                            : rect_;
  // tkDrawBox() has already filled a bordered view.
  if (!border_) grid.fill(in, style_);
  if (follow_) row_ = std::max(0, lineCount() - in.h);
  for (int r = 0; r < in.h && row_ + r < lineCount(); ++r) {
    if (source_ != nullptr) {
      source_->drawLine(grid, row_ + r, in.x, in.y + r, in.w, col_);
      continue;
    }
    int x = -col_;
    for (const tkStyledCluster& c : lines_[row_ + r]) {
      // x runs on across clusters scrolled off to the left. With col_ = 1 a leading wide cluster
      // starts at -1 and is left out whole, so column 0 stays blank and the next cluster lands at
      // 1.
      if (x >= 0 && x + c.width <= in.w) grid.put(in.x + x, in.y + r, c.text, c.style, c.width);
      x += c.width;
      if (x >= in.w) break;
    }
  }
}

}  // namespace kelto
