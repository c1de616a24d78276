// Files and folders made unwritable for a while, root included: the immutable attribute where
// the file system and the process allow it, else (for a process that mode bits bind) the write
// bits taken away.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kelto::testing {

class UnwritableFiles {
 public:
  // The existing ones of paths made unwritable; null, with the reason in *why, when this process
  // cannot do it here (root without the right to set the immutable attribute).
  static std::unique_ptr<UnwritableFiles> make(const std::vector<std::string>& paths, std::string* why);
  ~UnwritableFiles() { restore(); }
  UnwritableFiles(const UnwritableFiles&) = delete;
  UnwritableFiles& operator=(const UnwritableFiles&) = delete;

  // Makes them writable again as they were; later calls do nothing.
  void restore();

 private:
  struct Entry {
    std::string path;
    bool immutable = false;  // else mode bits
    mode_t mode = 0;
  };
  UnwritableFiles() = default;
  std::vector<Entry> done_;
};

}  // namespace kelto::testing
