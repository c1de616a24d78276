// Fuzz target: the Anthropic answer readers over a body that ends anywhere: the event stream
// (read in fuzzer-chosen pieces, which must not change what it reads), the whole-body reader, the
// failover reply reader, the line reader beneath them, and the turn stream's event decoder on
// each data line.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/context.hpp"
#include "base/http_client.hpp"
#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "models/anthropic_client.hpp"
#include "models/message.hpp"
#include "turns/turn_event.hpp"

namespace {

using kelto::AnthropicResponse;
using kelto::fuzz::PieceBody;

// Everything a reader fills in, as one comparable text.
std::string digest(const kelto::Result<AnthropicResponse>& r, const std::string& streamed) {
  if (!r) return "error: " + r.error().text();
  std::string out = fmt::format("{}|{}|{}|{}|{} {} {} {}|{}|", r->id, r->type, r->role, r->stopReason,
                                r->usage.inputTokens, r->usage.outputTokens, r->usage.cacheCreationInputTokens,
                                r->usage.cacheReadInputTokens, streamed);
  for (const auto& b : r->content) {
    out += fmt::format("[{}|{}|{}|{}|{}|{}]", b.type, b.text, b.id, b.name, b.input, b.content);
  }
  return out;
}

std::string readStream(std::string_view body, uint8_t pattern) {
  PieceBody piece(body, pattern);
  std::string streamed;
  auto r = kelto::parseSSEStream(
      kelto::Context::background(), piece, [&](std::string_view s) { streamed += "t:" + std::string(s); },
      [&](std::string_view s) { streamed += "r:" + std::string(s); });
  if (r) {
    for (const auto& b : r->content) {
      // A call is never stored without arguments: the API refuses it when it goes back.
      if (b.type == "tool_use") KELTO_CHECK(!b.input.empty());
    }
  }
  return digest(r, streamed);
}

// Lines with the "\r" of a "\r\n" dropped, and whether the reader stopped on an error.
std::pair<std::vector<std::string>, bool> readLines(std::string_view body, uint8_t pattern, size_t maxBytes) {
  PieceBody piece(body, pattern);
  std::vector<std::string> lines;
  for (;;) {
    auto line = piece.readLine(maxBytes);
    if (!line) return {lines, true};
    if (!*line) return {lines, false};
    KELTO_CHECK((*line)->size() <= maxBytes);
    KELTO_CHECK((*line)->find('\n') == std::string::npos);
    lines.push_back(std::move(**line));
  }
}

void checkLineReader(std::string_view body, uint8_t pattern, size_t maxBytes) {
  const auto whole = readLines(body, 0, maxBytes);
  KELTO_CHECK(readLines(body, pattern, maxBytes) == whole);
  if (whole.second) return;
  // Without an error the lines are the body itself.
  std::string expected;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    expected += body[i];
  }
  if (!expected.empty() && expected.back() == '\n') expected.pop_back();
  std::string joined;
  for (size_t i = 0; i < whole.first.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += whole.first[i];
  }
  KELTO_CHECK(joined == expected);
}

void checkTurnEvents(std::string_view body) {
  size_t start = 0;
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? body.size() : nl + 1;
    if (!line.starts_with("data:")) continue;
    auto ev = kelto::decodeSSEEvent(kelto::trimSpace(line.substr(5)));
    if (!ev) continue;
    // What the agent sends its clients reads back as the same event.
    const std::string encoded = kelto::encodeSSEEvent(*ev);
    auto again = kelto::decodeSSEEvent(encoded);
    KELTO_CHECK(again && kelto::encodeSSEEvent(*again) == encoded);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelto::fuzz::FuzzInput in(data, size);
  const uint8_t pattern = in.byte();
  const size_t maxLine = 1 + in.byte() % 64;
  const std::string_view body = in.rest();

  KELTO_CHECK(readStream(body, pattern) == readStream(body, 0));
  checkLineReader(body, pattern, maxLine);

  auto whole = kelto::parseAnthropicResponse(body);
  if (whole) {
    // An answer written back in the wire form reads as the same answer.
    auto wire = kelto::marshalJSON(*whole);
    KELTO_CHECK(wire.has_value());
    KELTO_CHECK(digest(kelto::parseAnthropicResponse(*wire), "") == digest(whole, ""));
  }
  (void)kelto::decodeAnthropicReply(kelto::Context::background(), body);
  checkTurnEvents(body);
  return 0;
}
