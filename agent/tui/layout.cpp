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

// Buffers reused from one paragraph to the next.
struct Scratch {
  struct Cluster {
    int start, end, width;
  };
  std::vector<FriBidiCharType> types;
  std::vector<FriBidiBracketType> brackets;
  std::vector<FriBidiLevel> levels, lineLevels;
  std::vector<Cluster> clusters;
  std::vector<int> clusterOf;  // character position in the paragraph -> cluster index
  std::vector<FriBidiStrIndex> map;
  std::vector<char> emitted;
};

// Lays out one paragraph (no LF) starting at character offset `base`.
void layoutParagraph(std::u32string_view par, int base, int width, bool visual, Scratch& sc,
                     std::vector<tuiLine>& out) {
  const int n = static_cast<int>(par.size());
  bool parRTL = false;
  FriBidiParType dir = FRIBIDI_PAR_ON;
  if (visual) {
    const auto* chars = reinterpret_cast<const FriBidiChar*>(par.data());
    sc.types.resize(n);
    sc.brackets.resize(n);
    sc.levels.resize(n);
    fribidi_get_bidi_types(chars, n, sc.types.data());
    fribidi_get_bracket_types(chars, n, sc.types.data(), sc.brackets.data());
    if (fribidi_get_par_embedding_levels_ex(sc.types.data(), sc.brackets.data(), n, &dir, sc.levels.data()) == 0)
      std::fill(sc.levels.begin(), sc.levels.end(), FriBidiLevel{0}), dir = FRIBIDI_PAR_LTR;
    parRTL = FRIBIDI_IS_RTL(dir);
  }

  sc.clusters.clear();
  sc.clusterOf.resize(n);
  utf8proc_int32_t state = 0;
  for (int s = 0; s < n;) {
    int e = s + 1;
    while (e < n && !utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(par[e - 1]),
                                                      static_cast<utf8proc_int32_t>(par[e]), &state))
      ++e;
    for (int i = s; i < e; ++i) sc.clusterOf[i] = static_cast<int>(sc.clusters.size());
    sc.clusters.push_back({s, e, tuiClusterWidth(par.substr(s, e - s))});
    s = e;
  }

  auto glyphOf = [&](const Scratch::Cluster& c) {
    tuiGlyph g;
    g.start = base + c.start;
    g.end = base + c.end;
    g.width = c.width;
    g.rtl = visual && (sc.levels[c.start] & 1);
    FriBidiChar first = par[c.start];
    if (g.rtl) {
      FriBidiChar m = 0;
      if (fribidi_get_mirror_char(first, &m)) first = m;
    }
    appendRune(g.text, first);
    for (int i = c.start + 1; i < c.end; ++i) appendRune(g.text, par[i]);
    return g;
  };

  const auto& cl = sc.clusters;
  const int count = static_cast<int>(cl.size());
  for (int k = 0; k < count;) {
    int sum = cl[k].width, j = k + 1;
    while (j < count && sum + cl[j].width <= width) sum += cl[j++].width;
    int next = j;
    if (j < count) {
      for (int i = j - 1; i > k; --i) {
        if (cl[i].end - cl[i].start == 1 && par[cl[i].start] == U' ') {
          next = i + 1;
          break;
        }
      }
    }
    tuiLine line;
    line.start = base + cl[k].start;
    line.end = base + cl[next - 1].end;
    line.rtl = visual && parRTL;
    line.glyphs.reserve(static_cast<size_t>(next - k));
    if (!visual) {
      for (int i = k; i < next; ++i) line.glyphs.push_back(glyphOf(cl[i]));
    } else {
      const int off = cl[k].start, len = cl[next - 1].end - off;
      sc.lineLevels.assign(sc.levels.begin() + off, sc.levels.begin() + off + len);
      sc.map.resize(len);
      for (int i = 0; i < len; ++i) sc.map[i] = off + i;
      // Reorders with rule L1 applied to the line's trailing white space.
      if (fribidi_reorder_line(0, sc.types.data() + off, len, 0, dir, sc.lineLevels.data(), nullptr,
                               sc.map.data()) == 0)
        for (int i = 0; i < len; ++i) sc.map[i] = off + i;
      sc.emitted.assign(static_cast<size_t>(next - k), 0);
      for (int i = 0; i < len; ++i) {
        const int ci = sc.clusterOf[sc.map[i]];
        if (sc.emitted[ci - k]) continue;
        sc.emitted[ci - k] = 1;
        line.glyphs.push_back(glyphOf(cl[ci]));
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
  Scratch scratch;
  int offset = 0;
  for (size_t pos = 0;;) {
    const size_t lf = text.find(U'\n', pos);
    const std::u32string_view par = text.substr(pos, lf == std::u32string_view::npos ? std::u32string_view::npos : lf - pos);
    if (par.empty()) {
      tuiLine line;
      line.start = line.end = offset;
      out.push_back(std::move(line));
    } else {
      layoutParagraph(par, offset, width, visual, scratch, out);
    }
    offset += static_cast<int>(par.size()) + 1;
    if (lf == std::u32string_view::npos) break;
    pos = lf + 1;
  }
  return out;
}

std::string tuiCleanLine(std::string_view text) {
  std::string out = tuiClean(text);
  std::replace(out.begin(), out.end(), '\n', ' ');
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
