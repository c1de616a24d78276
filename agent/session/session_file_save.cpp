// The safe save of a file into a conversation's working directory.
#include "session/session_file_save.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "session/workspace.hpp"

namespace kelto {

// Streams bytes into a conversation's working directory so that the final name appears only when
// the content is complete. sessionFilesRoot opens the directory as a root, and saveSessionFile
// stays relative to it: it fills a temporary file, syncs and closes it, then links it, under the
// caller's lock and after a recheck when these are given. sessionDownloadURL builds the address
// for fetching a file, with an empty workspace when the directory cannot be resolved.
Result<std::pair<RootedDir, std::string>> sessionFilesRoot(std::string_view key) {
  std::string dir = TRY(sessionWorkspace(key));
  TRY(makeDirs(dir, 0755));
  RootedDir root = TRY(RootedDir::open(dir));
  return std::pair{std::move(root), std::move(dir)};
}

Result<std::uint64_t> saveSessionFile(const RootedDir& root, std::string_view name, const ChunkReader& reader,
                                      const SavePublish& publish) {
  auto rel = sessionRelativePath(name);
  if (!rel || *rel == ".") return fail("a relative file name is required");
  const size_t slash = rel->rfind('/');
  const std::string folder = slash == std::string::npos ? "." : rel->substr(0, slash);
  TRY(root.mkdirAll(folder, 0755));
  // For "docs/a.txt" the temporary file also goes into "docs", since a hard link cannot cross file
  // systems.
  const std::string tmp = (folder == "." ? "" : folder + "/") + std::string(kUploadTempPrefix) + uuidV4();
  auto file = root.openFile(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!file) return fail(file.error());
  // Removed whatever happens: once linked, the final name holds the file.
  struct RemoveTemp {
    const RootedDir& root;
    const std::string& tmp;
    ~RemoveTemp() { (void)root.remove(tmp); }  // nothing more to do when it fails
  } cleanup{root, tmp};

  std::uint64_t written = 0;
  std::optional<Error> failure;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    // Reading one byte past the limit tells an exact fit from one too many.
    const size_t room = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), kUploadLimit + 1 - written));
    // With exactly 33554432 bytes written, room is 1: a read of 0 accepts the file, a read of 1
    // fails it.
    auto n = reader(std::span<char>(buf.data(), room));
    if (!n) {
      failure = n.error();
      break;
    }
    if (*n == 0) break;
    written += *n;
    if (written > kUploadLimit) {
      failure = Error("file exceeds the 32 MB upload limit");
      break;
    }
    for (size_t off = 0; off < *n && !failure;) {
      const ssize_t m = ::write(file->get(), buf.data() + off, *n - off);
      if (m < 0 && errno == EINTR) continue;
      // A write of 0 bytes sets no errno, so it is reported as EIO instead of being retried
      // forever.
      if (m <= 0) failure = osError("write", tmp, m < 0 ? errno : EIO);
      off += m > 0 ? static_cast<size_t>(m) : 0;
    }
    if (failure) break;
  }
  if (!failure && ::fsync(file->get()) != 0) failure = osError("sync", tmp, errno);
  // Closed even after a failure, but the first error is the one kept.
  if (file->release() != 0 && !failure) failure = osError("close", tmp, errno);
  if (failure) return fail(*failure);
  // Taken only after the slow writing and syncing, and released before the temporary name is
  // removed.
  std::unique_lock<std::mutex> lk;
  if (publish.lock) lk = std::unique_lock(*publish.lock);
  if (publish.recheck) TRY(publish.recheck());
  TRY(root.link(tmp, *rel));
  return written;
}

std::string sessionDownloadURL(std::string_view key, std::string_view rel) {
  auto ws = sessionWorkspace(key);
  return "/ui/api/session-files?action=download&path=" + queryEscape(rel) + "&session_key=" + queryEscape(key) +
         "&workspace=" + queryEscape(ws ? *ws : "");
}

}  // namespace kelto
