// Names are looked at character by character with utf8proc's categories and grapheme breaks.
#include "desktop/core/browser_downloads.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <vector>

#include "base/text.hpp"

namespace keltomac::BrowserDownloads {
namespace {

struct Rune {
  utf8proc_int32_t cp;
  std::string_view bytes;
};

std::vector<Rune> runes(std::string_view s) {
  std::vector<Rune> out;
  for (size_t pos = 0; pos < s.size();) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                              static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
    if (n <= 0) n = 1;  // the text is valid UTF-8 by now; this only guards the loop
    out.push_back({cp, s.substr(pos, static_cast<size_t>(n))});
    pos += static_cast<size_t>(n);
  }
  return out;
}

bool isWhite(utf8proc_int32_t cp) {
  if (cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' || cp == 0x85) return true;
  auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// The last path component as a path library gives it: trailing slashes do not count.
std::string_view lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string filename(std::string_view name) {
  std::string text = kelto::toValidUTF8(name);
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string last(lastComponent(text));

  std::vector<Rune> kept;
  auto all = runes(last);
  for (const auto& r : all) {
    auto cat = utf8proc_category(r.cp);
    if (cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF || r.cp == '/' || r.cp == ':') continue;
    kept.push_back(r);
  }
  size_t b = 0, e = kept.size();
  while (b < e && isWhite(kept[b].cp)) ++b;
  while (e > b && isWhite(kept[e - 1].cp)) --e;
  while (b < e && kept[b].cp == '.') ++b;

  std::string out;
  for (size_t i = b; i < e; ++i) out.append(kept[i].bytes);
  if (out.size() > kMaxNameBytes) {
    // Whole characters (grapheme clusters) only, so no accent is parted from its letter.
    std::string cut;
    std::string cluster;
    utf8proc_int32_t state = 0, prev = -1;
    for (const auto& r : runes(out)) {
      if (prev >= 0 && utf8proc_grapheme_break_stateful(prev, r.cp, &state)) {
        if (cut.size() + cluster.size() > kMaxNameBytes) break;
        cut += cluster;
        cluster.clear();
      }
      cluster.append(r.bytes);
      prev = r.cp;
    }
    if (!cluster.empty() && cut.size() + cluster.size() <= kMaxNameBytes) cut += cluster;
    out = std::move(cut);
  }
  return out.empty() ? "download" : out;
}

}  // namespace keltomac::BrowserDownloads
