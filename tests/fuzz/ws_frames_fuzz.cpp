// Fuzz target: the WebSocket frame reader over outside bytes fed in pieces. The pieces never
// change what it reads, a message never passes the cap, text is valid UTF-8, and a failure is
// a violation with its close code that every later call repeats.
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "base/ws_frame.hpp"
#include "fuzz_support.hpp"

namespace {

using kelto::ws::Event;
using kelto::ws::FrameReader;

struct Outcome {
  std::vector<std::string> events;
  int closeCode = 0;  // of the failure; 0: none
};

Outcome readInPieces(std::string_view bytes, std::uint8_t pattern, bool masked, size_t cap) {
  FrameReader reader({.expectMasked = masked, .messageMax = cap});
  Outcome out;
  size_t at = 0;
  unsigned reads = 0;
  while (true) {
    auto e = reader.next();
    if (!e) {
      const auto* v = kelto::errorAs<kelto::ws::FrameViolation>(e.error());
      KELTO_CHECK(v != nullptr);
      out.closeCode = v->closeCode;
      KELTO_CHECK(!reader.next().has_value());
      return out;
    }
    if (*e) {
      const Event& ev = **e;
      if (ev.kind == Event::Kind::kMessage) {
        KELTO_CHECK(ev.payload.size() <= cap);
        if (ev.text) KELTO_CHECK(kelto::validUTF8(ev.payload));
      } else {
        KELTO_CHECK(ev.payload.size() <= 125);
      }
      out.events.push_back(std::to_string(static_cast<int>(ev.kind)) + ":" + ev.payload);
      continue;
    }
    if (at == bytes.size()) return out;
    size_t n = bytes.size() - at;
    if (pattern != 0) n = std::min<size_t>(n, 1 + (pattern + 13 * reads++) % pattern);
    reader.feed(bytes.substr(at, n));
    at += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelto::fuzz::FuzzInput in(data, size);
  const std::uint8_t pattern = in.byte();
  const bool masked = (in.byte() & 1) == 0;
  const size_t cap = 1 + in.byte() * 64;
  const std::string_view bytes = in.rest();
  const Outcome whole = readInPieces(bytes, 0, masked, cap);
  const Outcome pieces = readInPieces(bytes, pattern, masked, cap);
  KELTO_CHECK(whole.events == pieces.events);
  KELTO_CHECK(whole.closeCode == pieces.closeCode);
  return 0;
}
