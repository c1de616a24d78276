// Process logger: whole lines written with one write(2) so concurrent writers never interleave.
#include "base/log.hpp"

#include <atomic>
#include <charconv>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/time.h>
#include <unistd.h>

namespace kelto {
namespace {

struct LogState {
  std::mutex mu;
  std::function<void(std::string_view)> sink;
  std::atomic<bool> discard{false};
  std::string prefix;  // under mu
  bool withSource = true;
  // The date and time of the last line, under mu: they change once a second, and formatting
  // them was most of a line's cost.
  time_t stampSecond = -1;
  std::string stamp;
};

LogState& state() {
  static LogState* s = new LogState();  // never destroyed: threads may log during exit
  return *s;
}

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

void logLine(const char* file, int line, std::string_view message) {
  LogState& s = state();
  if (s.discard.load(std::memory_order_relaxed)) return;
  const char* base = std::strrchr(file, '/');
  base = base ? base + 1 : file;

  struct timeval tv;
  gettimeofday(&tv, nullptr);
  std::lock_guard lk(s.mu);
  if (tv.tv_sec != s.stampSecond) {
    struct tm tmv;
    localtime_r(&tv.tv_sec, &tmv);
    s.stamp = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tmv.tm_year + 1900, tmv.tm_mon + 1,
                          tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    s.stampSecond = tv.tv_sec;
  }
  std::string out;
  out.reserve(s.prefix.size() + s.stamp.size() + std::strlen(base) + message.size() + 16);
  out += s.prefix;
  out += s.stamp;
  if (s.withSource) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, line).ptr;
    out.append(base).append(1, ':').append(digits, end).append(": ");
  }
  out.append(message);
  if (out.empty() || out.back() != '\n') out.push_back('\n');

  if (s.sink) {
    s.sink(out);
    return;
  }
  writeAll(STDERR_FILENO, out.data(), out.size());
}

void setLogStyle(std::string_view prefix, bool withSource) {
  std::lock_guard lk(state().mu);
  state().prefix = std::string(prefix);
  state().withSource = withSource;
}

void setLogDiscard(bool discard) { state().discard.store(discard); }

void setLogSinkForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard lk(state().mu);
  state().sink = std::move(sink);
}

}  // namespace kelto
