// Collects the process log while alive, for tests that check what was logged.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::testing {

// Installs itself as the log sink on construction and removes the sink on destruction (there is
// one sink per process, so one capture at a time). Lines arrive from any thread.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, each without its line feed.
  std::vector<std::string> lines() const;
  // The lines that contain text.
  std::vector<std::string> containing(std::string_view text) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kelto::testing
