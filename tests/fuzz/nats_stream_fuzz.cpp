// Fuzz target: the NATS stream parser over a broker's bytes fed in pieces. The pieces never
// change the operations read or whether the stream fails, and no payload passes the limit.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "manager/mesh/nats_ws.hpp"

namespace {

using kelto::mesh::NatsOp;
using kelto::mesh::NatsParser;

constexpr std::size_t kPayloadMax = 4096;

struct Outcome {
  std::vector<std::string> ops;
  bool failed = false;
};

Outcome parseInPieces(std::string_view bytes, std::uint8_t pattern) {
  NatsParser parser(kPayloadMax, 1024);
  Outcome out;
  std::vector<NatsOp> ops;
  std::size_t at = 0;
  unsigned reads = 0;
  while (at < bytes.size() && !out.failed) {
    std::size_t n = bytes.size() - at;
    if (pattern != 0) n = std::min<std::size_t>(n, 1 + (pattern + 13 * reads++) % pattern);
    out.failed = !parser.feed(bytes.substr(at, n), ops);
    at += n;
  }
  for (const NatsOp& op : ops) {
    KELTO_CHECK(op.headers.size() + op.payload.size() <= kPayloadMax);
    out.ops.push_back(std::to_string(static_cast<int>(op.kind)) + "|" + op.subject + "|" + op.sid + "|" + op.reply +
                      "|" + op.headers + "|" + op.payload + "|" + op.text);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelto::fuzz::FuzzInput in(data, size);
  const std::uint8_t pattern = in.byte();
  const std::string_view bytes = in.rest();
  const Outcome whole = parseInPieces(bytes, 0);
  const Outcome pieces = parseInPieces(bytes, pattern);
  KELTO_CHECK(whole.failed == pieces.failed);
  // A failed stream may have read a different prefix before the fault; a sound one reads the same.
  if (!whole.failed) KELTO_CHECK(whole.ops == pieces.ops);
  return 0;
}
