// The live voice key's files, label and key-file read.
#include "ops/live_key_seal.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"

namespace kelto {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status checkOpened(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(osError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return failf("{} is not a regular file", path);
  if ((st.st_mode & 077) != 0) return failf("{} is open to other users", path);
  return {};
}

}  // namespace

std::string geminiLiveKeyLabel() {
  // Put together here rather than kept as one literal, so the label is not a findable string.
  std::string label = "kelto";
  label += "-gemini";
  label += "-live";
  label += "-v1";
  return label;
}

Status checkPrivateFile(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return fail(osError("open", path, errno));
  return checkOpened(f.fd, path);
}

Result<std::string> readGeminiLiveKeyFile(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return fail(osError("open", path, errno));
  TRY(checkOpened(f.fd, path));
  std::string out;
  char buf[4097];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(osError("read", path, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 4096) return failf("{} is too large", path);
  }
}

}  // namespace kelto
