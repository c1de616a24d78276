// Memory folders and their path rules: the scope of a conversation, the link guard, the listing
// of note files and the prompt and memory_read texts.
#include "knowledge/tool_memory_scope.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <span>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "projects/project_store.hpp"
#include "session/session_prefs.hpp"
#include "turns/execution_history.hpp"

namespace kelto {
namespace {

// Lexical clean of a file path: no empty or "." elements, ".." folded where it can be, no
// trailing slash; "." for nothing.
std::string cleanFilePath(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  // Each pass takes the text between two slashes, and i steps past the end after the last one.
  // "/a/../../b" drops a at the first "..", ignores the second at the root and gives "/b"; without
  // the leading slash the second is kept and the result is "../b".
  for (std::size_t i = 0; i <= p.size();) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinFilePath(std::string_view dir, std::string_view name) {
  // An empty dir would otherwise put a slash in front and turn the relative name "memory" into
  // "/memory".
  if (dir.empty()) return cleanFilePath(name);
  return cleanFilePath(std::string(dir) + "/" + std::string(name));
}

// The folder holding p: "." when p has no slash, "/" for a child of the root.
std::string parentOf(const std::string& p) {
  const std::size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  // The cut keeps the slash so that "/a" yields "/"; without it the text would be empty and clean
  // to ".".
  return cleanFilePath(std::string_view(p).substr(0, slash + 1));
}

// A daily note name: YYYY-MM-DD at the start.
bool startsWithDate(std::string_view name) {
  if (name.size() < 10) return false;
  // Only the shape is checked: a month of 99 passes, and so does more text after the tenth
  // character.
  for (std::size_t i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? name[i] != '-' : (name[i] < '0' || name[i] > '9')) return false;
  }
  return true;
}

// Relative path of target below root, both clean; none when target is not inside.
std::optional<std::string> relativeTo(const std::string& root, const std::string& target) {
  if (target == root) return ".";
  // A clean path never starts with "./", so the prefix test further down could not match for this
  // root.
  if (root == ".") {
    if (target.starts_with('/') || target == ".." || target.starts_with("../")) return std::nullopt;
    return target;
  }
  // The slash in the prefix keeps "/data/ab" from counting as inside "/data/a".
  const std::string prefix = root == "/" ? root : root + "/";
  if (!target.starts_with(prefix)) return std::nullopt;
  return target.substr(prefix.size());
}

// An empty key, no project in the prefs or an id the store does not find all give none; name is
// written only on success.
std::optional<std::string> projectOf(std::string_view key, std::string* name) {
  if (key.empty()) return std::nullopt;
  const std::string id = getSessionPrefs(key).project;
  if (id.empty()) return std::nullopt;
  auto project = getProject(id);
  if (!project) return std::nullopt;
  if (name) *name = project->name;
  return project->id;
}

}  // namespace

std::string memoryRootForScope(std::string_view scope) {
  // A turn asks several times for its scope's folder; the digest is most of the cost.
  struct Kept {
    std::mutex mu;
    std::unordered_map<std::string, std::string> roots;  // by data folder and scope
  };
  // Never deleted, so calls made during static destruction at exit still find it.
  static auto* kept = new Kept();
  const std::string dataDir = config()->dataDir;
  std::string key = dataDir;
  // NUL cannot occur in a path, so "/a" with "bc" and "/ab" with "c" stay two different keys.
  key += '\0';
  key += scope;
  {
    std::lock_guard lk(kept->mu);
    if (auto it = kept->roots.find(key); it != kept->roots.end()) return it->second;
  }
  // Hashed with the lock released. Two threads may both compute a new scope, but they get the same
  // root and emplace keeps the first entry.
  const auto digest = sha256(scope);
  std::string root = joinFilePath(dataDir, "memory-scopes/" + hexEncode(std::span(digest).first(16)));
  std::lock_guard lk(kept->mu);
  // Bounds the map by dropping everything at 256 entries. That costs only fresh digests, since
  // callers hold copies of the strings.
  if (kept->roots.size() >= 256) kept->roots.clear();
  kept->roots.emplace(std::move(key), root);
  return root;
}

// Conversations of one project share a folder, others get one each. The "project:" and "session:"
// prefixes keep an id and a key with the same text apart. An empty key means the workspace folder
// itself.
std::string memoryRootForSession(std::string_view key) {
  if (key.empty()) return config()->workspaceDir;
  if (auto project = projectOf(key, nullptr)) return memoryRootForScope("project:" + *project);
  return memoryRootForScope("session:" + std::string(key));
}

MemoryFilesRoot memoryFilesRootAt(const std::string& root) {
  return {.mainFile = joinFilePath(root, kMemoryFileName), .notesDir = joinFilePath(root, kMemoryNotesDir)};
}

Status checkMemoryPath(const std::string& root, const std::string& path) {
  // For root/memory/x.md the walk checks the file, memory and root, and nothing above root. root
  // is compared as text, so it must be spelled as parentOf produces it: clean, without a trailing
  // slash.
  for (std::string cur = path;;) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      // A missing entry passes, so a path can be checked before its file exists. Other errors,
      // such as a denied permission, refuse the path.
      if (errno != ENOENT) return fail(osError("lstat", cur, errno));
    } else if (S_ISLNK(st.st_mode)) {
      return fail(std::string(kMemoryLinkRefusal));
    }
    // Tested after the lstat so that root itself is covered by the link check.
    if (cur == root) return {};
    std::string parent = parentOf(cur);
    // "/" and "." are their own parents; without this test a path outside root would loop forever.
    if (parent == cur) return fail("memory path is outside its scope");
    cur = std::move(parent);
  }
}

