// Piecewise file reads for the file tools.
#include "tools/internal/file_reading.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "base/files.hpp"

namespace kelto {

Result<std::uint64_t> readFileChunks(const std::string& path, std::uint64_t maxBytes,
                                     const std::function<void(std::string_view)>& each) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path, errno));
  std::array<char, 65536> buf;
  std::uint64_t total = 0;
  while (total < maxBytes) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), maxBytes - total));
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(osError("read", path, err));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    each(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return total;
}

}  // namespace kelto
