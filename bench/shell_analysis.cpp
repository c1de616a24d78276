// The shell mutation analysis on a 4 KiB pipeline of 50 read-only commands, and on the same
// pipeline wrapped in `bash -c` and ending in a writing redirection.
//
//   shell_analysis_bench
#include "turns/shell_analysis.hpp"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.hpp"

namespace kelto {
namespace {

constexpr int kRuns = 20'000;

[[noreturn]] void die(const std::string& what) { bench::die("shell_analysis_bench", what); }

// Fifty commands of about 80 bytes each, with quoted words, options and a duplication.
std::string readOnlyPipeline() {
  std::string out;
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) out += " | ";
    out += "cat src/agent/turns/module_" + n + "/notes_and_more_notes_about_the_module_in_detail.txt 2>&1";
    out += " | grep -n --color=never --max-count=100 \"pattern number " + n + "\" -e 'second pattern here'";
    out += " | head -n 500 --quiet | tail -n 250 --retry --sleep-interval=1 --max-unchanged-stats=5";
    out += " | wc -l --total=never --files0-from=/dev/null";
    out += " | sha256sum --binary --tag - && echo \"done with module " + n +
           " of the tree, moving on to the next one now\"";
  }
  return out;
}

int run() {
  const std::string pipeline = readOnlyPipeline();
  if (shellCouldMutateFiles(pipeline, 0)) die("the read-only pipeline was judged mutating");
  std::string nested = "bash -c '";
  for (char c : pipeline) nested += c == '\'' ? std::string("'\\''") : std::string(1, c);
  nested += "'";
  if (shellCouldMutateFiles(nested, 0)) die("the wrapped pipeline was judged mutating");
  const std::string writing = pipeline + " > out.txt";
  if (!shellCouldMutateFiles(writing, 0)) die("the writing pipeline was judged read-only");

  const double plain = bench::medianUs(kRuns, [&] { (void)shellCouldMutateFiles(pipeline, 0); });
  const double wrapped = bench::medianUs(kRuns, [&] { (void)shellCouldMutateFiles(nested, 0); });
  const double write = bench::medianUs(kRuns, [&] { (void)shellCouldMutateFiles(writing, 0); });

  std::printf("read-only pipeline, %zu bytes, 50 commands  %6.2f us (median of %d)\n", pipeline.size(), plain,
              kRuns);
  std::printf("the same inside bash -c '...'             %6.2f us\n", wrapped);
  std::printf("the same ending in > out.txt              %6.2f us\n", write);
  return 0;
}

}  // namespace
}  // namespace kelto

int main() { return kelto::run(); }
