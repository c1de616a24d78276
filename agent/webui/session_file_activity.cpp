// The file activity scan.
#include "webui/session_file_activity.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/rooted_dir.hpp"
#include "webui/session_files.hpp"

namespace kelto {
namespace {

// Walks a directory tree with a queue of relative paths and turns the result into the page's JSON
// text. Folders join the back of the queue, so shallow files come first and survive when the entry
// budget runs out. Whatever the walk has to skip for depth, budget or a failed read sets the
// truncated flag instead of failing the scan.
constexpr size_t kMaxSeparators = 32;

}  // namespace

std::string sessionFileActivityJSON(const SessionFileActivity& a) {
  std::string out = "{\"workspace\":" + dumpJSON(nlohmann::json(a.workspace)) + ",\"files\":{";
  for (size_t i = 0; i < a.files.size(); ++i) {
    if (i > 0) out += ',';
    out += dumpJSON(nlohmann::json(a.files[i].first));
    out += ':';
    out += dumpJSON(nlohmann::json(a.files[i].second));
  }
  out += a.truncated ? "},\"truncated\":true}\n" : "},\"truncated\":false}\n";
  return out;
}

Result<SessionFileActivity> readSessionFileActivity(const Context& ctx, const std::string& dir, int budget) {
  SessionFileActivity out;
  out.workspace = dir;
  auto root = RootedDir::open(dir);
  if (!root) {
    if (isNotExist(root.error())) return out;
    return fail(root.error());
  }
  std::deque<std::string> queue{"."};
  long long left = budget;
  // Deeper folders are left out, and the snapshot says so.
  auto enqueue = [&](const std::string& path) {
    // A folder path with 31 slashes is still queued, one with 32 is not.
    if (static_cast<size_t>(std::count(path.begin(), path.end(), '/')) < kMaxSeparators) {
      queue.push_back(path);
    } else {
      out.truncated = true;
    }
  };
  while (!queue.empty()) {
    if (auto err = ctx.err()) return fail(*err);
    // Reached only with a folder still waiting, so a budget used up exactly by the last folder
    // leaves the snapshot complete.
    if (left <= 0) {
      out.truncated = true;
      break;
    }
    const std::string rel = std::move(queue.front());
    queue.pop_front();
    // Not followed if it became a link since it was queued.
    auto folder = rel == "." ? RootedDir::open(dir) : root->sub(rel);
    if (!folder) {
      out.truncated = true;
      continue;
    }
    // One name more than the budget shows that names were left over: with 3 left, a fourth name
    // sets truncated and is dropped.
    auto entries = readDirNames(folder->fd(), static_cast<size_t>(left) + 1, rel);
    if (!entries) {
      out.truncated = true;
      continue;
    }
    if (entries->size() > static_cast<size_t>(left)) {
      out.truncated = true;
      entries->resize(static_cast<size_t>(left));
    }
    for (const DirName& e : *entries) {
      if (e.name.starts_with(kUploadTempPrefix) || e.type == DT_LNK) continue;
      const std::string path = rel == "." ? e.name : rel + "/" + e.name;
      if (e.type == DT_DIR) {
        enqueue(path);
        continue;
      }
      if (e.type != DT_REG && e.type != DT_UNKNOWN) continue;  // devices, pipes, sockets
      struct stat st{};
      // The type may be unknown or stale, so the entry itself is checked again, without following
      // a link.
      if (::fstatat(folder->fd(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        out.truncated = true;
        continue;
      }
      if (S_ISDIR(st.st_mode)) {  // a file system without entry types
        enqueue(path);
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      const long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
      out.files.emplace_back(path, fmt::format("{}:{}", static_cast<long long>(st.st_size), ns));
    }
    // Skipped names count too, so the budget bounds the work done, not the files reported.
    left -= static_cast<long long>(entries->size());
  }
  return out;
}

}  // namespace kelto
