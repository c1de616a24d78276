// File helpers: atomic replacement, exclusive creation, publishing by hard link, flock locks.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

// errno of a failed system call, attached to every error osError makes.
struct SysErrno {
  int code;
};

// errno as a Go-like error text: "open /x/y: no such file or directory", with a SysErrno detail.
Error osError(std::string_view op, std::string_view path, int err);

// The errno carried by err or anything it wraps; 0 when there is none.
int errnoOf(const Error& err);
// Go's os.IsNotExist and os.IsExist, through any wrapping.
inline bool isNotExist(const Error& err) { return errnoOf(err) == ENOENT; }
inline bool isExist(const Error& err) { return errnoOf(err) == EEXIST; }

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  // Closes now so the caller sees the close error.
  int release();

 private:
  int fd_;
};

// Opens rel below the folder dirfd (openat2 with RESOLVE_BENEATH): "..", absolute paths and
// symbolic links that lead out of it fail with EXDEV. Returns the descriptor or -1 with errno.
int openBeneath(int dirfd, const std::string& rel, std::uint64_t flags, std::uint64_t mode = 0);

// A file larger than the limit given to readFileLimited.
struct FileTooLarge {
  std::uint64_t limit;
};

// The name prefix of atomicWriteFile's temporary files; a random decimal number follows it.
inline constexpr std::string_view kTempFilePrefix = ".hermes-tmp-";

// Replaces the file at path with data and exactly the given mode (whatever the umask or the old
// file's mode): a temporary file in the same folder (".hermes-tmp-<n>"), flushed to disk, renamed
// into place, then the folder flushed, so a crash leaves either the old or the new content, never
// an empty file. On failure the target is untouched and no temporary file is left, unless the
// process dies mid-write: see removeStaleTempFiles.
[[nodiscard]] Status atomicWriteFile(const std::string& path, std::string_view data, mode_t mode);

// Removes what atomicWriteFile left in dir when a process died mid-write: the files directly in
// dir (not in sub-folders) named kTempFilePrefix followed by its decimal number, and nothing
// else. One log line per removed file; a file that cannot be removed is logged and skipped. Call
// it only while no other process can be writing in dir. Fails when dir cannot be listed.
[[nodiscard]] Status removeStaleTempFiles(const std::string& dir);

// Writes data to a new temporary file (prefix followed by a random number) in dir, flushed and
// with exactly the given mode, and returns its path: the first half of a rename or of a
// publishByHardLink.
[[nodiscard]] Result<std::string> writeTempFile(const std::string& dir, std::string_view data, mode_t mode,
                                                std::string_view prefix = kTempFilePrefix);

// Gives tmp a second name, finalPath, with link(2), so an existing file is never replaced (the
// error then satisfies isExist). On success tmp is removed and the folder flushed; on failure tmp
// is kept, so the caller can try another name.
[[nodiscard]] Status publishByHardLink(const std::string& tmp, const std::string& finalPath);

// Creates path, which must not exist (isExist otherwise), with data and exactly the given mode,
// flushed to disk. A failure after creation removes the file again.
[[nodiscard]] Status writeFileExclusive(const std::string& path, std::string_view data, mode_t mode);

// As writeFileExclusive without flushing to disk, for files that live only as long as one child
// process and need not survive a crash.
[[nodiscard]] Status writeScratchFile(const std::string& path, std::string_view data, mode_t mode);

// The whole content of a file.
[[nodiscard]] Result<std::string> readFile(const std::string& path);
// As readFile, failing with a FileTooLarge detail when the file holds more than maxBytes.
[[nodiscard]] Result<std::string> readFileLimited(const std::string& path, std::uint64_t maxBytes);

// Flushes a folder's entries to disk (after a rename or link inside it).
[[nodiscard]] Status syncDir(const std::string& dir);

// Whether something exists at path (following symbolic links).
[[nodiscard]] bool fileExists(const std::string& path);
// mkdir -p: creates path and missing parents with mode (less the umask, as mkdir(2) does); a folder
// already there is fine, anything else there is an error.
[[nodiscard]] Status makeDirs(const std::string& path, mode_t mode);
// Removes a file; a missing one is fine.
[[nodiscard]] Status removeFile(const std::string& path);

struct FileInfo {
  std::uint64_t size = 0;
  mode_t mode = 0;  // permission bits (07777)
  bool isDir = false;
  bool isRegular = false;
  std::chrono::system_clock::time_point modTime;
};
// stat(2) of path, following symbolic links.
[[nodiscard]] Result<FileInfo> statFile(const std::string& path);
[[nodiscard]] Result<mode_t> fileMode(const std::string& path);
[[nodiscard]] Result<std::uint64_t> fileSize(const std::string& path);

// An flock(2) lock on a lock file. Each FileLock has its own open file description, so two of
// them on one path conflict even within one process, and the lock does not drop when some other
// descriptor of the file is closed (as fcntl locks would). Closing (destruction) releases it.
// One FileLock is used by one thread at a time.
class FileLock {
 public:
  // Opens path, creating it with mode when missing. Takes no lock yet.
  [[nodiscard]] static Result<FileLock> open(const std::string& path, mode_t mode = 0600);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Block until acquired. Taking the other kind while holding one converts it, but not
  // atomically: the held lock is dropped first, so a failed try leaves none held.
  [[nodiscard]] Status lockShared();
  [[nodiscard]] Status lockExclusive();
  // False when another holder prevents it.
  [[nodiscard]] Result<bool> tryLockShared();
  [[nodiscard]] Result<bool> tryLockExclusive();
  // Polls until acquired; fails with the context's error when it ends first.
  [[nodiscard]] Status lockShared(const Context& ctx, std::chrono::milliseconds pollInterval);
  [[nodiscard]] Status lockExclusive(const Context& ctx, std::chrono::milliseconds pollInterval);
  [[nodiscard]] Status unlock();

  const std::string& path() const { return path_; }

 private:
  FileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Result<bool> lockOp(int op, bool wait);
  Status lockPolling(int op, const Context& ctx, std::chrono::milliseconds pollInterval);

  int fd_ = -1;
  std::string path_;
};

}  // namespace kelto
