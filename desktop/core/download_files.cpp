// Folders through POSIX calls; the move through GIO, which copies when a rename cannot cross
// file systems and writes the copy beside the target before it replaces it.
#include "desktop/core/download_files.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/crypto.hpp"
#include "base/files.hpp"

namespace keltomac {

kelto::Result<std::string> makePrivateFolder(std::string_view prefix) {
  std::string dir = std::string(g_get_tmp_dir()) + "/" + std::string(prefix) + kelto::uuidV4();
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0) return std::unexpected(kelto::osError("mkdir", dir, errno));
  // The umask may only take bits away; the folder is ours alone either way.
  if (::chmod(dir.c_str(), 0700) != 0) {
    int err = errno;
    removeFolder(dir);
    return std::unexpected(kelto::osError("chmod", dir, err));
  }
  return dir;
}

kelto::Status moveIntoPlace(const std::string& from, const std::string& to) {
  GFile* src = g_file_new_for_path(from.c_str());
  GFile* dst = g_file_new_for_path(to.c_str());
  GError* err = nullptr;
  gboolean ok = g_file_move(src, dst, G_FILE_COPY_OVERWRITE, nullptr, nullptr, nullptr, &err);
  g_object_unref(src);
  g_object_unref(dst);
  if (ok) return {};
  std::string text = err->message;
  g_error_free(err);
  return std::unexpected(kelto::Error(text));
}

void removeFolder(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace keltomac
