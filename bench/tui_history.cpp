// The terminal UI's transcript of a conversation at its 96,000-character budget: building the
// document and laying it out in the transcript view, beside laying out the same text alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tui/layout.hpp"
#include "tui/sessions_view.hpp"
#include "tui/transcript.hpp"

using namespace kelto;
using Clock = std::chrono::steady_clock;

namespace {

std::string mixedText(size_t chars) {
  const std::u32string pieces[] = {U"שלום עולם, ", U"hello brave world ", U"👍🏽 ", U"(בדיקה) ", U"code_x = 42; ",
                                   U"[red] ", U"\n"};
  std::u32string out;
  for (size_t i = 0; out.size() < chars; ++i) out += pieces[(i * 7 + i / 3) % 7];
  out.resize(chars);
  return tuiUTF8(out);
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

}  // namespace

int main() {
  // Sixteen messages of 6,000 characters fill the budget; the older ones are left out.
  tuiHistory history;
  for (int i = 0; i < 40; ++i)
    history.Messages.push_back({i, i % 2 == 0 ? "user" : "assistant", mixedText(6000), "", {}});
  std::string alone;
  for (const tuiTranscriptPart& p : tuiHistoryDocument(history, {})) alone += p.text;
  const int width = tuiHistoryWidth(120);

  std::vector<double> ratios;
  double render = 0, layout = 0;
  for (int round = 0; round < 41; ++round) {
    // A fresh view each time: the transcript skips an unchanged document.
    const double r = medianMs(
        [&] {
          tuiTranscript v;
          (void)v.setDocument(tuiHistoryDocument(history, {}), width, true);
        },
        3);
    const double l = medianMs([&] { (void)tuiLayout(std::string_view(alone), width, true); }, 3);
    ratios.push_back(r / l);
    render += r, layout += l;
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("document + transcript %.2f ms, tuiLayout alone %.2f ms (means), median ratio %.2f, %zu code points\n",
              render / 41, layout / 41, ratios[ratios.size() / 2], tuiRunes(alone).size());
  return 0;
}
