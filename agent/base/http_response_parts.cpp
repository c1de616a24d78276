// What the HTTP/1.1 and HTTP/2 servers' responses share.
#include "base/http_response_parts.hpp"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/text.hpp"

namespace kelto::http {

// Setting bit 0x20 folds A-Z onto a-z without letting neighbours in: '@' becomes 0x60, just below
// 'a', and '[' becomes 0x7B, just above 'z'. strchr also finds the terminating NUL, hence the
// extra test for 0.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// The view points into this thread's buffer: copy it before the thread can call again in a later
// second, and do not hand it to another thread.
std::string_view httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local time_t cached = -1;
  thread_local char buf[40];
  thread_local size_t len = 0;
  time_t now = ::time(nullptr);
  if (now != cached) {
    tm t{};
    gmtime_r(&now, &t);
    int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday % 7],
                          t.tm_mday, kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    len = n > 0 ? static_cast<size_t>(n) : 0;
    cached = now;
  }
  return {buf, len};
}

std::string_view sniffContentType(std::string_view data) {
  // Cutting here bounds the scans below; shorter or empty input is fine, and empty input ends up
  // as plain text.
  data = data.substr(0, kSniffLen);
  size_t ws = 0;
  while (ws < data.size() && std::strchr("\t\n\x0c\r ", data[ws]) != nullptr && data[ws] != 0) ++ws;
  // Leading whitespace is skipped for the HTML and XML checks only; the binary signatures must
  // start at the first byte.
  std::string_view rest = data.substr(ws);
  static constexpr std::string_view kHtml[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (std::string_view sig : kHtml) {
    // The strict size test keeps the read of the byte after the tag in range. That byte must be a
    // space or '>', so "<BODY>" is not taken for "<B".
    if (rest.size() > sig.size() && equalFoldASCII(rest.substr(0, sig.size()), sig) &&
        (rest[sig.size()] == ' ' || rest[sig.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (rest.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (data.starts_with("%PDF-")) return "application/pdf";
  if (data.starts_with("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "image/gif";
  if (data.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (data.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  if (data.starts_with("\x1f\x8b\x08")) return "application/x-gzip";
  if (data.starts_with("PK\x03\x04")) return "application/zip";
  // The length is given because the signature starts with NUL: as a C string it would be empty and
  // match all input.
  if (data.starts_with(std::string_view("\0asm", 4))) return "application/wasm";
  for (unsigned char c : data) {
    // Control bytes that occur in text pass: tab, LF, FF, CR and ESC (0x1B). Bytes from 0x80 up
    // pass too, so UTF-8 text is not called binary.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

bool bodyAllowedForStatus(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

// A write that does not fit is refused whole and not counted: with 10 declared and 8 written, a
// write of 3 fails and `written` stays 8.
Status countBodyWrite(bool bodyAllowed, const std::optional<uint64_t>& declared, uint64_t& written,
                      size_t n) {
  if (!bodyAllowed) return fail("http: request method or response status code does not allow body");
  if (declared && written + n > *declared) return fail("http: wrote more than the declared Content-Length");
  written += n;
  return {};
}

void keepForSniff(std::string& held, bool sent, std::string_view data) {
  // Once the header is sent a sample is of no use. The size test comes before the unsigned
  // subtraction; with 500 bytes held, at most 12 more are taken.
  if (!sent && held.size() < kSniffLen) held.append(data.substr(0, kSniffLen - held.size()));
}

}  // namespace kelto::http
