// The folder ZIP archive on libarchive, written to an unnamed temporary file.
#include "webui/session_archive.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/archive_library.hpp"
#include "core/env.hpp"
#include "session/workspace.hpp"
#include "webui/session_files.hpp"

namespace kelto {
namespace {

constexpr size_t kChunk = 64 * 1024;

std::string tempFolder() {
  std::string t = envValue("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

Error archiveError(const LibArchive& lib, archive* a, std::string_view what) {
  const char* text = lib.error_string(a);
  return Error(fmt::format("{}: {}", what, text != nullptr ? text : "archive error"));
}

class ZipWalk {
 public:
  ZipWalk(const Context& ctx, const LibArchive& lib, archive* a, std::string top)
      : ctx_(ctx), lib_(lib), a_(a), top_(std::move(top)) {}

  // Writes the folder's entries below it, depth-first, each folder's names in lexical order.
  Status folder(int fd, const std::string& rel) {
    std::vector<DirName> names = TRY(readDirNames(fd, SIZE_MAX, rel.empty() ? "." : rel));
    std::sort(names.begin(), names.end(), [](const DirName& a, const DirName& b) { return a.name < b.name; });
    for (const DirName& d : names) {
      const std::string& name = d.name;
      if (auto err = ctx_.err()) return fail(*err);
      if (name.starts_with(kUploadTempPrefix)) continue;
      const std::string path = rel.empty() ? name : rel + "/" + name;
      struct stat st{};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(osError("lstat", path, errno));
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;  // links and special files
      if (path.find('\\') != std::string::npos) {
        return failf("Cannot create a portable ZIP for a name containing a backslash: {}", path);
      }
      if (S_ISDIR(st.st_mode)) {
        UniqueFd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() < 0) return fail(osError("open", path, errno));
        TRY(header(path + "/", st));
        TRY(folder(sub.get(), path));
      } else {
        TRY(file(fd, name, path));
      }
    }
    return {};
  }

  Status header(const std::string& path, const struct stat& st) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(lib_.entry_new(), lib_.entry_free);
    lib_.entry_set_pathname_utf8(e.get(), (top_ + "/" + path).c_str());
    lib_.entry_set_filetype(e.get(), S_ISDIR(st.st_mode) ? AE_IFDIR : AE_IFREG);
    lib_.entry_set_perm(e.get(), st.st_mode & 07777);
    lib_.entry_set_mtime(e.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    lib_.entry_set_size(e.get(), S_ISDIR(st.st_mode) ? 0 : st.st_size);
    if (lib_.write_header(a_, e.get()) < ARCHIVE_WARN) return fail(archiveError(lib_, a_, "write zip header"));
    return {};
  }

 private:
  Status file(int dirFd, const std::string& name, const std::string& path) {
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return fail(osError("open", path, errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(osError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return failf("File changed while preparing ZIP: {}", path);
    TRY(header(path, st));
    std::string buf(kChunk, '\0');
    for (;;) {
      // A closed tab ends the copy at the next chunk.
      if (auto err = ctx_.err()) return fail(*err);
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(osError("read", path, errno));
      if (n == 0) break;
      if (lib_.write_data(a_, buf.data(), static_cast<size_t>(n)) < 0) {
        return fail(archiveError(lib_, a_, "write zip data"));
      }
    }
    return {};
  }

  const Context& ctx_;
  const LibArchive& lib_;
  archive* a_;
  std::string top_;
};

}  // namespace

Result<SessionArchive> prepareSessionArchive(const Context& ctx, const RootedDir& root, std::string_view relIn) {
  const std::string rel = TRY(sessionRelativePath(relIn));
  struct stat st = TRY(root.stat(rel, false));
  if (!S_ISDIR(st.st_mode)) return fail("Choose a directory to download as ZIP");
  RootedDir folder = TRY(root.sub(rel));
  const std::string top = rel == "." ? "workspace" : rel.substr(rel.rfind('/') + 1);

  // Unnamed, so a crash leaves nothing behind and nothing else can open it.
  const std::string tmp = tempFolder();
  UniqueFd file(::open(tmp.c_str(), O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, 0600));
  if (file.get() < 0) return fail(osError("open", tmp, errno));

  const LibArchive& lib = *TRY(archiveLibrary());
  std::unique_ptr<archive, int (*)(archive*)> a(lib.write_new(), lib.write_free);
  if (!a) return fail("zip writer: out of memory");
  if (lib.write_set_format_zip(a.get()) != ARCHIVE_OK || lib.write_zip_set_compression_deflate(a.get()) != ARCHIVE_OK ||
      lib.write_set_bytes_per_block(a.get(), 4096) != ARCHIVE_OK ||
      lib.write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      lib.write_open_fd(a.get(), file.get()) != ARCHIVE_OK) {
    return fail(archiveError(lib, a.get(), "zip writer"));
  }
  ZipWalk walk(ctx, lib, a.get(), top);
  Status built = walk.header("", st);
  if (built) built = walk.folder(folder.fd(), "");
  const bool closed = lib.write_close(a.get()) == ARCHIVE_OK;
  if (built && !closed) built = fail(archiveError(lib, a.get(), "close zip"));
  if (built) {
    if (auto err = ctx.err()) built = fail(*err);
  }
  if (!built) return fail(built.error());
  const off_t size = ::lseek(file.get(), 0, SEEK_END);
  if (size < 0 || ::lseek(file.get(), 0, SEEK_SET) != 0) return fail(osError("seek", tmp, errno));
  return SessionArchive{std::move(file), top + ".zip", static_cast<std::uint64_t>(size)};
}

}  // namespace kelto
