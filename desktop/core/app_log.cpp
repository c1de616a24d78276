// Appends with O_APPEND under one lock, so writers never interleave and a failed open never
// replaces what the file already holds.
#include "desktop/core/app_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

#include "base/files.hpp"
#include "desktop/core/places.hpp"

namespace keltomac {

std::string logURL() { return logDir() + "/browser.log"; }

void logLine(std::string_view text) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line = std::string(stamp) + " " + std::string(text) + "\n";

  std::lock_guard lock(mu);
  // A folder that cannot be made shows up as the open failing below.
  (void)kelto::makeDirs(logDir(), 0700);
  int fd = ::open(logURL().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace keltomac
