// Atomic file replacement and whole-file reads over POSIX calls.
#include "base/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelto {
namespace {

std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::uint32_t randomNumber() {
  std::uint32_t v = 0;
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    static thread_local std::mt19937 gen{std::random_device{}()};
    v = gen();
  }
  return v;
}

Status writeAllFd(int fd, std::string_view data, const std::string& path) {
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(osError("write", path, errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace

Error osError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

Status syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", dir, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(osError("sync", dir, err));
  return {};
}

Status atomicWriteFile(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = dirOf(path);
  std::string tmp;
  int fd = -1;
  for (;;) {
    tmp = dir + "/.hermes-tmp-" + std::to_string(randomNumber());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno == EEXIST) continue;
    return fail(osError("open", tmp, errno));
  }
  auto discard = [&](Error e) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (auto st = writeAllFd(fd, data, tmp); !st) return discard(st.error());
  // Flushed before the rename: otherwise a crash can leave the new name on empty content.
  if (::fsync(fd) != 0) return discard(osError("sync", tmp, errno));
  int closeRc = ::close(fd);
  fd = -1;
  if (closeRc != 0) return discard(osError("close", tmp, errno));
  if (::chmod(tmp.c_str(), mode) != 0) return discard(osError("chmod", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(Error(fmt::format("rename {} {}: {}", tmp, path, std::strerror(err))));
  }
  // The rename is durable only once the folder is flushed; the new content is in place either
  // way, so a failure here is reported but the file stays replaced.
  if (auto st = syncDir(dir); !st) return st;
  return {};
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path, errno));
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(osError("read", path, err));
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return out;
}

}  // namespace kelto
