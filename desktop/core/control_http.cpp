/*
 * Turns the bytes of one connection into a request or an error answer, and a JSON value into the
 * bytes sent back. Nothing is kept between calls: readControlRequest starts again from the first
 * byte each time, so the caller passes everything received so far. It checks head size, request
 * line, headers, signs of a web page, token and body length in that order, and the first failure
 * decides the answer. controlQuery can then split the target of an accepted request, and
 * controlAnswer writes the response.
 */
#include "desktop/core/control_http.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "base/crypto.hpp"

namespace keltomac {
namespace {

std::string controlHttpLower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s, std::string_view chars = " \t") {
  auto b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// Gives at least one piece even for empty text, so the first can be taken unchecked; a&&b gives a,
// an empty piece and b. Pieces point into s, which must outlive them, and sep must not be empty.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (true) {
    auto pos = s.find(sep, at);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(at));
      return out;
    }
    out.push_back(s.substr(at, pos - at));
    at = pos + sep.size();
  }
}

// UTF-8 with every invalid sequence replaced, as the head is decoded.
std::string lossyUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  auto cont = [&](size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // Length by first byte; 0 for stray continuation bytes, C0, C1 and F5 upward, which can't
    // begin a character.
    size_t n = c < 0x80                        ? 1
               : (c >> 5) == 0x6 && c >= 0xC2  ? 2
               : (c >> 4) == 0xE               ? 3
               : (c >> 3) == 0x1E && c <= 0xF4 ? 4
                                               : 0;
    bool ok = n > 0;
    for (size_t k = 1; ok && k < n; ++k) ok = cont(i + k);
    if (ok && n == 3) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      // E0 followed by less than A0 would be an overlong form, ED followed by A0 or more a
      // surrogate.
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && n == 4) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so a good character right after a bad byte is kept; ED A0 80
      // becomes three replacement characters.
      ++i;
    }
  }
  return out;
}

ControlRefused refuse(int status, std::string_view error) {
  return {status, std::string(error), std::nullopt};
}

