// Ranges and conditional requests over an open file or bytes in memory.
#include "base/serve_content.hpp"

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>

namespace kelto::http {
namespace {

constexpr size_t kServeContentChunk = 64 * 1024;

struct Range {
  std::uint64_t start = 0, length = 0;
};

// nullopt: no usable range (absent, malformed or several: the whole file); a range of length 0
// with start == size: unsatisfiable.
std::optional<Range> parseRange(std::string_view ranges, std::uint64_t size, bool& unsatisfiable) {
  unsatisfiable = false;
  if (!ranges.starts_with("bytes=")) return std::nullopt;
  ranges.remove_prefix(6);
  if (ranges.find(',') != std::string_view::npos) return std::nullopt;
  ranges = trimSpace(ranges);
  const size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first = trimSpace(ranges.substr(0, dash)), last = trimSpace(ranges.substr(dash + 1));
  if (first.empty()) {
    auto n = parseInt(last);
    if (!n || *n < 0 || last.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    if (*n == 0 || size == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    const auto len = std::min<std::uint64_t>(static_cast<std::uint64_t>(*n), size);
    return Range{size - len, len};
  }
  auto a = parseInt(first);
  if (!a || *a < 0 || first.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const auto start = static_cast<std::uint64_t>(*a);
  if (start >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  std::uint64_t end = size - 1;
  if (!last.empty()) {
    auto b = parseInt(last);
    if (!b || *b < *a || last.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    end = std::min<std::uint64_t>(static_cast<std::uint64_t>(*b), size - 1);
  }
  return Range{start, end - start + 1};
}

std::optional<SysTime> headerDate(const Request& r, std::string_view name) {
  const std::string v = r.headers.get(name);
  if (v.empty()) return std::nullopt;
  auto t = parseHTTPDate(v);
  if (!t) return std::nullopt;
  return *t;
}

// The body source: at most `want` bytes from `offset` into buf; 0 or less ends the body.
using ReadAt = std::function<ssize_t(char* buf, size_t want, std::uint64_t offset)>;

void serveContent(ResponseWriter& w, const Request& r, const ReadAt& readAt, std::uint64_t size,
                  SysTime modTime) {
  // HTTP dates hold whole seconds.
  const SysTime mod = std::chrono::floor<std::chrono::seconds>(modTime);
  const bool known = modTime.time_since_epoch().count() > 0;
  if (known) w.header().set("Last-Modified", formatHTTPDate(mod));
  if (auto ius = headerDate(r, "If-Unmodified-Since"); known && ius && mod > *ius) {
    w.writeHeader(412);
    return;
  }
  if (auto ims = headerDate(r, "If-Modified-Since");
      known && ims && !r.headers.has("If-None-Match") && (r.method == "GET" || r.method == "HEAD") && mod <= *ims) {
    w.header().remove("Content-Type");
    w.writeHeader(304);
    return;
  }
  w.header().set("Accept-Ranges", "bytes");
  std::uint64_t offset = 0, length = size;
  int status = 200;
  std::string rangeHeader = r.headers.get("Range");
  if (const std::string ifRange = r.headers.get("If-Range"); !rangeHeader.empty() && !ifRange.empty()) {
    auto t = parseHTTPDate(ifRange);
    if (!t || !known || *t != mod) rangeHeader.clear();  // changed since: the whole file
  }
  if (!rangeHeader.empty()) {
    bool unsatisfiable = false;
    if (auto range = parseRange(rangeHeader, size, unsatisfiable)) {
      offset = range->start;
      length = range->length;
      status = 206;
      w.header().set("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                          std::to_string(offset + length - 1) + "/" + std::to_string(size));
    } else if (unsatisfiable) {
      w.header().set("Content-Range", "bytes */" + std::to_string(size));
      w.header().set("Content-Type", "text/plain; charset=utf-8");
      w.writeHeader(416);
      (void)w.write("invalid range: failed to overlap\n");  // the status says it
      return;
    }
  }
  w.header().set("Content-Length", std::to_string(length));
  w.writeHeader(status);
  if (r.method == "HEAD") return;
  std::string buf(kServeContentChunk, '\0');
  while (length > 0) {
    if (r.ctx().done()) return;
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(length, kServeContentChunk));
    const ssize_t n = readAt(buf.data(), want, offset);
    if (n <= 0) return;  // the file shrank or failed: the short body tells the client
    if (!w.write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
}

}  // namespace

void serveFileContent(ResponseWriter& w, const Request& r, int fd, std::uint64_t size, SysTime modTime) {
  serveContent(
      w, r,
      [fd](char* buf, size_t want, std::uint64_t offset) {
        return ::pread(fd, buf, want, static_cast<off_t>(offset));
      },
      size, modTime);
}

void serveBytesContent(ResponseWriter& w, const Request& r, std::string_view data) {
  serveContent(
      w, r,
      [data](char* buf, size_t want, std::uint64_t offset) -> ssize_t {
        if (offset >= data.size()) return 0;
        const size_t n = std::min<std::uint64_t>(want, data.size() - offset);
        std::memcpy(buf, data.data() + offset, n);
        return static_cast<ssize_t>(n);
      },
      data.size(), SysTime{});
}

}  // namespace kelto::http
