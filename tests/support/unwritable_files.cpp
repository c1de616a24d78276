// Making files unwritable for a test, root included.
#include "support/unwritable_files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <linux/fs.h>

namespace kelto::testing {
namespace {

// The immutable attribute on or off; errno is kept on failure. The kernel reads an int, whatever
// the ioctl's declared type says.
bool setImmutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

}  // namespace

std::unique_ptr<UnwritableFiles> UnwritableFiles::make(const std::vector<std::string>& paths,
                                                       std::string* why) {
  std::unique_ptr<UnwritableFiles> out(new UnwritableFiles());
  for (const std::string& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (setImmutable(path, true)) {
      out->done_.push_back({path, true, 0});
      continue;
    }
    const int err = errno;
    if (::geteuid() == 0) {
      // Mode bits do not stop root; only the attribute would.
      if (why) *why = "cannot set the immutable attribute on " + path + ": " + std::strerror(err);
      return nullptr;
    }
    if (::chmod(path.c_str(), st.st_mode & 07555) != 0) {
      if (why) *why = "chmod " + path + ": " + std::strerror(errno);
      return nullptr;
    }
    out->done_.push_back({path, false, static_cast<mode_t>(st.st_mode & 07777)});
  }
  return out;
}

void UnwritableFiles::restore() {
  for (const Entry& e : done_) {
    const bool ok = e.immutable ? setImmutable(e.path, false) : ::chmod(e.path.c_str(), e.mode) == 0;
    EXPECT_TRUE(ok) << "cannot make " << e.path << " writable again: " << std::strerror(errno);
  }
  done_.clear();
}

}  // namespace kelto::testing
