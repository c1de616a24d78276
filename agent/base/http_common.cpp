// Header maps, status texts and URL path helpers.
#include "base/http_common.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"

namespace kelto::http {
namespace {

// Only A-Z is folded, independent of locale; bytes of 0x80 and above must match exactly. Different
// lengths settle the answer before any byte is compared.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Returns -1 for a character that is no hex digit, so percentDecode can test the sign instead of
// checking the character first.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// An absent field and one sent with an empty value both give ""; has() tells them apart.
std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

// One entry per field in arrival order. A comma-separated list inside one field is not split.
std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return equalFold(f.first, name); });
}

// The field moves to the end, since the old ones are erased before the new one is appended.
// Neither view may point into this object's own fields: remove() would invalidate it before add()
// copies it.
void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
}

// The views point at string literals, so they never expire. Response::writeHeader takes the empty
// default as its cue to write "status code 599" or the like instead.
std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 529: return "Site Overloaded";
    default: return "";
  }
}

// On failure `out` holds what was decoded up to the bad escape, so use it only after true. `in`
// must not view `out`, which is cleared first.
bool percentDecode(std::string_view in, std::string& out, bool plusAsSpace) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%41" passes with 2 < 3, while "%4" fails with 2 >=
      // 2.
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]);
      int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2F" gives 2 * 16 + 15 = 47, which is '/'. "%00" is accepted too and puts a NUL byte into
      // the result.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// A parameter with a malformed escape is dropped whole and the rest still count: "a=1&&b&c=%zz"
// gives (a, 1) and (b, "").
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view part = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string k, v;
    // Splitting comes before decoding, so an encoded "%26" or "%3D" stays data and does not act as
    // a separator. Without '=', `eq` is npos and the whole part becomes the name.
    if (!percentDecode(part.substr(0, eq), k, true)) continue;
    if (eq != std::string_view::npos && !percentDecode(part.substr(eq + 1), v, true)) continue;
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

// Splits at slashes and treats the kept segments as a stack: "/a//b/../c/" leaves a and c, giving
// "/a/c/". A relative path gains a leading slash.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Noted up front because the loop drops the empty segment that a final slash leaves behind.
  bool trailing = p.size() > 1 && p.back() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // With a final slash `i` reaches p.size(), where substr still gives a valid empty segment; the
  // step after it ends the loop.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // A ".." with nothing left to remove is ignored, so the result cannot climb above the root:
      // "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : parts) {
    out.push_back('/');
    out.append(s);
  }
  // Returning here keeps the trailing slash from being added to a bare root: "/../" gives "/", not
  // "//".
  if (out.empty()) return "/";
  // Go keeps a trailing slash of the original path (also after "." or "..").
  if (trailing) out.push_back('/');
  return out;
}

void appendFormField(std::string& body, std::string_view boundary, std::string_view name, std::string_view value) {
  body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", boundary, name);
  body += value;
  // This line break belongs to the delimiter that follows, not to the value, so the next part or
  // the closing boundary can be appended directly.
  body += "\r\n";
}

void appendFormFileHeader(std::string& body, std::string_view boundary, std::string_view name,
                          std::string_view fileName) {
  // Quotes and backslashes escaped as Go's multipart writer does; line breaks percent-encoded as
  // browsers do, so that no name can begin a header of its own.
  std::string quoted;
  // The file name `a"b` becomes `a\"b`, so the quote does not end the filename parameter early.
  for (char c : fileName) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '\r') {
      quoted += "%0D";
    } else if (c == '\n') {
      quoted += "%0A";
    } else {
      quoted += c;
    }
  }
  body += fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      boundary, name, quoted);
}

void appendFormFile(std::string& body, std::string_view boundary, std::string_view name, std::string_view fileName,
                    std::string_view data) {
  appendFormFileHeader(body, boundary, name, fileName);
  body += data;
  body += "\r\n";
}

}  // namespace kelto::http
