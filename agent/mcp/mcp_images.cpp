// Images stored in the workspace for the chat: MCP tool results and the file tools' image reads.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "mcp/mcp_services.hpp"
#include "session/workspace.hpp"
#include "session/workspace_files.hpp"

namespace kelto {
namespace {

// Writes one image as a new file in the screenshots folder under the workspace root and returns
// its path and link. The root is opened once, and the folder, the file and its removal are
// addressed relative to that descriptor; a failure after the file is created deletes it again.
constexpr std::string_view kImageFolder = "screenshots";

}  // namespace

Result<SavedImage> saveMCPImage(std::string_view bytes, std::string_view ext) {
  const std::string root = workspaceRoot();
  TRY(makeDirs(root, 0755));
  UniqueFd rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (rootFd.get() < 0) return fail(osError("open", root, errno));

  const std::string folderPath = (root.ends_with('/') ? root : root + "/") + std::string(kImageFolder);
  // An existing folder is fine and keeps its mode.
  if (::mkdirat(rootFd.get(), std::string(kImageFolder).c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(osError("mkdir", folderPath, errno));
  }
  const std::string name = "mcp-" + uuidV4() + std::string(ext);
  const std::string rel = std::string(kImageFolder) + "/" + name;
  const std::string path = folderPath + "/" + name;
  UniqueFd file(openBeneath(rootFd.get(), rel, O_WRONLY | O_CREAT | O_EXCL, 0600));
  if (file.get() < 0) return fail(osError("open", path, errno));

  // The caller passes errno by value, so the unlinkat here cannot overwrite the error that is
  // reported.
  const auto discard = [&](std::string_view op, int err) -> Error {
    (void)::unlinkat(rootFd.get(), rel.c_str(), 0);  // the write already failed; keep its error
    return osError(op, path, err);
  };
  // The mode is exact whatever the umask.
  if (::fchmod(file.get(), 0600) != 0) return fail(discard("chmod", errno));
  // write may take fewer bytes than asked, so the loop goes on from done; EINTR is retried.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(discard("write", errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // An error at close also counts as a failed write.
  if (file.release() != 0) return fail(discard("close", errno));
  return SavedImage{.link = workspaceFileURL(path), .path = path};
}

}  // namespace kelto
