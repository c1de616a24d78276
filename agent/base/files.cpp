// Atomic file replacement, exclusive creation, hard-link publishing, stat helpers and flock locks.
#include "base/files.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include <linux/openat2.h>

#include "base/log.hpp"

namespace kelto {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

int openBeneath(int dirfd, const std::string& rel, std::uint64_t flags, std::uint64_t mode) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH;
  int fd;
  // EAGAIN: a rename raced the lookup; the kernel asks for a retry.
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how));
  } while (fd < 0 && errno == EAGAIN);
  return fd;
}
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

// Writes, flushes and closes fd, then sets the mode; fd is closed whatever happens.
Status finishFile(int fd, const std::string& path, std::string_view data, mode_t mode) {
  auto closeAndFail = [&](Error e) -> Status {
    ::close(fd);
    return fail(std::move(e));
  };
  // The final mode before the first byte, and fchmod rather than the creation mode, so the
  // umask cannot change the result.
  if (::fchmod(fd, mode) != 0) return closeAndFail(osError("chmod", path, errno));
  if (auto st = writeAllFd(fd, data, path); !st) return closeAndFail(st.error());
  // Flushed before the file gets its final name: otherwise a crash can leave that name on
  // empty content.
  if (::fsync(fd) != 0) return closeAndFail(osError("sync", path, errno));
  if (::close(fd) != 0) return fail(osError("close", path, errno));
  return {};
}

Result<FileInfo> infoFrom(const struct stat& st) {
  FileInfo fi;
  fi.size = static_cast<std::uint64_t>(st.st_size);
  fi.mode = st.st_mode & 07777;
  fi.isDir = S_ISDIR(st.st_mode);
  fi.isRegular = S_ISREG(st.st_mode);
  fi.modTime =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return fi;
}

}  // namespace

Error osError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err))).withDetail(SysErrno{err});
}

int errnoOf(const Error& err) {
  const SysErrno* d = errorAs<SysErrno>(err);
  return d ? d->code : 0;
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

Result<std::string> writeTempFile(const std::string& dir, std::string_view data, mode_t mode,
                                  std::string_view prefix) {
  std::string tmp;
  int fd = -1;
  for (;;) {
    tmp = dir + "/" + std::string(prefix) + std::to_string(randomNumber());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno == EEXIST) continue;
    return fail(osError("open", tmp, errno));
  }
  if (auto st = finishFile(fd, tmp, data, mode); !st) {
    ::unlink(tmp.c_str());
    return fail(st.error());
  }
  return tmp;
}

Status removeStaleTempFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(osError("open", dir, errno));
  // Names first, removal after: unlinking while readdir runs may skip or repeat entries.
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kTempFilePrefix)) continue;
    std::string_view number = name.substr(kTempFilePrefix.size());
    // The writer's numbers are 32-bit, so at most 10 digits.
    if (number.empty() || number.size() > 10 ||
        number.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    stale.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : stale) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) != 0) {
      KLOG("[files] could not remove stale temporary file {}: {}", path, std::strerror(errno));
      continue;
    }
    KLOG("[files] removed stale temporary file {}", path);
  }
  return {};
}

Status atomicWriteFile(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = dirOf(path);
  std::string tmp = TRY(writeTempFile(dir, data, mode));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(
        Error(fmt::format("rename {} {}: {}", tmp, path, std::strerror(err))).withDetail(SysErrno{err}));
  }
  // The rename is durable only once the folder is flushed; the new content is in place either
  // way, so a failure here is reported but the file stays replaced.
  return syncDir(dir);
}

Status publishByHardLink(const std::string& tmp, const std::string& finalPath) {
  if (::link(tmp.c_str(), finalPath.c_str()) != 0) {
    int err = errno;
    return fail(
        Error(fmt::format("link {} {}: {}", tmp, finalPath, std::strerror(err))).withDetail(SysErrno{err}));
  }
  if (::unlink(tmp.c_str()) != 0) return fail(osError("remove", tmp, errno));
  const std::string dir = dirOf(finalPath);
  TRY(syncDir(dir));
  if (std::string tmpDir = dirOf(tmp); tmpDir != dir) TRY(syncDir(tmpDir));
  return {};
}

Status writeFileExclusive(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(osError("open", path, errno));
  if (auto st = finishFile(fd, path, data, mode); !st) {
    // The file is ours (O_EXCL), so a half-written one is removed rather than left for readers.
    ::unlink(path.c_str());
    return st;
  }
  return syncDir(dirOf(path));
}

Status writeScratchFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(osError("open", path, errno));
  int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
  for (std::size_t at = 0; err == 0 && at < data.size();) {
    ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    else at += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());  // ours (O_EXCL): a half-written file is not left for readers
    return fail(osError("write", path, err));
  }
  return {};
}

Result<std::string> readFile(const std::string& path) { return readFileLimited(path, UINT64_MAX); }

Result<std::string> readFileLimited(const std::string& path, std::uint64_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path, errno));
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) <= maxBytes) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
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
    if (out.size() + static_cast<std::uint64_t>(r) > maxBytes) {
      ::close(fd);
      return fail(Error(fmt::format("read {}: file is larger than {} bytes", path, maxBytes))
                      .withDetail(FileTooLarge{maxBytes}));
    }
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return out;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Status makeDirs(const std::string& path, mode_t mode) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(osError("mkdir", p, ENOTDIR));
  }
  if (size_t slash = p.find_last_of('/'); slash != std::string::npos && slash > 0) {
    TRY(makeDirs(p.substr(0, slash), mode));
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int err = errno;
    // Another thread or process may have made it meanwhile.
    if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(osError("mkdir", p, err));
  }
  return {};
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(osError("remove", path, errno));
  return {};
}

Result<FileInfo> statFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(osError("stat", path, errno));
  return infoFrom(st);
}

Result<mode_t> fileMode(const std::string& path) { return TRY(statFile(path)).mode; }

Result<std::uint64_t> fileSize(const std::string& path) { return TRY(statFile(path)).size; }

Result<FileLock> FileLock::open(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return fail(osError("open", path, errno));
  return FileLock(fd, path);
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<bool> FileLock::lockOp(int op, bool wait) {
  if (fd_ < 0) return failf("lock {}: lock file is closed", path_);
  for (;;) {
    if (::flock(fd_, op | (wait ? 0 : LOCK_NB)) == 0) return true;
    if (errno == EINTR) continue;
    if (!wait && errno == EWOULDBLOCK) return false;
    return fail(osError("flock", path_, errno));
  }
}

Status FileLock::lockPolling(int op, const Context& ctx, std::chrono::milliseconds pollInterval) {
  for (;;) {
    if (TRY(lockOp(op, false))) return {};
    TRY(sleepFor(ctx, pollInterval));
  }
}

Status FileLock::lockShared() {
  TRY(lockOp(LOCK_SH, true));
  return {};
}

Status FileLock::lockExclusive() {
  TRY(lockOp(LOCK_EX, true));
  return {};
}

Result<bool> FileLock::tryLockShared() { return lockOp(LOCK_SH, false); }
Result<bool> FileLock::tryLockExclusive() { return lockOp(LOCK_EX, false); }

Status FileLock::lockShared(const Context& ctx, std::chrono::milliseconds pollInterval) {
  return lockPolling(LOCK_SH, ctx, pollInterval);
}

Status FileLock::lockExclusive(const Context& ctx, std::chrono::milliseconds pollInterval) {
  return lockPolling(LOCK_EX, ctx, pollInterval);
}

Status FileLock::unlock() {
  TRY(lockOp(LOCK_UN, true));
  return {};
}

}  // namespace kelto
