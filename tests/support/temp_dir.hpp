// A temporary folder removed with everything in it when the test ends.
#pragma once

#include <string>
#include <string_view>

namespace kelto::testing {

// Made under $TMPDIR (or /tmp); the path has its symbolic links resolved, so it compares equal to
// what the kernel reports for it (a child's working folder, /proc).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
  bool made_ = false;  // removes only a folder it made
  int owner_ = 0;      // and only in the process that made it, not in a forked child's exit
};

// Writes a whole file (test set-up; fails the test on error).
void writeTestFile(const std::string& path, const std::string& content);
std::string readTestFile(const std::string& path);

}  // namespace kelto::testing
