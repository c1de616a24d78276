#include "tui/layout.hpp"

#include <fribidi.h>
#include <utf8proc.h>

#include <algorithm>

#include "base/text.hpp"

namespace kelto {
namespace {

bool emojiPresentationBase(char32_t c) {
  // Characters that a following U+FE0F turns into a two-column emoji.
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x23, 0x23},       {0x2A, 0x2A},       {0x30, 0x39},       {0xA9, 0xA9},       {0xAE, 0xAE},
      {0x203C, 0x203C},   {0x2049, 0x2049},   {0x2122, 0x2122},   {0x2139, 0x2139},   {0x2194, 0x21AA},
      {0x231A, 0x23FF},   {0x24C2, 0x24C2},   {0x25AA, 0x25FE},   {0x2600, 0x27BF},   {0x2934, 0x2935},
      {0x2B05, 0x2B55},   {0x3030, 0x3030},   {0x303D, 0x303D},   {0x3297, 0x3299},   {0x1F000, 0x1FAFF},
  };
  for (const Range& r : kRanges)
    if (c >= r.lo && c <= r.hi) return true;
  return false;
}

bool regionalIndicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

bool blankRune(char32_t c) {
  if (c == ' ' || c == '\n' || c == '\t') return true;
  return c > 0x7F && utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ZS;
}

// Lays out one paragraph (no LF) starting at character offset `base`.
void layoutParagraph(std::u32string_view par, int base, int width, bool visual, std::vector<tuiLine>& out) {
  const int n = static_cast<int>(par.size());
  std::vector<FriBidiCharType> types;
  std::vector<FriBidiLevel> levels;
  bool parRTL = false;
  FriBidiParType dir = FRIBIDI_PAR_ON;
  if (visual) {
    const auto* chars = reinterpret_cast<const FriBidiChar*>(par.data());
    types.resize(n);
    std::vector<FriBidiBracketType> brackets(n);
    levels.resize(n);
    fribidi_get_bidi_types(chars, n, types.data());
    fribidi_get_bracket_types(chars, n, types.data(), brackets.data());
    if (fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), n, &dir, levels.data()) == 0)
      std::fill(levels.begin(), levels.end(), FriBidiLevel{0}), dir = FRIBIDI_PAR_LTR;
    parRTL = FRIBIDI_IS_RTL(dir);
  }

  std::vector<tuiGlyph> glyphs;
  glyphs.reserve(static_cast<size_t>(n));
  std::vector<int> glyphOf(n);  // character position in the paragraph -> glyph index
  const std::vector<int> bounds = tuiClusterBounds(par);
  for (size_t b = 0; b + 1 < bounds.size(); ++b) {
    const int s = bounds[b], e = bounds[b + 1];
    tuiGlyph g;
    g.start = base + s;
    g.end = base + e;
    g.width = tuiClusterWidth(par.substr(s, e - s));
    g.rtl = visual && (levels[s] & 1);
    FriBidiChar first = par[s];
    if (g.rtl) {
      FriBidiChar m = 0;
      if (fribidi_get_mirror_char(first, &m)) first = m;
    }
    appendRune(g.text, first);
    for (int i = s + 1; i < e; ++i) appendRune(g.text, par[i]);
    for (int i = s; i < e; ++i) glyphOf[i] = static_cast<int>(glyphs.size());
    glyphs.push_back(std::move(g));
  }

  std::vector<FriBidiStrIndex> map;
  std::vector<FriBidiLevel> lineLevels;
  std::vector<char> emitted;
  const int count = static_cast<int>(glyphs.size());
  for (int k = 0; k < count;) {
    int sum = glyphs[k].width, j = k + 1;
    while (j < count && sum + glyphs[j].width <= width) sum += glyphs[j++].width;
    int next = j;
    if (j < count) {
      for (int i = j - 1; i > k; --i) {
        if (glyphs[i].text == " ") {
          next = i + 1;
          break;
        }
      }
    }
    tuiLine line;
    line.start = glyphs[k].start;
    line.end = glyphs[next - 1].end;
    line.rtl = visual && parRTL;
    if (!visual) {
      line.glyphs.assign(std::make_move_iterator(glyphs.begin() + k), std::make_move_iterator(glyphs.begin() + next));
    } else {
      const int off = glyphs[k].start - base, len = glyphs[next - 1].end - base - off;
      lineLevels.assign(levels.begin() + off, levels.begin() + off + len);
      map.resize(len);
      for (int i = 0; i < len; ++i) map[i] = off + i;
      // Reorders with rule L1 applied to the line's trailing white space.
      if (fribidi_reorder_line(0, types.data() + off, len, 0, dir, lineLevels.data(), nullptr, map.data()) == 0)
        for (int i = 0; i < len; ++i) map[i] = off + i;
      emitted.assign(next - k, 0);
      line.glyphs.reserve(next - k);
      for (int i = 0; i < len; ++i) {
        const int gi = glyphOf[map[i]];
        if (emitted[gi - k]) continue;
        emitted[gi - k] = 1;
        line.glyphs.push_back(std::move(glyphs[gi]));
      }
    }
    for (const tuiGlyph& g : line.glyphs) line.width += g.width;
    out.push_back(std::move(line));
    k = next;
  }
}

}  // namespace

