// The same-origin check and the same-origin JSON guards.
#include "core/same_origin.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "core/json_response.hpp"

namespace kelto {
namespace {

struct OriginURL {
  std::string scheme;  // lower-cased
  std::string host;    // host and port as written, percent escapes decoded
};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Bytes a URL host may hold unescaped: letters, digits, the sub-delims, the few others URL
// parsers tolerate, and any non-ASCII byte; the rest make the URL unparsable.
bool hostChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

std::optional<std::string> unescapeHost(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      // Escaped ASCII is refused in a host, except "%25" (the zone separator).
      if (hexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
      continue;
    }
    if (!hostChar(c)) return std::nullopt;
    out += c;
  }
  return out;
}

// ":" followed by digits only, or nothing.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The scheme and host of an Origin value, read as Go's url.Parse reads a URL; nullopt where it
// would fail. A value without a scheme ("null") parses, with an empty scheme.
std::optional<OriginURL> parseOrigin(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  OriginURL u;
  std::string_view rest = s;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool later = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter || (i > 0 && later)) {
      ++i;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      u.scheme = toLowerASCII(s.substr(0, i));
      rest = s.substr(i + 1);
    }
    break;  // anything else: no scheme, the whole text is a path
  }
  if (u.scheme.empty()) {
    // A relative reference whose first segment holds a colon is refused.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return std::nullopt;
    return u;
  }
  if (!rest.starts_with("//")) return u;
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;  // missing ']' in host
    port = authority.substr(close + 1);
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    port = authority.substr(colon);
  }
  if (!validOptionalPort(port)) return std::nullopt;
  auto host = unescapeHost(authority);
  if (!host) return std::nullopt;
  u.host = std::move(*host);
  return u;
}

}  // namespace

bool geminiLiveSameOrigin(const http::Request& r) {
  std::string origin = r.headers.get("Origin");
  if (!origin.empty()) {
    auto u = parseOrigin(origin);
    if (!u) return false;
    if (u->scheme != "http" && u->scheme != "https") return false;
    return u->host == r.host;
  }
  const std::string site = r.headers.get("Sec-Fetch-Site");
  return site.empty() || site == "same-origin" || site == "none";
}

namespace {

struct RefusingHandler {
  std::string refusal;
  http::Handler inner;
  void operator()(http::ResponseWriter& w, http::Request& r) const { inner(w, r); }
};

}  // namespace

http::Handler withSameOriginRefusal(std::string_view text, http::Handler handler) {
  return RefusingHandler{std::string(text), std::move(handler)};
}

std::optional<std::string> sameOriginRefusalOf(const http::Handler& handler) {
  const auto* tagged = handler.target<RefusingHandler>();
  if (tagged == nullptr) return std::nullopt;
  return tagged->refusal;
}

bool stateChangingMethod(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

bool sameOriginJSON(http::ResponseWriter& w, const http::Request& r) {
  if (!geminiLiveSameOrigin(r) || !r.headers.get("Content-Type").starts_with("application/json")) {
    jsonError(w, 403, "same-origin JSON request required");
    return false;
  }
  return true;
}

bool geminiLivePOST(http::ResponseWriter& w, const http::Request& r) {
  if (r.method != "POST") {
    jsonError(w, 405, "POST required");
    return false;
  }
  return sameOriginJSON(w, r);
}

}  // namespace kelto