bool hasWhitespace(std::string_view s) {
  return std::ranges::any_of(s, [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

bool isLoopbackHost(std::string_view host, int port) {
  std::string h = controlHttpLower(trim(host, " \t\r\n\v\f"));
  std::string suffix(1, ':');
  suffix += std::to_string(port);
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    // With port 8080, localhost and LOCALHOST:8080 pass, localhost:8081 does not.
    if (h == name || h == std::string(name) + suffix) return true;
  }
  return false;
}

// Names must already be in lower case, as readControlRequest stores them. Browsers add these
// headers themselves, and a page's scripts can't set or remove them.
std::optional<std::string> controlRefusal(const ControlHeaders& headers, int port) {
  if (headers.contains("origin")) return "Origin header";
  for (const auto& [name, value] : headers) {
    if (name.starts_with("sec-fetch-")) return "Fetch Metadata header";
  }
  if (auto it = headers.find("host"); it != headers.end() && !isLoopbackHost(it->second, port)) {
    return "non-loopback Host";
  }
  return std::nullopt;
}

ControlReadResult readControlRequest(std::string_view buffer, bool finished,
                                     const ControlReadOptions& options) {
  auto end = buffer.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // Refused without waiting for the end of the head, so a peer that never sends it can't make
    // the buffer grow on.
    if (buffer.size() > kControlHeadLimit) return refuse(431, "request headers too large");
    if (!finished) return ControlNeedMore{};
    return ControlDrop{};
  }
  if (end > kControlHeadLimit) return refuse(431, "request headers too large");

  // Replacing bad bytes can change the length, so the body is later found from end in the raw
  // buffer, not from this copy.
  std::string head = lossyUTF8(buffer.substr(0, end));
  auto lines = split(head, "\r\n");
  auto parts = split(lines[0], " ");
  // Two spaces in a row give an extra empty part and are refused, as are targets that don't start
  // with a single slash.
  if (parts.size() != 3 || !parts[1].starts_with("/") || parts[1].starts_with("//") ||
      (parts[2] != "HTTP/1.0" && parts[2] != "HTTP/1.1")) {
    return refuse(400, "invalid request line");
  }
  ControlRequest req;
  req.method = std::string(parts[0]);
  req.target = std::string(parts[1]);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') {
      return refuse(400, "invalid header");
    }
    std::string name = controlHttpLower(line.substr(0, colon));
    // A repeated header is refused so that no check below has to choose between two values.
    if (hasWhitespace(name) || req.headers.contains(name)) return refuse(400, "ambiguous header");
    req.headers.emplace(std::move(name), std::string(trim(line.substr(colon + 1))));
  }

  // Comes before the token check, so a web page gets 403 even with the right token.
  if (auto reason = controlRefusal(req.headers, options.port)) {
    return ControlRefused{403, std::string(kWebPageRefusal),
                          "[control] refused browser request (" + *reason + ")"};
  }
  if (options.token) {
    // Scheme compared without regard to case; the token itself in constant time.
    std::string presented;
    if (auto it = req.headers.find("authorization"); it != req.headers.end()) {
      std::string_view v = it->second;
      // The scheme and its space are 7 characters. Another scheme leaves presented empty, which
      // ends in 401 like a missing header.
      if (v.size() > 7 && controlHttpLower(v.substr(0, 7)) == "bearer ") presented = std::string(trim(v.substr(7)));
    }
    if (presented.empty() || !kelto::constantTimeEqual(presented, *options.token)) {
      return ControlRefused{401, std::string(kTokenRequired),
                            "[control] refused request without the control token"};
    }
  }
  if (req.headers.contains("transfer-encoding")) return refuse(400, "transfer encoding is not supported");

  std::string_view lengthText = "0";
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) lengthText = it->second;
  long long length = 0;
  // from_chars alone would take -5; the digit test stops it, and ec catches a number too large for
  // long long.
  bool digits =
      !lengthText.empty() && std::ranges::all_of(lengthText, [](char c) { return c >= '0' && c <= '9'; });
  auto [ptr, ec] = std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
  if (!digits || ec != std::errc() || ptr != lengthText.data() + lengthText.size()) {
    return refuse(400, "invalid content length");
  }
  if (static_cast<unsigned long long>(length) > kControlBodyLimit)
    return refuse(413, "request body too large");

  size_t bodyStart = end + 4;
  size_t have = buffer.size() - bodyStart;
  if (have < static_cast<size_t>(length)) {
    if (!finished) return ControlNeedMore{};
    return refuse(400, "incomplete request body");
  }
  // Bytes after the stated length are dropped.
  req.body = std::string(buffer.substr(bodyStart, static_cast<size_t>(length)));
  return req;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Valid text comes through lossyUTF8 unchanged, so a difference means bad bytes: %FF decodes to
  // one byte, which would become three.
  if (lossyUTF8(out) != out) return std::nullopt;
  return out;
}

// For /x?a=1&b&a=2 the result is a as 2 and b as empty: the last of equal names wins, and pieces
// without a name are skipped.
std::map<std::string, std::string> controlQuery(std::string_view target) {
  std::map<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string_view::npos || q + 1 >= target.size()) return out;
  for (auto piece : split(target.substr(q + 1), "&")) {
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    if (name.empty()) continue;
    std::string value;
    if (eq != std::string_view::npos) {
      auto raw = piece.substr(eq + 1);
      // A value with a bad escape is kept as it was sent: 50% stays 50%.
      value = percentDecode(raw).value_or(std::string(raw));
    }
    out[std::string(name)] = std::move(value);
  }
  return out;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

std::string controlAnswer(int status, const nlohmann::json& value) {
  std::string body;
  try {
    body = value.dump();
  } catch (const nlohmann::json::exception&) {
    // dump throws on strings that aren't UTF-8. The answer then keeps its status with an empty
    // object, and the length below is taken from the body really sent.
    body = "{}";
  }
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonPhrase(status)) + "\r\n";
  out += "Content-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "X-Content-Type-Options: nosniff\r\n";
  out += "Cross-Origin-Resource-Policy: same-origin\r\n";
  out += "Cache-Control: no-store\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace keltomac
