// The line reader of CLI children: a growing buffer up to the line limit, one element per line.
#include "cli_engines/cli_lines.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/json.hpp"

namespace kelto {
namespace {

using Batch = std::vector<CLIJSONLine>;

void readLines(const Context& ctx, const CLIReadFunc& read, std::size_t maxLine, Channel<Batch>& out) {
  std::string buf(std::min(kCLILineStart, maxLine + 1), '\0');
  std::size_t start = 0, end = 0;  // unread bytes are buf[start, end)
  Batch batch;
  auto flush = [&] {
    if (batch.empty()) return true;
    bool sent = out.send(ctx, std::move(batch));
    batch = Batch();
    return sent;
  };
  auto fault = [&](Error err) {
    batch.push_back({{}, std::move(err)});
    (void)flush();
  };
  auto tooLong = [&] { fault(Error(fmt::format("token too long: line over {} bytes", maxLine))); };
  for (;;) {
    // Every whole line already in the buffer goes over in one batch.
    for (;;) {
      const void* nl = std::memchr(buf.data() + start, '\n', end - start);
      if (nl == nullptr) break;
      std::size_t pos = static_cast<const char*>(nl) - buf.data();
      std::size_t stop = pos > start && buf[pos - 1] == '\r' ? pos - 1 : pos;
      if (stop - start > maxLine) return tooLong();
      batch.push_back({buf.substr(start, stop - start), std::nullopt});
      start = pos + 1;
    }
    if (!flush()) return;
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == buf.size()) {
      // One byte of slack past the limit: a full-size line may still end in "\r\n".
      if (buf.size() > maxLine + 1) return tooLong();
      buf.resize(std::min(buf.size() * 2, maxLine + 2));
    }
    Result<std::size_t> n = read(ctx, buf.data() + end, buf.size() - end);
    if (!n) {
      if (!ctx.done()) fault(n.error());
      return;
    }
    if (*n == 0) {
      if (end > 0) {
        std::size_t stop = buf[end - 1] == '\r' ? end - 1 : end;
        if (stop > maxLine) return tooLong();
        batch.push_back({buf.substr(0, stop), std::nullopt});
        (void)flush();
      }
      return;
    }
    end += *n;
  }
}

}  // namespace

std::optional<CLIJSONLine> CLILines::take(std::optional<std::vector<CLIJSONLine>> batch) {
  if (!batch) return std::nullopt;
  held_ = std::move(*batch);
  next_ = 0;
  if (held_.empty()) return std::nullopt;
  return std::move(held_[next_++]);
}

std::optional<CLIJSONLine> CLILines::receive(const Context& ctx) {
  if (next_ < held_.size()) return std::move(held_[next_++]);
  return take(batches_.receive(ctx));
}

std::optional<CLIJSONLine> CLILines::receiveUntil(const Context& ctx, std::chrono::steady_clock::time_point deadline) {
  if (next_ < held_.size()) return std::move(held_[next_++]);
  return take(batches_.receiveUntil(ctx, deadline));
}

Result<nlohmann::json> parseCLIJSONLine(std::string_view line) {
  nlohmann::json j = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
  if (!j.is_discarded()) return j;
  // Refused (bad UTF-8, a lone surrogate, a number past the double range, no JSON at all): the
  // Go-rule parser repairs what it can and names the fault.
  return parseJSON(line);
}

std::shared_ptr<CLILines> cliJSONLines(const Context& ctx, CLIReadFunc read, std::size_t maxLine) {
  auto out = std::make_shared<CLILines>(kCLILinesQueue);
  std::thread([ctx, read = std::move(read), maxLine, out] {
    readLines(ctx, read, maxLine, out->batches());
    out->batches().close();
  }).detach();
  return out;
}

}  // namespace kelto
