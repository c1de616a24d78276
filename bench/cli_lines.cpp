// 10 MB of stream-json text deltas through cliJSONLines and a dispatch on the type, beside a bare
// std::getline + nlohmann loop over the same bytes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "cli_engines/cli_lines.hpp"

using namespace kelto;
using Clock = std::chrono::steady_clock;

namespace {

// Appends whole lines until the size is reached, so the result may pass `bytes` by less than one
// line and always ends on a newline.
std::string makeInput(std::size_t bytes) {
  std::string out;
  const std::string line =
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"some streamed answer text of a typical delta size"}},"parent_tool_use_id":null})"
      "\n";
  while (out.size() < bytes) out += line;
  return out;
}

// What the engine does per line: parse, read the type and the delta text.
std::size_t dispatch(const nlohmann::json& j) {
  // A line that failed to parse arrives as a discarded value, which is not an object, and counts
  // as 0.
  if (!j.is_object()) return 0;
  auto t = j.find("type");
  if (t == j.end() || !t->is_string() || *t != "stream_event") return 0;
  // operator[] on a const json needs the key to exist; makeInput writes all three into each line.
  const auto& d = j["event"]["delta"]["text"];
  return d.is_string() ? d.get_ref<const std::string&>().size() : 0;
}

// `goRules` picks the parser, so two calls over the same reader show what parseCLIJSONLine costs
// beside plain nlohmann.
double viaReader(const std::string& input, bool goRules) {
  auto start = Clock::now();
  auto pos = std::make_shared<std::size_t>(0);
  auto lines = cliJSONLines(Context::background(), [&input, pos](const Context&, char* buf, std::size_t n) -> Result<std::size_t> {
    // With 10 bytes left and a 4096-byte buffer this copies 10; the next call returns 0, which
    // ends the input.
    std::size_t k = std::min(n, input.size() - *pos);
    std::memcpy(buf, input.data() + *pos, k);
    *pos += k;
    return k;
  });
  std::size_t total = 0;
  while (auto l = lines->receive(Context::background())) {
    if (goRules) {
      Result<nlohmann::json> j = parseCLIJSONLine(l->text);
      if (j) total += dispatch(*j);
    } else {
      total += dispatch(nlohmann::json::parse(l->text, nullptr, false));
    }
  }
  // Using the total keeps the parsing from being dropped as unused work.
  if (total == 0) std::puts("nothing read");
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The stream's copy of the input falls inside the timed span.
double viaGetline(const std::string& input) {
  auto start = Clock::now();
  std::istringstream in(input);
  std::size_t total = 0;
  for (std::string line; std::getline(in, line);) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    total += dispatch(j);
  }
  if (total == 0) std::puts("nothing read");
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy. `v` must not be empty; five samples give index 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const std::string input = makeInput(10 << 20);
  std::vector<double> reader, plain, bare;
  for (int i = 0; i < 5; ++i) {
    reader.push_back(viaReader(input, true));
    plain.push_back(viaReader(input, false));
    bare.push_back(viaGetline(input));
  }
  const double r = median(reader), p = median(plain), b = median(bare);
  std::printf("cliJSONLines + parseCLIJSONLine + dispatch: %.1f ms\n", r);
  // Both ratios divide by the getline loop: this one shows the reader alone, the last one the
  // reader with its parser.
  std::printf("cliJSONLines + nlohmann::json::parse + dispatch: %.1f ms (ratio %.2f)\n", p, p / b);
  std::printf("std::getline + nlohmann::json::parse + dispatch: %.1f ms\n", b);
  std::printf("ratio: %.2f\n", r / b);
}
