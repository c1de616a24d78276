// The line reader of CLI children: a growing buffer up to the line limit, one element per line.
#include "cli_engines/cli_lines.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace kelto {
namespace {

void readLines(const Context& ctx, const CLIReadFunc& read, std::size_t maxLine, Channel<CLIJSONLine>& out) {
  std::string buf(std::min(kCLILineStart, maxLine + 1), '\0');
  std::size_t start = 0, end = 0;  // unread bytes are buf[start, end)
  auto emit = [&](CLIJSONLine line) { return out.send(ctx, std::move(line)); };
  for (;;) {
    // Deliver every whole line already in the buffer.
    for (;;) {
      const void* nl = std::memchr(buf.data() + start, '\n', end - start);
      if (nl == nullptr) break;
      std::size_t pos = static_cast<const char*>(nl) - buf.data();
      std::size_t stop = pos > start && buf[pos - 1] == '\r' ? pos - 1 : pos;
      if (stop - start > maxLine) {
        (void)emit({{}, Error(fmt::format("token too long: line over {} bytes", maxLine))});
        return;
      }
      if (!emit({buf.substr(start, stop - start), std::nullopt})) return;
      start = pos + 1;
    }
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == buf.size()) {
      // One byte of slack past the limit: a full-size line may still end in "\r\n".
      if (buf.size() > maxLine + 1) {
        (void)emit({{}, Error(fmt::format("token too long: line over {} bytes", maxLine))});
        return;
      }
      buf.resize(std::min(buf.size() * 2, maxLine + 2));
    }
    Result<std::size_t> n = read(ctx, buf.data() + end, buf.size() - end);
    if (!n) {
      if (!ctx.done()) (void)emit({{}, n.error()});
      return;
    }
    if (*n == 0) {
      if (end > 0) {
        std::size_t stop = buf[end - 1] == '\r' ? end - 1 : end;
        if (stop > maxLine) {
          (void)emit({{}, Error(fmt::format("token too long: line over {} bytes", maxLine))});
          return;
        }
        (void)emit({buf.substr(0, stop), std::nullopt});
      }
      return;
    }
    end += *n;
  }
}

}  // namespace

std::shared_ptr<Channel<CLIJSONLine>> cliJSONLines(const Context& ctx, CLIReadFunc read, std::size_t maxLine) {
  auto out = std::make_shared<Channel<CLIJSONLine>>(kCLILinesQueue);
  std::thread([ctx, read = std::move(read), maxLine, out] {
    readLines(ctx, read, maxLine, *out);
    out->close();
  }).detach();
  return out;
}

}  // namespace kelto
