// The soft limit of open files raised for a test that holds thousands of connections, and put
// back afterwards.
#pragma once

#include <algorithm>
#include <string>
#include <sys/resource.h>

namespace kelto::testing {

class ScopedFileLimit {
 public:
  explicit ScopedFileLimit(rlim_t need) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) {
      why_ = "getrlimit failed";
      return;
    }
    if (saved_.rlim_max != RLIM_INFINITY && saved_.rlim_max < need) {
      why_ = "needs " + std::to_string(need) + " file descriptors; the hard limit is " +
             std::to_string(saved_.rlim_max);
      return;
    }
    rlimit raised = saved_;
    raised.rlim_cur = std::max<rlim_t>(saved_.rlim_cur, need);
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      why_ = "setrlimit failed";
      return;
    }
    raised_ = true;
  }
  ~ScopedFileLimit() {
    if (raised_) (void)::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  ScopedFileLimit(const ScopedFileLimit&) = delete;
  ScopedFileLimit& operator=(const ScopedFileLimit&) = delete;

  bool ok() const { return raised_; }
  // Why the limit could not be raised (tests skip with it).
  const std::string& why() const { return why_; }

 private:
  rlimit saved_{};
  bool raised_ = false;
  std::string why_;
};

}  // namespace kelto::testing
