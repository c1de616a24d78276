// JSON replies, encoded as the agent's peers expect: Go's encoder bytes (HTML characters and
// U+2028/U+2029 escaped, invalid UTF-8 replaced).
#include "core/json_response.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "base/json.hpp"

namespace kelto {
namespace {

void writeJSON(http::ResponseWriter& w, int status, std::string body) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(status);
  body.push_back('\n');
  // Ignored on purpose: the status is already on the wire.
  (void)w.write(body);
}

}  // namespace

void plainTextError(http::ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  // Ignored on purpose: the status is already on the wire.
  (void)w.write(std::string(text) + "\n");
}

std::string readBodyPrefix(http::Request& r, size_t limit) {
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    size_t want = std::min(sizeof buf, limit - out.size());
    auto n = r.readSome(std::span<char>(buf, want));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

void jsonResponse(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  writeJSON(w, status, marshalGoCompact(value));
}

void jsonResponse(http::ResponseWriter& w, int status, const nlohmann::json& value) {
  writeJSON(w, status, marshalGoCompact(value));
}

void jsonError(http::ResponseWriter& w, int status, std::string_view message) {
  nlohmann::ordered_json j;
  j["error"] = std::string(message);
  jsonResponse(w, status, j);
}

void respondNotAvailable(http::ResponseWriter& w, std::string_view feature) {
  jsonError(w, 501, fmt::format("{} is not available in this build yet", feature));
}

http::Handler notAvailableHandler(std::string feature) {
  return [feature = std::move(feature)](http::ResponseWriter& w, http::Request&) {
    respondNotAvailable(w, feature);
  };
}

}  // namespace kelto
