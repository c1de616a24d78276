// Bounded requests to outside services and the shared pieces of their answers.
#include "tools/internal/service_call.hpp"

#include <array>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/manager_address.hpp"

namespace kelto {

BoundedBody readBoundedBody(http::ResponseBody& body, size_t limit) {
  BoundedBody out;
  std::string text;
  std::array<char, 16384> buf;
  for (;;) {
    auto n = body.read(buf);
    if (!n) {
      out.readError = n.error();
      break;
    }
    if (*n == 0) break;
    // Tested before the append, so text never grows past limit, while an answer of exactly limit
    // bytes passes. With limit 10 and 8 bytes held, a piece of 2 is kept and a piece of 3 returns
    // with out.text unset.
    if (text.size() + *n > limit) {
      body.close();
      return out;
    }
    text.append(buf.data(), *n);
  }
  body.close();
  out.text = std::move(text);
  return out;
}

Result<ServiceAnswer> callService(http::ClientRequest req, std::string_view service, std::string_view failure) {
  auto resp = http::defaultTransport()->roundTrip(Context::background(), std::move(req));
  if (!resp) return failWrap(failure, resp.error());
  BoundedBody read = readBoundedBody(*resp->body, kServiceAnswerLimit);
  // An unset text means the limit was passed; a failed read always comes with its partial text, so
  // the two cases cannot be confused.
  if (!read.text) return failf("{} answer too large", service);
  if (read.readError) return failWrap(failure, *read.readError);
  // Any HTTP status counts as success here, so callers must test it themselves.
  return ServiceAnswer{resp->status, std::move(*read.text)};
}

std::string managerAPIURL(const Config& cfg, std::string_view path) {
  return managerBaseURL(cfg.managerHost) + std::string(path);
}

void setGatewayAuth(http::ClientRequest& req, const Config& cfg) {
  req.headers.set("Authorization", "Bearer " + cfg.gatewayToken);
}

std::optional<std::string> escapedSegments(std::string_view name) {
  std::vector<std::string> parts = split(name, "/");
  // Split before escaping, so that "/" stays a separator: "a/b" keeps its two segments, while
  // "a/../b" gives nullopt.
  for (std::string& p : parts) {
    if (p == "." || p == "..") return std::nullopt;
    p = pathEscape(p);
  }
  return join(parts, "/");
}

std::string answerText(std::string_view body) { return toValidUTF8(body); }

std::string indentedAnswer(std::string_view body) {
  auto parsed = parseOrderedJSON(body);
  if (!parsed) return answerText(body);
  return dumpJSONIndent(*parsed, 2);
}

std::string clipBytes(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The limit covers the text alone; the mark's three UTF-8 bytes come on top, so 9 bytes clipped
  // to 5 return 8.
  return std::string(text.substr(0, limit)) + "…";
}

}  // namespace kelto
