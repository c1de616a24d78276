// Fuzz target: the stdio MCP server's line reader with its cap, and the request decoder behind
// it. The first byte sets the cap (small, so inputs reach it), the second how the input is cut
// into reads. The cuts never change the lines; no line handed out is over the cap or holds a
// line break; the reader never holds more than the cap; what a request decodes to encodes again
// as JSON, as the relay sends it on.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "mcp/mcp.hpp"

namespace {

using Line = kelto::MCPLineReader::Line;

bool same(const std::vector<Line>& a, const std::vector<Line>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].text != b[i].text || a[i].tooLong != b[i].tooLong) return false;
  }
  return true;
}

// The lines as the reader promises them, from the whole input at once.
std::vector<Line> expected(std::string_view in, size_t cap) {
  std::vector<Line> out;
  while (!in.empty()) {
    const size_t nl = in.find('\n');
    const std::string_view line = in.substr(0, nl);
    if (line.size() > cap) {
      out.push_back({std::string(line.substr(0, std::min(kelto::MCPLineReader::kKeptHead, cap + 1))), true});
    } else if (nl != std::string_view::npos) {
      out.push_back({std::string(line), false});
    }
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<Line> readInPieces(std::string_view in, size_t cap, uint8_t pattern) {
  kelto::MCPLineReader reader(cap);
  std::vector<Line> out;
  size_t reads = 0;
  while (!in.empty()) {
    size_t n = pattern == 0 ? in.size() : 1 + (pattern + 13 * reads++) % pattern;
    n = std::min(n, in.size());
    reader.feed(in.substr(0, n), [&](Line l) { out.push_back(std::move(l)); });
    KELTO_CHECK(reader.buffered() <= cap);
    in.remove_prefix(n);
  }
  return out;
}

void decode(const Line& line) {
  auto req = kelto::decodeMCPRequest(kelto::trimSpace(line.text));
  if (!req) return;
  KELTO_CHECK(kelto::parseJSON(kelto::encodeMCPRequest(*req)).has_value());
  if (!req->id.empty()) KELTO_CHECK(kelto::parseJSON(req->id).has_value());
  const kelto::MCPResponse resp{.id = req->id, .result = nlohmann::ordered_json::object()};
  KELTO_CHECK(kelto::parseJSON(kelto::encodeMCPResponse(resp)).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelto::fuzz::FuzzInput in(data, size);
  const size_t cap = 1 + in.byte();
  const uint8_t pattern = in.byte();
  const std::string_view input = in.rest();

  const std::vector<Line> want = expected(input, cap);
  const std::vector<Line> whole = readInPieces(input, cap, 0);
  KELTO_CHECK(same(whole, want));
  KELTO_CHECK(same(readInPieces(input, cap, pattern), want));
  for (const Line& l : whole) {
    KELTO_CHECK(l.text.find('\n') == std::string::npos);
    KELTO_CHECK(l.tooLong ? l.text.size() <= kelto::MCPLineReader::kKeptHead : l.text.size() <= cap);
    if (!l.tooLong) decode(l);
  }
  return 0;
}