std::u32string tuiRunes(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const DecodedRune r = decodeRune(text, pos);
    out.push_back(r.rune);
    pos += r.size;
  }
  return out;
}

std::string tuiUTF8(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t c : runes) appendRune(out, c);
  return out;
}

std::vector<int> tuiClusterBounds(std::u32string_view runes) {
  std::vector<int> out{0};
  utf8proc_int32_t state = 0;
  for (size_t i = 1; i < runes.size(); ++i) {
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(runes[i - 1]),
                                         static_cast<utf8proc_int32_t>(runes[i]), &state))
      out.push_back(static_cast<int>(i));
  }
  if (!runes.empty()) out.push_back(static_cast<int>(runes.size()));
  return out;
}

int tuiClusterWidth(std::u32string_view cluster) {
  if (cluster.empty()) return 1;
  if (cluster.size() >= 2 && regionalIndicator(cluster[0]) && regionalIndicator(cluster[1])) return 2;
  if (cluster.size() > 1 && cluster.find(U'\uFE0F') != std::u32string_view::npos && emojiPresentationBase(cluster[0]))
    return 2;
  for (char32_t c : cluster) {
    const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
    if (w > 0) return w;
  }
  return 1;
}

int tuiTextWidth(std::string_view text) {
  const std::u32string runes = tuiRunes(text);
  const std::vector<int> bounds = tuiClusterBounds(runes);
  int sum = 0;
  for (size_t b = 0; b + 1 < bounds.size(); ++b)
    sum += tuiClusterWidth(std::u32string_view(runes).substr(bounds[b], bounds[b + 1] - bounds[b]));
  return sum;
}

std::string tuiClean(std::string_view text) {
  const std::u32string in = tuiRunes(text);
  std::u32string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char32_t c = in[i];
    if (c == '\r') {
      out.push_back('\n');
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out.push_back(c);
    } else if (c == '\t') {
      out.push_back(' ');
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
    } else if (c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
               (c >= 0x2066 && c <= 0x2069)) {
    } else {
      out.push_back(c);
    }
  }
  return tuiUTF8(out);
}

std::vector<tuiLine> tuiLayout(std::string_view text, int width, bool visual) {
  return tuiLayout(tuiRunes(text), width, visual);
}

std::vector<tuiLine> tuiLayout(std::u32string_view text, int width, bool visual) {
  width = std::max(1, width);
  std::vector<tuiLine> out;
  int offset = 0;
  for (size_t pos = 0;;) {
    const size_t lf = text.find(U'\n', pos);
    const std::u32string_view par = text.substr(pos, lf == std::u32string_view::npos ? std::u32string_view::npos : lf - pos);
    if (par.empty()) {
      tuiLine line;
      line.start = line.end = offset;
      out.push_back(std::move(line));
    } else {
      layoutParagraph(par, offset, width, visual, out);
    }
    offset += static_cast<int>(par.size()) + 1;
    if (lf == std::u32string_view::npos) break;
    pos = lf + 1;
  }
  return out;
}

std::string tuiVisual(std::string_view text, int width, bool visual) {
  const std::vector<tuiLine> lines = tuiLayout(tuiClean(text), width, visual);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    if (lines[i].rtl) out.append(static_cast<size_t>(std::max(0, width - lines[i].width)), ' ');
    for (const tuiGlyph& g : lines[i].glyphs) out += g.text;
  }
  return out;
}

std::string tuiLabel(std::string_view text, int width, bool visual) {
  if (width < 1) return "";
  const std::u32string in = tuiRunes(tuiClean(text));
  std::u32string flat;
  bool pendingBlank = false;
  for (char32_t c : in) {
    if (blankRune(c)) {
      pendingBlank = !flat.empty();
      continue;
    }
    if (pendingBlank) flat.push_back(' ');
    pendingBlank = false;
    flat.push_back(c);
  }
  const std::vector<int> bounds = tuiClusterBounds(flat);
  std::vector<int> widths;
  int total = 0;
  for (size_t b = 0; b + 1 < bounds.size(); ++b) {
    widths.push_back(tuiClusterWidth(std::u32string_view(flat).substr(bounds[b], bounds[b + 1] - bounds[b])));
    total += widths.back();
  }
  if (total > width) {
    int used = 0;
    size_t keep = 0;
    while (keep < widths.size() && used + widths[keep] <= width - 1) used += widths[keep++];
    flat.resize(bounds[keep]);
    while (!flat.empty() && blankRune(flat.back())) flat.pop_back();
    flat += U'\u2026';
  }
  return tuiVisual(tuiUTF8(flat), width, visual);
}

std::string tuiEscape(std::string_view text) {
  auto tagChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_,;: -.\"#").find(c) != std::string_view::npos;
  };
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '[') {
      out += text[i++];
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() && tagChar(text[j])) ++j;
    if (j == i + 1) {
      out += text[i++];
      continue;
    }
    while (j < text.size() && text[j] == '[') ++j;
    if (j < text.size() && text[j] == ']') {
      out.append(text.substr(i, j - i));
      out += "[]]";
      i = j + 1;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace kelto