Result<MemoryPath> resolveMemoryPathAt(const std::string& root, std::string_view path) {
  std::string name(trimSpace(path));
  if (name.empty()) return fail("path is required");
  if (name.starts_with("./")) name.erase(0, 2);
  if (name.find('/') == std::string::npos && (name.ends_with(".md") || startsWithDate(name)) &&
      name != kMemoryFileName) {
    if (!name.ends_with(".md")) name += ".md";
    name = std::string(kMemoryNotesDir) + "/" + name;
  }
  if (name.starts_with('/')) return fail("absolute paths are not allowed; use MEMORY.md or memory/<file>");
  // Refuses the two dots anywhere, even inside a name such as "a..b.md".
  if (name.find("..") != std::string::npos) return fail("parent-directory traversal is not allowed");

  std::string joined = joinFilePath(root, name);
  auto rel = relativeTo(cleanFilePath(root), joined);
  if (!rel || *rel == ".." || rel->starts_with("../")) return fail("path resolves outside workspace");
  // Works on the cleaned form: "memory//x.md" passes as "memory/x.md", while "memory/" has shrunk
  // to "memory" and is refused.
  if (*rel != kMemoryFileName && !rel->starts_with(std::string(kMemoryNotesDir) + "/")) {
    return failf("only MEMORY.md and memory/<file> are accessible from memory tools (got {})", quote(*rel));
  }
  // The tests above look at text only; links show up only on disk.
  TRY(checkMemoryPath(root, joined));
  return MemoryPath{.abs = std::move(joined), .rel = std::move(*rel)};
}

std::vector<std::string> listMemoryFilesAt(const std::string& root) {
  const MemoryFilesRoot files = memoryFilesRootAt(root);
  std::vector<std::string> out;
  struct stat st {};
  // stat proves that the file exists, which the guard does not, and the guard refuses a link that
  // stat would follow.
  if (::stat(files.mainFile.c_str(), &st) == 0 && checkMemoryPath(root, files.mainFile)) {
    out.push_back(files.mainFile);
  }

  struct Note {
    std::string name;
    struct timespec mtime;
  };
  std::vector<Note> notes;
  // The guard of a note file is its own lstat below a folder chain that passed once; the same
  // walk per file would cost two more lstat calls for each of hundreds of daily notes.
  DIR* d = checkMemoryPath(root, files.notesDir) ? ::opendir(files.notesDir.c_str()) : nullptr;
  if (d) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (!name.ends_with(".md")) continue;
      // Leaves st filled for the mtime below. Other non-regular entries, such as a FIFO, stay in
      // the list and are refused by readNoteFd.
      if (::lstat((files.notesDir + "/" + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
        continue;
      }
      notes.push_back({std::move(name), st.st_mtim});
    }
    ::closedir(d);
  }
  // Name order first, so files with equal times still list the same way every time.
  std::sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) { return a.name < b.name; });
  // Must stay a stable sort, or the name order of files with equal times is lost.
  std::stable_sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    return a.mtime.tv_nsec > b.mtime.tv_nsec;
  });
  for (const Note& n : notes) out.push_back(files.notesDir + "/" + n.name);
  return out;
}

Status readNoteFd(int fd, const std::string& path, std::string& out) {
  out.clear();
  struct stat st {};
  // Asks the open descriptor, not the path, so the type checked is that of the very file being
  // read.
  if (::fstat(fd, &st) != 0) return fail(osError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return failf("read {}: not a regular file", path);
  // Only a size hint: the loop reads to end of file, so a file that has grown still comes out
  // whole. After a read error out holds the part read so far.
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(osError("read", path, errno));
    if (n == 0) return {};
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Status readMemoryFileInto(const std::string& path, std::string& out) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would block here, before readNoteFd can
  // refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path, errno));
  Status st = readNoteFd(fd, path, out);
  ::close(fd);
  return st;
}

Result<std::string> readMemoryFile(const std::string& path) {
  std::string text;
  TRY(readMemoryFileInto(path, text));
  return text;
}

std::string readPersistedMemoryForSession(std::string_view key) {
  const std::string root = memoryRootForSession(key);
  const std::string file = memoryFilesRootAt(root).mainFile;
  // A refused path and an unreadable file both give empty text, without the preface, so the caller
  // cannot tell them from each other.
  if (!checkMemoryPath(root, file)) return "";
  auto content = readMemoryFile(file);
  if (!content) return "";
  // Masking sees the whole text; cutting first could split a secret into a part that no longer
  // looks like one. The preface comes on top of the 8000 limit.
  std::string text = boundExecutionText(redactExecutionText(*content), kMemoryPromptLimit);
  if (key.empty()) return text;
  return std::string(kMemoryPromptPreface) + "\n" + text;
}

Result<std::string> readScopedMemory(const std::string& root) {
  const std::string file = memoryFilesRootAt(root).mainFile;
  TRY(checkMemoryPath(root, file));
  auto content = readMemoryFile(file);
  if (!content) {
    // A scope without notes is a normal answer; other read errors are passed on.
    if (isNotExist(content.error())) return std::string("No memory notes exist in this scope yet.");
    return fail(std::move(content.error()));
  }
  return boundExecutionText(redactExecutionText(*content), kMemoryReadLimit);
}

std::string memorySourceHeader(std::string_view key) {
  std::string name;
  const std::string origin = projectOf(key, &name) ? "project " + name : "conversation";
  // Line breaks in the key become spaces to keep them from splitting the header.
  return "Source: " + origin + "; conversation " + replaceAll(key, "\n", " ") + ".";
}

std::string localMemoryDate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return std::string(buf, n);
}

}  // namespace kelto
