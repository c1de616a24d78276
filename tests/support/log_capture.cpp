// The log capture of tests.
#include "support/log_capture.hpp"

#include "base/log.hpp"

namespace kelto::testing {

LogCapture::LogCapture() {
  // The sink keeps this pointer, so the object must stay where it is while installed.
  setLogSinkForTesting([this](std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  });
}

// Must come before the members are destroyed, as the sink writes into them.
LogCapture::~LogCapture() { setLogSinkForTesting({}); }

// Gives a copy made under the lock, so a test can walk it while other threads go on logging.
std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::containing(std::string_view text) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const std::string& l : lines_) {
    if (l.find(text) != std::string::npos) out.push_back(l);
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lk(mu_);
  lines_.clear();
}

}  // namespace kelto::testing
