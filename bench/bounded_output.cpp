// Write throughput of the bounded tool-output record on 100 MiB of text in 64 KiB chunks,
// beside plain UTF-8 validation of the same bytes.
//
//   bounded_output_bench
#include "tools/bounded_output.hpp"

#include <cstdio>
#include <string>

#include "base/text.hpp"
#include "bench_util.hpp"

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kTotal = 100u << 20;

// Log-like lines: mostly ASCII, tabs, and a few two- and three-byte characters.
std::string textChunk() {
  const std::string line =
      "2026-12-15T18:00:00Z\tINFO\trequest served in 12 ms, caf\xC3\xA9 \xE2\x82\xAC ok\n";
  std::string s;
  while (s.size() + line.size() <= kChunk) s += line;
  s.append(kChunk - s.size(), 'x');
  return s;
}

}  // namespace

int main() {
  const std::string chunk = textChunk();
  const long writes = static_cast<long>(kTotal / kChunk);
  volatile bool sink = false;

  double validateNs = kelto::bench::nsPerOp(1, [&] {
    bool ok = true;
    for (long i = 0; i < writes; ++i) ok &= kelto::validUTF8(chunk);
    sink = ok;
  });
  double writeNs = kelto::bench::nsPerOp(1, [&] {
    kelto::BoundedToolOutput out(24576);
    for (long i = 0; i < writes; ++i) out.write(chunk);
    sink = out.isBinary(true);
  });
  (void)sink;

  double mib = static_cast<double>(kTotal) / (1 << 20);
  std::printf("validUTF8:              %7.1f ms  %7.0f MiB/s\n", validateNs / 1e6, mib / (validateNs / 1e9));
  std::printf("BoundedToolOutput.write %7.1f ms  %7.0f MiB/s\n", writeNs / 1e6, mib / (writeNs / 1e9));
  std::printf("ratio write/validate:   %.2fx (aim: within 1.5x)\n", writeNs / validateNs);
  return 0;
}
