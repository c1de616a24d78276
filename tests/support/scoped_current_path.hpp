// The working folder changed for a test and put back afterwards.
#pragma once

#include <filesystem>
#include <string>

namespace kelto::testing {

class ScopedCurrentPath {
 public:
  explicit ScopedCurrentPath(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCurrentPath() { std::filesystem::current_path(saved_); }
  ScopedCurrentPath(const ScopedCurrentPath&) = delete;
  ScopedCurrentPath& operator=(const ScopedCurrentPath&) = delete;

 private:
  std::filesystem::path saved_;
};

}  // namespace kelto::testing
