// libarchive unpacks (its secure-path flags as a second line behind our own entry checks); the
// swap renames within the app's parent folder, so the app is never missing from its place for
// longer than between two renames.
#include "desktop/core/app_update/release_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/crypto.hpp"

namespace keltomac {
namespace fs = std::filesystem;
namespace {

// Carries a downloaded release from file to running app: checksum, unpacking, locating the app
// folder, swapping it in and relaunching. The steps share no state and pass only paths, so the
// caller sets the order. Unpacking vets each entry by name and link target before anything of it
// is written, and the swap goes through a hidden staging folder beside the installed app. Failures
// come back as values; once the new app is in place, trouble with the old one is only noted in the
// outcome.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at <= path.size()) {
    auto slash = path.find('/', at);
    auto c = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!c.empty() && c != ".") out.push_back(c);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return out;
}

// Purely textual, without looking at the disk. "a/./b" passes, "a/../b" is refused although it
// would end up inside, and "." is refused because no component is left.
bool relativeInside(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  auto parts = components(path);
  return !parts.empty() && std::none_of(parts.begin(), parts.end(), [](auto c) { return c == ".."; });
}

// Takes the error number as an argument because clean-up calls made before the message is built
// may change errno.
kelto::Error osFailure(const char* what, const std::string& path, int err) {
  return kelto::Error(std::string(what) + " " + path + ": " + g_strerror(err));
}

struct ReadFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

// libarchive may have no text for a failure, and building a std::string from a null pointer is
// undefined.
kelto::Error unpackFailure(struct archive* a) {
  const char* text = archive_error_string(a);
  return kelto::Error(std::string("could not unpack the archive: ") + (text != nullptr ? text : "unknown error"));
}

// A rename, or across file systems a copy of the whole tree (links kept as links) and the
// removal of the original.
kelto::Status moveTree(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  int err = errno;
  // Only EXDEV, source and target on different file systems, leads to the copy; any other rename
  // error is final and leaves the source untouched.
  if (err != EXDEV) return std::unexpected(osFailure("rename", from, err));
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    fs::remove_all(to, ec);
    return std::unexpected(kelto::Error("copy " + from + ": " + ec.message()));
  }
  // The copy is complete by now, so an original that cannot be removed does not turn the move into
  // a failure.
  fs::remove_all(from, ec);
  return {};
}

// GLib sets err only when it returns false; the text is copied into our own error before err is
// freed.
kelto::Status trash(const std::string& path) {
  GFile* f = g_file_new_for_path(path.c_str());
  GError* err = nullptr;
  gboolean ok = g_file_trash(f, nullptr, &err);
  g_object_unref(f);
  if (ok) return {};
  kelto::Error e(err->message);
  g_error_free(err);
  return std::unexpected(e);
}

}  // namespace

kelto::Result<std::string> fileSHA256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(osFailure("open", path, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal has consumed nothing, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may set errno itself.
      int err = errno;
      ::close(fd);
      return std::unexpected(osFailure("read", path, err));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), digest.data(), &len);
  // SHA-256 gives 32 bytes, so the result is 64 characters.
  return kelto::hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), len));
}

// The name is checked first, so the link arithmetic below starts from at least one component. A
// hard link target is judged from the top of the folder like a name, while a symbolic link is
// judged from where it lies.
std::optional<std::string> archiveEntryRefusal(const ArchiveEntryFacts& entry) {
  if (!relativeInside(entry.name)) return "the entry name " + entry.name + " leaves the folder";
  if (entry.type == ArchiveEntryFacts::Type::kOther) return "the entry " + entry.name + " is a special file";
  if (!entry.hardlinkTarget.empty() && !relativeInside(entry.hardlinkTarget)) {
    return "the hard link " + entry.name + " leaves the folder";
  }
  if (entry.type == ArchiveEntryFacts::Type::kSymlink) {
    const std::string& target = entry.symlinkTarget;
    if (target.empty() || target.front() == '/') return "the link " + entry.name + " leaves the folder";
    // The link resolves from its own folder; it must never climb above the top.
    auto base = components(entry.name);
    // Depth is the number of folders above the link. For "A.app/Contents/link" it starts at 2: the
    // target "../../x" goes 1, 0, 1 and passes, while "../../../x" reaches -1 and is refused. The
    // check runs at every step, so a target that climbs out and comes back in is refused too.
    long depth = static_cast<long>(base.size()) - 1;
    for (auto c : components(target)) {
      depth += c == ".." ? -1 : 1;
      if (depth < 0) return "the link " + entry.name + " leaves the folder";
    }
  }
  return std::nullopt;
}

