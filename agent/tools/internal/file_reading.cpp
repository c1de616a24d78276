// Bounded, stoppable file reads for the file tools.
#include "tools/internal/file_reading.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "tools/internal/agent_secrets.hpp"

namespace kelto {
namespace {

// toolReadRefusal calls this once folders and regular files are ruled out, so the last return is
// left for any other mode.
std::string_view specialKind(mode_t mode) {
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

}  // namespace

std::optional<Error> toolReadRefusal(const std::string& path, const struct stat& st,
                                     const AgentSecretFiles& secrets) {
  // A folder is not a regular file either, so it has to be caught before the next test to fail
  // with EISDIR and not as a special file.
  if (S_ISDIR(st.st_mode)) return osError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    return Error(fmt::format("{} is {}, not a regular file; only regular files can be read", quote(path),
                             specialKind(st.st_mode)));
  }
  if (secrets.holds(st)) return Error(std::string(kAgentSecretRefusal));
  return std::nullopt;
}

Result<ToolFile> ToolFile::open(const std::string& path, const AgentSecretFiles& secrets) {
  // Judged before the open too: opening some devices already acts (a terminal, a tape drive).
  struct stat st {};
  // stat follows links, as the open below does, so a link is judged by the file it leads to.
  if (::stat(path.c_str(), &st) != 0) return fail(osError("open", path, errno));
  if (auto why = toolReadRefusal(path, st, secrets)) return fail(std::move(*why));
  // O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps the
  // descriptor out of programs the process starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path, errno));
  // And again on what was opened, in case the path changed in between.
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the cause is kept first. No ToolFile owns fd yet, which is why
    // the failure paths from here on close it by hand.
    const int err = errno;
    ::close(fd);
    return fail(osError("stat", path, err));
  }
  if (auto why = toolReadRefusal(path, st, secrets)) {
    ::close(fd);
    return fail(std::move(*why));
  }
  // st now holds what fstat gave, so the size belongs to the opened file and not to whatever the
  // path named earlier.
  return ToolFile(fd, path, static_cast<std::uint64_t>(st.st_size));
}

// The source is left with -1, which its destructor skips, so the descriptor is closed once.
ToolFile::ToolFile(ToolFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), size_(other.size_) {}

ToolFile::~ToolFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::uint64_t> ToolFile::read(const Context& ctx, std::uint64_t maxBytes,
                                     const std::function<void(std::string_view)>& each) {
  // With maxBytes 100, a file of 40 bytes gets the bound 40, while one reporting size 0 gets 100,
  // the smaller of 100 and kUnsizedFileLimit.
  const std::uint64_t bound = std::min(maxBytes, size_ > 0 ? size_ : kUnsizedFileLimit);
  std::array<char, 65536> buf;
  std::uint64_t total = 0;
  while (total < bound) {
    if (auto err = ctx.err()) return fail(*err);
    // The last piece is cut to what is left: a bound of 70000 is read as at most 65536 and then
    // 4464 bytes.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bound - total));
    const ssize_t n = ::read(fd_, buf.data(), want);
    if (n < 0) {
      // A signal came before any byte was read; the retry passes the context check again.
      if (errno == EINTR) continue;
      return fail(osError("read", path_, errno));
    }
    // The file ended before the bound, for instance because it was shortened after the open; the
    // smaller total is a normal result.
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // The view points into buf, which the next read overwrites, so the callback must copy what it
    // keeps.
    each(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return total;
}

Result<std::uint64_t> readFileChunks(const Context& ctx, const std::string& path, std::uint64_t maxBytes,
                                     const std::function<void(std::string_view)>& each) {
  ToolFile file = TRY(ToolFile::open(path, AgentSecretFiles::current()));
  return file.read(ctx, maxBytes, each);
}

Result<std::string> readToolFile(const Context& ctx, const std::string& path, std::uint64_t maxBytes) {
  ToolFile file = TRY(ToolFile::open(path, AgentSecretFiles::current()));
  auto tooLarge = [&] {
    // The tools wrap this with the path already.
    return fail(Error(fmt::format("file is larger than {} bytes", maxBytes))
                    .withDetail(FileTooLarge{maxBytes}));
  };
  if (file.size() > maxBytes) return tooLarge();
  std::string out;
  out.reserve(static_cast<std::size_t>(file.size()));
  // One byte past the bound tells an unsized file that is too large from one that fits.
  const std::uint64_t read = TRY(file.read(ctx, maxBytes + 1, [&](std::string_view piece) { out.append(piece); }));
  // Reached only by a file that reported size 0: any other is read no further than its size,
  // already known to be within maxBytes.
  if (read > maxBytes) return tooLarge();
  return out;
}

}  // namespace kelto
