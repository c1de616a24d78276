// The terminal UI's layout of a full message (32,000 characters of Hebrew, English and emoji at
// width 80, visual mode) beside a bare loop of the two library passes it rests on; and a 200 x 60
// frame after a one-cell change beside writing that line raw.
#include <fribidi.h>
#include <utf8proc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tui/layout.hpp"
#include "tui/toolkit/grid.hpp"

using namespace kelto;
using Clock = std::chrono::steady_clock;

namespace {

std::u32string mixedText(size_t chars) {
  const std::u32string pieces[] = {U"שלום עולם, ", U"hello brave world ", U"👍🏽 ", U"(בדיקה) ", U"code_x = 42; ",
                                   U"e\u0301 ", U"\n"};
  std::u32string out;
  for (size_t i = 0; out.size() < chars; ++i) out += pieces[(i * 7 + i / 3) % 7];
  out.resize(chars);
  return out;
}

template <class F>
double medianMs(F&& f, int runs = 21) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

size_t bareLoop(const std::u32string& text) {
  size_t breaks = 0;
  utf8proc_int32_t state = 0;
  for (size_t i = 1; i < text.size(); ++i)
    breaks += utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(text[i - 1]),
                                               static_cast<utf8proc_int32_t>(text[i]), &state);
  std::vector<FriBidiCharType> types;
  std::vector<FriBidiBracketType> brackets;
  std::vector<FriBidiLevel> levels;
  for (size_t pos = 0; pos < text.size();) {
    const size_t lf = std::min(text.find(U'\n', pos), text.size());
    const auto n = static_cast<FriBidiStrIndex>(lf - pos);
    if (n > 0) {
      const auto* chars = reinterpret_cast<const FriBidiChar*>(text.data() + pos);
      types.resize(n), brackets.resize(n), levels.resize(n);
      fribidi_get_bidi_types(chars, n, types.data());
      fribidi_get_bracket_types(chars, n, types.data(), brackets.data());
      FriBidiParType dir = FRIBIDI_PAR_ON;
      breaks += fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), n, &dir, levels.data());
    }
    pos = lf + 1;
  }
  return breaks;
}

}  // namespace

int main() {
  const std::u32string text = mixedText(32000);
  size_t sink = 0;
  // Alternating the two, so that the machine's load falls on both alike; the ratio is the
  // median of the pairs'.
  std::vector<double> layouts, bares, ratios;
  for (int i = 0; i < 41; ++i) {
    layouts.push_back(medianMs([&] { sink += tuiLayout(std::u32string_view(text), 80, true).size(); }, 1));
    bares.push_back(medianMs([&] { sink += bareLoop(text); }, 1));
    ratios.push_back(layouts.back() / bares.back());
  }
  for (auto* v : {&layouts, &bares, &ratios}) std::sort(v->begin(), v->end());
  std::printf("tuiLayout of 32,000 characters at width 80, visual: %.2f ms\n", layouts[20]);
  std::printf("bare grapheme breaks + embedding levels:             %.2f ms (ratio %.2f)\n", bares[20], ratios[20]);

  const tkStyle style{tkHex("#dce7f5"), tkHex("#172231"), false};
  tkGrid before(200, 60);
  const std::string row = "hello brave world שלום עולם 👍🏽 the quick brown fox jumps ";
  for (int y = 0; y < 60; ++y) before.print(0, y, row + row + row + row, style, 200);
  tkGrid after = before;
  after.put(100, 30, "X", style);
  std::string bytes;
  const double render = medianMs([&] { bytes = tkRender(before, after); }, 201);
  std::string raw = "\x1b[31;1H";
  for (int x = 0; x < 200; ++x) raw += after.cell(x, 30)->text;
  std::printf("200 x 60 frame after one cell: %zu bytes in %.3f ms; the line raw: %zu bytes (ratio %.2f)\n",
              bytes.size(), render, raw.size(), static_cast<double>(bytes.size()) / raw.size());
  return sink == 0;
}
