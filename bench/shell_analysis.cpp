// The shell mutation analysis on a 4 KiB pipeline of 50 read-only commands, and on the same
// pipeline wrapped in `bash -c` and ending in a writing redirection; then what the approval gate
// of permission mode "ask" adds to a shell call (the read-only table and the markers) on commands
// of the sizes a model writes, and on the same 4 KiB pipeline.
//
//   shell_analysis_bench
#include "turns/shell_analysis.hpp"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "turns/permission_gate.hpp"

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

  struct GateCase {
    std::string command;
    bool held;
  };
  const std::vector<GateCase> gate = {
      {"ls -la", false},
      {"cat a | grep b", false},
      {"git status", false},
      {"cd agent/turns && grep -rn --include=*.cpp 'shellIsReadOnly' . | head -20", false},
      {"for f in *.md; do wc -l \"$f\"; done 2>/dev/null | sort -rn | head -5", false},
      {"ssh -o BatchMode=yes bob@127.0.0.1 'cat /home/bob/app/.env | grep -c PORT'", false},
      {"/bin/rm -f X", true},
      {"python3 -c \"import os; os.remove('X')\"", true},
      {pipeline, false},
  };
  std::printf(
      "\nask-mode gate, median of %d calls each: the table, the markers, both as the gate runs them\n",
      kRuns);
  for (const GateCase& c : gate) {
    const auto held = [&] { return !shellIsReadOnly(c.command) || shellIsMutating(c.command); };
    if (held() != c.held) die("the gate judged wrongly: " + c.command);
    const double table = bench::medianUs(kRuns, [&] { (void)shellIsReadOnly(c.command); });
    const double markers = bench::medianUs(kRuns, [&] { (void)shellIsMutating(c.command); });
    const double both = bench::medianUs(kRuns, [&] { (void)held(); });
    const std::string shown = c.command.size() > 48 ? c.command.substr(0, 32) + "... (" +
                                                          std::to_string(c.command.size()) + " bytes)"
                                                    : c.command;
    std::printf("  %-48s %s  %6.2f  %6.2f  %6.2f us\n", shown.c_str(), c.held ? "held  " : "unheld", table,
                markers, both);
  }
  return 0;
}

}  // namespace
}  // namespace kelto

int main() { return kelto::run(); }
