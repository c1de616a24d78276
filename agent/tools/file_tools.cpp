// file_read, file_write and file_list: whole-file reads behind the binary handling, plain writes
// and folder listings, with the file system's own errors.
#include "tools/file_tools.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "tools/binary_content.hpp"
#include "tools/internal/agent_secrets.hpp"
#include "tools/internal/file_reading.hpp"
#include "tools/tool_args.hpp"

namespace kelto {
namespace {

constexpr std::size_t kReadTextLimit = 100000;
constexpr std::string_view kTruncatedNote = "\n... (truncated)";

Result<std::string> stringArg(const nlohmann::json& args, std::string_view key) {
  std::string out;
  TRY(readField(args, key, out, KeyMatch::kFoldCase));
  return out;
}

Status writeAll(int fd, const std::string& path, std::string_view data) {
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("write", path, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

struct ListedEntry {
  std::string name;
  bool dir = false;
  std::int64_t size = 0;
};

}  // namespace

Result<std::string> executeFileRead(const Context& ctx, std::string_view input) {
  const std::string path = TRY(stringArg(TRY(toolArgs(input)), "path"));
  // The whole file is scanned for binary content, but only the start that any answer can use is
  // kept: all of an image small enough to copy, and the text cut.
  std::string head;
  BinaryScan scan;
  const std::uint64_t size = TRY(readFileChunks(ctx, path, UINT64_MAX, [&](std::string_view piece) {
    scan.feed(piece);
    if (head.size() < kVisionImageLimit) head.append(piece.substr(0, kVisionImageLimit - head.size()));
  }));
  BinaryFileRead binary =
      readBinaryFile(path, FileSample{.head = head, .size = size, .binary = scan.binary()});
  if (binary.handled) return std::move(binary.result);
  if (head.size() <= kReadTextLimit) return head;
  head.resize(kReadTextLimit);
  head.append(kTruncatedNote);
  return head;
}

Result<std::string> executeFileWrite(std::string_view input) {
  const nlohmann::json args = TRY(toolArgs(input));
  const std::string path = TRY(stringArg(args, "path"));
  const std::string content = TRY(stringArg(args, "content"));
  if (const std::string parent = std::filesystem::path(path).parent_path().string(); !parent.empty()) {
    TRY(makeDirs(parent, 0755));
  }
  // Replacing the sign-in sessions or a key would hand the model the agent's own access.
  if (AgentSecretFiles::current().wouldWrite(path)) return fail(std::string(kAgentSecretRefusal));
  // An existing file is truncated in place, so it keeps its mode. O_NONBLOCK: a FIFO without a
  // reader fails the open instead of holding the turn.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return fail(osError("open", path, errno));
  if (auto st = writeAll(fd, path, content); !st) {
    ::close(fd);
    return fail(std::move(st).error());
  }
  if (::close(fd) != 0) return fail(osError("close", path, errno));
  return fmt::format("Written {} bytes to {}", content.size(), path);
}

Result<std::string> executeFileList(std::string_view input) {
  const std::string path = TRY(stringArg(TRY(toolArgs(input)), "path"));
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fail(osError("open", path, errno));
  std::vector<ListedEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) {
        const int err = errno;
        ::closedir(dir);
        return fail(osError("readdirent", path, err));
      }
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ListedEntry entry{.name = std::string(name)};
    struct stat st;
    // The entry itself, never what a link points to.
    const bool known = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (known) entry.size = st.st_size;
    entry.dir = e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && known && S_ISDIR(st.st_mode));
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  std::string out;
  for (const ListedEntry& e : entries) out += fmt::format("{} {:8d} {}\n", e.dir ? "d" : "-", e.size, e.name);
  return out;
}

}  // namespace kelto