// A failure part way through leaves the entries already written in the folder; removing them is up
// to the caller.
kelto::Status unpackArchive(const std::string& archive, const std::string& into, uint64_t limit) {
  // Entries are written by absolute path: the folder's own links must not count as the archive's.
  std::error_code ec;
  std::string folder = fs::canonical(into, ec).string();
  if (ec) return std::unexpected(kelto::Error("unpack into " + into + ": " + ec.message()));
  std::unique_ptr<struct archive, ReadFree> in(archive_read_new());
  archive_read_support_format_zip(in.get());
  if (archive_read_open_filename(in.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK) {
    return std::unexpected(unpackFailure(in.get()));
  }
  std::unique_ptr<struct archive, WriteFree> out(archive_write_disk_new());
  // No owner and no full permissions: set-id bits are dropped and the umask applies.
  archive_write_disk_set_options(out.get(),
                                 ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  uint64_t total = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // A warning on reading a header still yields a usable entry, whereas on the writing side below
    // anything but ARCHIVE_OK ends the unpacking.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return std::unexpected(unpackFailure(in.get()));
    ArchiveEntryFacts facts;
    const char* name = archive_entry_pathname(entry);
    facts.name = name != nullptr ? name : "";
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG: facts.type = ArchiveEntryFacts::Type::kFile; break;
      case AE_IFDIR: facts.type = ArchiveEntryFacts::Type::kDir; break;
      case AE_IFLNK: facts.type = ArchiveEntryFacts::Type::kSymlink; break;
      default: facts.type = ArchiveEntryFacts::Type::kOther; break;
    }
    if (const char* t = archive_entry_symlink(entry)) facts.symlinkTarget = t;
    if (const char* h = archive_entry_hardlink(entry)) facts.hardlinkTarget = h;
    // The specific reason is dropped here; callers see just the kUnsafeArchive text.
    if (archiveEntryRefusal(facts)) return std::unexpected(kelto::Error(std::string(kUnsafeArchive)));
    // Declared sizes are added up front, so an archive that admits to being too large fails before
    // that entry is written. Exactly limit bytes is still allowed.
    if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > 0) {
      total += static_cast<uint64_t>(archive_entry_size(entry));
      if (total > limit) return std::unexpected(kelto::Error(std::string(kUnsafeArchive)));
    }
    // Rewritten only after the checks, which need the relative name. Hard link targets get the
    // same prefix, since the earlier entry they refer to was written under it.
    archive_entry_set_pathname(entry, (folder + "/" + facts.name).c_str());
    if (!facts.hardlinkTarget.empty()) archive_entry_set_hardlink(entry, (folder + "/" + facts.hardlinkTarget).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return std::unexpected(unpackFailure(out.get()));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    uint64_t written = 0;
    for (;;) {
      rc = archive_read_data_block(in.get(), &block, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK) return std::unexpected(unpackFailure(in.get()));
      // A declared size can lie; what is really written counts.
      written += size;
      // Data within the declared size was counted above, so only blocks that go past it are added.
      // With 100 bytes declared and two blocks of 60, written goes 60, 120 and the second block
      // adds its full 60, making 160. An entry without a declared size reads as 0 here, so every
      // block counts.
      if (written > static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0))) {
        total += size;
        if (total > limit) return std::unexpected(kelto::Error(std::string(kUnsafeArchive)));
      }
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
        return std::unexpected(unpackFailure(out.get()));
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return std::unexpected(unpackFailure(out.get()));
  }
  // Closing applies what libarchive postponed, such as folder times, so success is known only
  // after it.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return std::unexpected(unpackFailure(out.get()));
  return {};
}

std::optional<std::string> findAppFolder(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    // is_directory follows links, so the separate is_symlink test is what keeps out a link to a
    // folder. An unreadable folder yields no entries and therefore nothing.
    if (e.path().extension() == ".app" && e.is_directory(ec) && !e.is_symlink(ec)) {
      names.push_back(e.path().filename().string());
    }
  }
  if (names.empty()) return std::nullopt;
  // Directory order is unspecified; sorting by bytes makes the choice repeatable, with "B.app"
  // ahead of "a.app".
  std::sort(names.begin(), names.end());
  return folder + "/" + names.front();
}

