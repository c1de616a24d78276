// Pushed workspace files, opened beneath the workspace folder only: the model writes files there
// too, and a link it left must not carry a pushed file elsewhere.
#include "manager/workspace_push.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"

namespace kelto {
namespace {

// The key cleaned to folder names and a file name, or empty when it is not a plain relative path.
std::vector<std::string> cleanKey(std::string_view key) {
  if (key.empty() || key.starts_with('/')) return {};
  std::vector<std::string> parts;
  for (const std::string& p : split(key, "/")) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (parts.empty()) return {};
      parts.pop_back();
    } else {
      parts.push_back(p);
    }
  }
  return parts;
}

enum class Outcome { kWritten, kOutside, kFailed };

struct WriteResult {
  Outcome outcome;
  std::string error;
};

// The folder of parts[0..n) opened beneath root, made (mode 755) where missing.
Result<UniqueFd> openFolder(int root, const std::vector<std::string>& parts, size_t n, bool& outside) {
  UniqueFd dir(::dup(root));
  if (dir.get() < 0) return fail(osError("dup", "", errno));
  for (size_t i = 0; i < n; ++i) {
    if (::mkdirat(dir.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
      return fail(osError("mkdir", parts[i], errno));
    }
    UniqueFd next(openBeneath(dir.get(), parts[i], O_PATH | O_DIRECTORY));
    if (next.get() < 0) {
      outside = errno == EXDEV;
      return fail(osError("open", parts[i], errno));
    }
    dir = std::move(next);
  }
  return dir;
}

WriteResult writeBeneath(int root, const std::vector<std::string>& parts, std::string_view text) {
  bool outside = false;
  auto dir = openFolder(root, parts, parts.size() - 1, outside);
  if (!dir) return {outside ? Outcome::kOutside : Outcome::kFailed, dir.error().text()};
  const std::string& name = parts.back();
  const std::string tmp = "." + name + ".tmp-" + randomHex(6);
  UniqueFd file(::openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.get() < 0) return {Outcome::kFailed, osError("open", tmp, errno).text()};
  const auto discard = [&](std::string_view op, int err) -> WriteResult {
    (void)::unlinkat(dir->get(), tmp.c_str(), 0);  // the write already failed; its error is what counts
    return {Outcome::kFailed, osError(op, name, err).text()};
  };
  // The mode is exact whatever the umask.
  if (::fchmod(file.get(), 0644) != 0) return discard("chmod", errno);
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(file.get()) != 0) return discard("fsync", errno);
  if (file.release() != 0) return discard("close", errno);
  // renameat replaces a link at the name itself, never what it points to.
  if (::renameat(dir->get(), tmp.c_str(), dir->get(), name.c_str()) != 0) return discard("rename", errno);
  return {Outcome::kWritten, ""};
}

}  // namespace

std::size_t applyWorkspaceFiles(const std::map<std::string, std::string>& files, WorkspaceFailureLog failures) {
  const std::string root = config()->workspaceDir;
  if (auto st = makeDirs(root, 0755); !st) {
    KLOG("[workspace] create {}: {}", root, st.error());
    return 0;
  }
  UniqueFd rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (rootFd.get() < 0) {
    KLOG("[workspace] open {}: {}", root, osError("open", root, errno));
    return 0;
  }
  std::size_t written = 0;
  for (const auto& [key, text] : files) {
    const std::vector<std::string> parts = cleanKey(key);
    if (parts.empty()) {
      KLOG("[workspace] skipping key {}: not a path inside the workspace", quote(key));
      continue;
    }
    const std::string full = (std::filesystem::path(root) / join(parts, "/")).string();
    const WriteResult r = writeBeneath(rootFd.get(), parts, text);
    if (r.outcome == Outcome::kWritten) {
      ++written;
    } else if (r.outcome == Outcome::kOutside) {
      KLOG("[workspace] skipping key {}: not a path inside the workspace", quote(key));
    } else if (failures == WorkspaceFailureLog::kEach) {
      KLOG("[workspace] write {}: {}", full, r.error);
    }
  }
  return written;
}

}  // namespace kelto
