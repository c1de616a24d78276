// The rooted folder handle.
#include "base/rooted_dir.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/text.hpp"

namespace kelto {
namespace {

// "<op> <rel>: <text>" with the system's text in lower case, as the page shows it ("file exists").
Error rootedError(std::string_view op, const std::string& rel, int err) {
  std::string text = err == EXDEV ? "path escapes from parent" : std::strerror(err);
  if (!text.empty()) text[0] = toLowerASCII(text[0]);
  return Error(std::string(op) + " " + rel + ": " + text).withDetail(SysErrno{err});
}

int openat2Rooted(int dirfd, const std::string& rel, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd;
  // EAGAIN: a rename raced the lookup; the kernel asks for a retry.
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how));
  } while (fd < 0 && errno == EAGAIN);
  return fd;
}

}  // namespace

Result<std::vector<DirName>> readDirNames(int fd, size_t limit, std::string_view pathForErrors) {
  // A descriptor of its own: closedir closes it, and the offset starts at the folder's start.
  const int own = openat2Rooted(fd, ".", O_RDONLY | O_DIRECTORY, 0);
  if (own < 0) return fail(rootedError("open", std::string(pathForErrors), errno));
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(own), ::closedir);
  if (!dir) {
    const int err = errno;
    ::close(own);
    return fail(rootedError("open", std::string(pathForErrors), err));
  }
  std::vector<DirName> out;
  while (out.size() < limit) {
    errno = 0;
    dirent* d = ::readdir(dir.get());
    if (d == nullptr) {
      if (errno != 0) return fail(rootedError("readdirent", std::string(pathForErrors), errno));
      break;
    }
    std::string_view name = d->d_name;
    if (name != "." && name != "..") out.push_back({std::string(name), d->d_type});
  }
  return out;
}

Result<RootedDir> RootedDir::open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(rootedError("open", path, errno));
  return RootedDir(std::move(fd));
}

Result<RootedDir> RootedDir::sub(const std::string& rel) const {
  UniqueFd fd(openat2Rooted(fd_.get(), rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0));
  if (fd.get() < 0) return fail(rootedError("openat", rel, errno));
  return RootedDir(std::move(fd));
}

Result<UniqueFd> RootedDir::openFile(const std::string& rel, int flags, mode_t mode) const {
  UniqueFd fd(openat2Rooted(fd_.get(), rel, flags, mode));
  if (fd.get() < 0) return fail(rootedError("openat", rel, errno));
  return fd;
}

Result<struct stat> RootedDir::stat(const std::string& rel, bool followLast) const {
  UniqueFd fd(openat2Rooted(fd_.get(), rel, O_PATH | (followLast ? 0 : O_NOFOLLOW), 0));
  if (fd.get() < 0) return fail(rootedError("stat", rel, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(rootedError("stat", rel, errno));
  return st;
}

Result<std::pair<UniqueFd, std::string>> RootedDir::parentOf(const std::string& rel, const char* op) const {
  const size_t slash = rel.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : rel.substr(0, slash);
  std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return fail(rootedError(op, rel, EINVAL));
  UniqueFd fd(openat2Rooted(fd_.get(), dir, O_PATH | O_DIRECTORY, 0));
  if (fd.get() < 0) return fail(rootedError(op, rel, errno));
  return std::pair{std::move(fd), std::move(name)};
}

Status RootedDir::mkdir(const std::string& rel, mode_t mode) const {
  auto [dir, name] = TRY(parentOf(rel, "mkdir"));
  if (::mkdirat(dir.get(), name.c_str(), mode) != 0) return fail(rootedError("mkdir", rel, errno));
  return {};
}

Status RootedDir::mkdirAll(const std::string& rel, mode_t mode) const {
  if (rel.empty() || rel == ".") return {};
  std::string at;
  for (size_t start = 0; start <= rel.size();) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    if (end > start) {
      at = rel.substr(0, end);
      auto made = mkdir(at, mode);
      if (!made && !isExist(made.error())) return made;
      if (!made) {
        struct stat st = TRY(stat(at, false));
        if (!S_ISDIR(st.st_mode)) return fail(rootedError("mkdir", at, ENOTDIR));
      }
    }
    start = end + 1;
  }
  return {};
}

Status RootedDir::link(const std::string& from, const std::string& to) const {
  auto [fromDir, fromName] = TRY(parentOf(from, "link"));
  auto [toDir, toName] = TRY(parentOf(to, "link"));
  if (::linkat(fromDir.get(), fromName.c_str(), toDir.get(), toName.c_str(), 0) != 0) {
    return fail(rootedError("link", to, errno));
  }
  return {};
}

Status RootedDir::remove(const std::string& rel) const {
  auto [dir, name] = TRY(parentOf(rel, "remove"));
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) return fail(rootedError("remove", rel, errno));
  return {};
}

}  // namespace kelto
