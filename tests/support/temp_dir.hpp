// A temporary folder removed with everything in it when the test ends.
#pragma once

#include <string>

namespace kelto::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes a whole file (test set-up; fails the test on error).
void writeTestFile(const std::string& path, const std::string& content);
std::string readTestFile(const std::string& path);

}  // namespace kelto::testing