kelto::Result<ReplaceOutcome> replaceApp(const std::string& newApp, const std::string& appPath,
                                         const std::string& workFolder) {
  std::string parent = fs::path(appPath).parent_path().string();
  // Renaming an entry needs write access to the folder that holds it, so the parent is tested and
  // not the app.
  if (::access(parent.c_str(), W_OK) != 0) {
    return std::unexpected(kelto::Error("no permission to replace " + appPath + " — reinstall from the disk image"));
  }
  auto failed = [](const kelto::Error& e) {
    return std::unexpected(kelto::Error("could not install the new version: " + e.text()));
  };
  // appPath must not end in a slash, or this name is empty and the parent computed above is the
  // app itself.
  std::string name = fs::path(appPath).filename().string();
  // The new app waits beside the old one, on its file system, so the swap is two renames.
  std::string staging = parent + "/.kelto-update-" + kelto::randomHex(6);
  if (::mkdir(staging.c_str(), 0700) != 0 || ::mkdir((staging + "/new").c_str(), 0700) != 0 ||
      ::mkdir((staging + "/old").c_str(), 0700) != 0) {
    int err = errno;
    std::error_code ec;
    fs::remove_all(staging, ec);
    return failed(osFailure("mkdir", staging, err));
  }
  auto dropStaging = [&] {
    std::error_code ec;
    fs::remove_all(staging, ec);
  };
  // Staged under the installed app's name, whatever the new folder was called, so the app keeps
  // its name and path.
  std::string staged = staging + "/new/" + name;
  std::string aside = staging + "/old/" + name;
  // This consumes newApp: after a later failure the staging folder is deleted with it, and another
  // attempt needs a fresh unpack.
  if (auto moved = moveTree(newApp, staged); !moved) {
    dropStaging();
    return failed(moved.error());
  }
  // From this rename until the next one succeeds, nothing exists at appPath, so no slow step
  // belongs between them.
  if (::rename(appPath.c_str(), aside.c_str()) != 0) {
    int err = errno;
    dropStaging();
    return failed(osFailure("rename", appPath, err));
  }
  if (::rename(staged.c_str(), appPath.c_str()) != 0) {
    int err = errno;
    (void)::rename(aside.c_str(), appPath.c_str());  // the old app back; nothing better is left to try
    dropStaging();
    return failed(osFailure("rename", staged, err));
  }
  // The swap is done, so nothing below returns an error. The old app goes to the trash, else to
  // the work folder, else stays where it is.
  ReplaceOutcome out;
  if (auto trashed = trash(aside)) {
    out.oldAppNowAt = "the trash";
  } else if (auto kept = moveTree(aside, workFolder + "/old.app")) {
    out.oldAppNowAt = workFolder + "/old.app";
  } else {
    // The new version is in place already; the old one stays in the hidden folder.
    out.note = trashed.error().text() + "; " + kept.error().text();
    // Returns without dropStaging, because the staging folder still holds the old app.
    return out;
  }
  // Both apps have left the staging folder by now, so only empty folders are removed.
  dropStaging();
  return out;
}

// Success means the waiting shell was started, not that the app was. The caller still has to exit
// for the wait to end.
kelto::Status spawnRelaunch(const std::string& appPath, pid_t pid) {
  // kill -0 sends no signal and only tests whether the process can be signalled, so pid should
  // belong to the same user. exec then turns the shell into the app instead of leaving it as a
  // parent.
  static constexpr const char* kScript = "while kill -0 \"$1\" 2>/dev/null; do sleep 0.3; done; exec \"$2\"";
  std::string pidText = std::to_string(pid);
  std::string program = appPath + "/keltomac";
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  // Its own session: whatever ends the old app's process group leaves the waiter alone.
  g_subprocess_launcher_set_child_setup(launcher, [](gpointer) { (void)::setsid(); }, nullptr, nullptr);
  GError* err = nullptr;
  // The word after the script becomes $0, which makes the pid $1 and the program $2. The array
  // borrows from pidText and program, so both must outlive the spawn call.
  const char* argv[] = {"/bin/sh", "-c", kScript, "sh", pidText.c_str(), program.c_str(), nullptr};
  GSubprocess* child = g_subprocess_launcher_spawnv(launcher, argv, &err);
  g_object_unref(launcher);
  if (child == nullptr) {
    kelto::Error e(err->message);
    g_error_free(err);
    return std::unexpected(e);
  }
  // Dropping the reference does not end the child; it goes on waiting by itself.
  g_object_unref(child);
  return {};
}

}  // namespace keltomac
