// The shell tool beside bare processes in the same run: the time of `true` through the tool
// against a posix_spawn of "bash -c true" (median of 200), and 1 GiB of text through the tool
// against `cat > /dev/null` reading the same producer's pipe, with the peak resident memory.
//
//   shell_tool_bench [folder]
#include "tools/shell_tool.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "support/peak_memory.hpp"

namespace kelto {
namespace {

using bench::median;
using Steady = std::chrono::steady_clock;
[[noreturn]] void die(const std::string& what) { bench::die("shell_tool_bench", what); }

constexpr int kRuns = 200;
// Exactly 2^30 bytes. A line is 12 bytes with its newline, so the text stops 4 bytes into a last,
// unfinished line. Once head has its count and exits, the closed pipe ends the endless writer.
constexpr std::string_view kProducer = "yes 'hello world' | head -c 1073741824";

double msSince(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// The time covers building the JSON arguments as well as the call, and is taken before the result
// is checked.
double toolMs(std::string_view command) {
  const auto start = Steady::now();
  auto r = executeShellCtx(Context::background(), dumpJSON(nlohmann::json{{"command", command}}));
  const double ms = msSince(start);
  if (!r) die(r.error().text());
  // A returned value alone is not taken as success: the text must end in the marker for exit code
  // 0. The message shows at most the last 200 bytes, and the min keeps the subtraction from
  // wrapping on a shorter result.
  if (!r->ends_with("\n[exit: 0]"))
    die("unexpected result: " + r->substr(r->size() - std::min<size_t>(200, r->size())));
  return ms;
}

// Times from just before the spawn until the wait returns, so it covers the whole life of the
// process and not just its start.
double bareMs(std::string_view command) {
  ProcessOptions o;
  o.argv = {"bash", "-c", std::string(command)};
  const auto start = Steady::now();
  auto p = Process::spawn(o);
  if (!p) die(p.error().text());
  auto st = p->wait(Context::background());
  const double ms = msSince(start);
  if (!st || !st->success()) die("bare bash failed");
  return ms;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  using namespace kelto;
  const std::string folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path() / "shell_tool_bench";
  std::filesystem::create_directories(folder);
  // Changes a copy and publishes it whole, before the first tool call, so all samples run under
  // the same settings.
  Config c = *config();
  c.standalone = false;
  c.workspaceDir = folder;
  publishConfig(c);

  std::vector<double> tool, bare;
  for (int i = 0; i < kRuns; ++i) {
    // Interleaved, so both see the same machine load.
    tool.push_back(toolMs("true"));
    bare.push_back(bareMs("true"));
  }
  const double t = median(tool), b = median(bare);
  // With a bare median of 2.0 ms the limit is 1.2 * 2.0 + 0.5 = 2.9 ms. The fixed half millisecond
  // keeps a very fast baseline from making the limit too tight.
  std::printf(
      "true: tool %.3f ms, bare bash -c %.3f ms (median of %d); aim tool <= 1.2 x bare + 0.5 ms = %.3f ms: "
      "%s\n",
      t, b, kRuns, 1.2 * b + 0.5, t <= 1.2 * b + 0.5 ? "met" : "missed");

  const std::string catCommand = std::string(kProducer) + " | cat > /dev/null";
  std::vector<double> toolBig, catBig;
  // Read after the 200 short runs, so their memory is already in the peak and the growth comes
  // from the large ones.
  const auto peakBefore = testing::peakResidentBytes();
  for (int i = 0; i < 3; ++i) {
    toolBig.push_back(toolMs(kProducer));
    catBig.push_back(bareMs(catCommand));
  }
  const auto peakAfter = testing::peakResidentBytes();
  const double tb = median(toolBig), cb = median(catBig);
  std::printf("1 GiB: tool %.0f ms, cat > /dev/null %.0f ms (median of 3), ratio %.2f; aim <= 1.5: %s\n", tb,
              cb, tb / cb, tb <= 1.5 * cb ? "met" : "missed");
  // Holding the whole output in memory would show as growth of about 1,048,576 KiB. The difference
  // is made signed before the integer division by 1024.
  std::printf("peak resident memory: %.1f MiB before, %.1f MiB after, growth %lld KiB\n",
              peakBefore / 1048576.0, peakAfter / 1048576.0,
              static_cast<long long>(peakAfter - peakBefore) / 1024);
  return 0;
}
