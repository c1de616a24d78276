// A folder opened as a root: every access through it resolves inside it (openat2 with
// RESOLVE_BENEATH), so no "..", absolute path or symbolic link reaches anything outside.
#pragma once

#include <string>
#include <string_view>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>

#include "base/error.hpp"
#include "base/files.hpp"

namespace kelto {

struct DirName {
  std::string name;
  unsigned char type;  // d_type: DT_DIR, DT_REG, DT_LNK, ... or DT_UNKNOWN
};
// Up to limit entries of the open folder fd (not closed, nor its position moved), in the
// system's order, "." and ".." left out.
[[nodiscard]] Result<std::vector<DirName>> readDirNames(int fd, size_t limit, std::string_view pathForErrors);

class RootedDir {
 public:
  // Opens path (which may itself be reached through links) as the root.
  [[nodiscard]] static Result<RootedDir> open(const std::string& path);
  // The folder rel inside this root as a root of its own; a final symbolic link is not followed.
  [[nodiscard]] Result<RootedDir> sub(const std::string& rel) const;

  int fd() const { return fd_.get(); }

  // openat2 of rel inside the root (O_CLOEXEC added). Leaving the root fails with
  // "<op> <rel>: path escapes from parent" (errno EXDEV).
  [[nodiscard]] Result<UniqueFd> openFile(const std::string& rel, int flags, mode_t mode = 0) const;
  // The details of rel, its final link followed or not (links before it are always followed
  // within the root).
  [[nodiscard]] Result<struct stat> stat(const std::string& rel, bool followLast) const;
  // Creates the one folder rel; its parent must exist.
  [[nodiscard]] Status mkdir(const std::string& rel, mode_t mode) const;
  // Creates rel and its missing parents; an existing folder is fine.
  [[nodiscard]] Status mkdirAll(const std::string& rel, mode_t mode) const;
  // Gives the file `from` the second name `to` without following links; never replaces a name.
  [[nodiscard]] Status link(const std::string& from, const std::string& to) const;
  // Removes the name rel (a file or a link, not followed); a missing one is fine.
  [[nodiscard]] Status remove(const std::string& rel) const;

 private:
  explicit RootedDir(UniqueFd fd) : fd_(std::move(fd)) {}
  // The folder holding rel's last element, opened inside the root, and that element.
  [[nodiscard]] Result<std::pair<UniqueFd, std::string>> parentOf(const std::string& rel, const char* op) const;

  UniqueFd fd_;
};

}  // namespace kelto
