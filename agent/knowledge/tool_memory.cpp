// The memory tools over one memory folder: keyword search, line ranges and appends.
#include "knowledge/tool_memory.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <linux/openat2.h>
#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "knowledge/tool_memory_scope.hpp"
#include "turns/execution_history.hpp"

namespace kelto {
namespace {

// A hit count below 1 becomes 10 and one above 30 becomes 30. context has no default besides zero,
// and at its cap of 6 a snippet spans up to 13 lines: the match and six on either side. Line
// counts for memory_get work like hit counts, with 200 and 500.
constexpr int kDefaultMaxHits = 10;
constexpr int kMaxHits = 30;
constexpr int kMaxContext = 6;
constexpr int kDefaultLines = 200;
constexpr int kMaxLines = 500;

// Serialises appends in this process; the flock on the folder covers other processes.
std::mutex& memoryWriteLock() {
  // Allocated once and never destroyed, so a thread that is still appending while the process
  // exits does not meet a destroyed mutex.
  static auto* mu = new std::mutex;
  return *mu;
}

// Unicode simple lower case; invalid bytes become U+FFFD. Eight ASCII bytes at a time are
// lowered as one word, which keeps a search over megabytes of notes near the cost of reading them.
void appendLower(std::string& out, std::string_view s) {
  // Multiplying a byte value by kOnes copies it into all eight bytes of the word; kHigh picks out
  // the top bit of each.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t w = out.size();
  // From here on, out has room for at least as many bytes as are left in s. The ASCII branches
  // write one byte per byte read and so need no check; only the Unicode branch can break the rule
  // and grows the buffer when it must.
  out.resize(w + s.size());
  std::string rune;
  for (std::size_t i = 0; i < s.size();) {
    if (i + 8 <= s.size()) {
      std::uint64_t x;
      // Copied with memcpy because the position in s need not be aligned for a 64-bit read.
      std::memcpy(&x, s.data() + i, 8);
      if ((x & kHigh) == 0) {
        // Bytes below 0x80 cannot carry into their neighbours when 0x3F or 0x25 is added.
        const std::uint64_t atLeastA = (x + (0x80 - 'A') * kOnes) & kHigh;
        const std::uint64_t aboveZ = (x + (0x80 - 'Z' - 1) * kOnes) & kHigh;
        // The top bit survives only for A to Z, and shifted right by two it becomes 0x20, the
        // distance to lower case. 'A' is 0x41: plus 0x3F gives 0x80, plus 0x25 gives 0x66, so it
        // becomes 0x61. '[' is 0x5B: plus 0x25 gives 0x80, so it is ruled out.
        x |= (atLeastA & ~aboveZ) >> 2;
        std::memcpy(out.data() + w, &x, 8);
        w += 8;
        i += 8;
        continue;
      }
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out[w++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      ++i;
      continue;
    }
    const DecodedRune r = decodeRune(s, i);
    rune.clear();
    appendRune(rune, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.rune))));
    i += r.size;
    // A lower-case form may be longer than its source (an invalid byte becomes three).
    if (w + rune.size() + (s.size() - i) > out.size()) out.resize(w + rune.size() + (s.size() - i));
    std::memcpy(out.data() + w, rune.data(), rune.size());
    w += rune.size();
  }
  // Cuts off the unused rest, since a lower-case form can also be shorter than its source.
  out.resize(w);
}

// Query words go through the same lowering as the file text in the search, so the two can be
// compared byte by byte.
std::string lowerText(std::string_view s) {
  std::string out;
  appendLower(out, s);
  return out;
}

Result<nlohmann::json> parseParams(std::string_view input) {
  auto args = parseJSON(input);
  if (!args) return fail(Error::wrap("invalid params", std::move(args.error())));
  return std::move(*args);
}

// Puts a field of the wrong kind under the same "invalid params" heading as input that is not JSON
// at all.
template <class T>
Status readParam(const nlohmann::json& args, std::string_view key, T& out) {
  if (auto st = readField(args, key, out); !st) return fail(Error::wrap("invalid params", std::move(st.error())));
  return {};
}

// Lines split at every line feed: a final one leaves a last, empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
  // The views point into text, so the caller has to keep that text alive and unchanged while using
  // them. "a\nb\n" gives "a", "b" and ""; an empty text gives one empty line, so the result is
  // never empty.
  std::vector<std::string_view> lines;
  for (std::size_t at = 0;;) {
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(at));
      return lines;
    }
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
}

// Turns a listed absolute path back into the short form shown in search results. Apart from the
// main file, only the last path component is kept and put behind the notes folder.
std::string relativeNotePath(const std::string& root, const std::string& abs) {
  if (abs == memoryFilesRootAt(root).mainFile) return std::string(kMemoryFileName);
  return std::string(kMemoryNotesDir) + "/" + abs.substr(abs.rfind('/') + 1);
}

// ---- writing beneath the folder ----

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // The source is left at -1, so exactly one object closes the descriptor. Declaring the move
  // operations also removes the implicit copies, which would otherwise close the same number
  // twice.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      // The descriptor held so far is closed before the new one is taken over; openNoteFolder()
      // depends on this when it steps from folder to folder. The self check keeps an object from
      // closing what it is about to keep.
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now so the caller sees the close error.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// One name below dirfd; a symbolic link anywhere, or a way out, fails (ELOOP, EXDEV).
int openBeneath(int dirfd, const std::string& name, std::uint64_t flags, std::uint64_t mode = 0) {
  // Zeroed first, because openat2 rejects a structure with stray values. It also rejects a mode
  // without a creating flag, hence the default of 0 for plain opens.
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  // Repeats only when a signal interrupted the call. For other failures errno is left as it is,
  // and callers must read it before making another system call.
  for (;;) {
    const int fd = static_cast<int>(::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how));
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Separates a refused path from an ordinary failure, so that callers can answer with
// kMemoryLinkRefusal instead of a system error.
bool linkRefused(int err) { return err == ELOOP || err == EXDEV; }

// The folder opened without following a link, its missing parents made first.
Result<Fd> openMemoryRoot(const std::string& root, const std::string& fileDir) {
  if (auto made = makeDirs(root, 0700); !made) {
    return fail(Error::wrapping(fmt::format("mkdir {}: {}", fileDir, made.error().text()), made.error()));
  }
  Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    // Saved because the lstat() below may overwrite errno, and the final message has to report the
    // failure of open().
    const int err = errno;
    struct stat st {};
    // With O_DIRECTORY set, Linux can answer ENOTDIR for a symbolic link instead of ELOOP, so the
    // path itself is looked at as well.
    if (err == ELOOP || (::lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
      return fail(std::string(kMemoryLinkRefusal));
    }
    return fail(osError("open", root, err));
  }
  return fd;
}

// Each folder of rel below the root, made with 0700 where missing and opened beneath it.
Result<Fd> openNoteFolder(const Fd& rootFd, const std::string& root, const std::vector<std::string>& folders) {
  // A duplicate, so the loop can replace and close cur while the caller keeps rootFd. Closing it
  // does not release the folder lock either, as flock belongs to the open file shared by both
  // descriptors. With no folders to enter, the duplicate of the root is the result.
  Fd cur(::dup(rootFd.get()));
  if (!cur.ok()) return fail(osError("dup", root, errno));
  std::string abs = root;
  for (const std::string& name : folders) {
    abs += "/" + name;
    // An existing entry is accepted here whatever its type; the open that follows insists on a
    // real folder. Each step starts from the folder just opened, and abs serves only for error
    // messages.
    if (::mkdirat(cur.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return fail(osError("mkdir", abs, errno));
    Fd next(openBeneath(cur.get(), name, O_RDONLY | O_DIRECTORY));
    if (!next.ok()) {
      if (linkRefused(errno)) return fail(std::string(kMemoryLinkRefusal));
      return fail(osError("mkdir", abs, errno));
    }
    cur = std::move(next);
  }
  return cur;
}

// Borrows the descriptor without closing it, so the Fd must outlive the lock.
// executeMemoryWriteAt() declares rootFd first, which makes the lock go first on every return
// path.
class FolderLock {
 public:
  explicit FolderLock(int fd) : fd_(fd) {}
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() {
    if (held_) (void)::flock(fd_, LOCK_UN);
  }
  Status lock(const std::string& root) {
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return fail(osError("flock", root, errno));
    }
    // Set only once the lock is obtained, so after a failed attempt the destructor does not unlock
    // anything.
    held_ = true;
    return {};
  }

 private:
  int fd_;
  bool held_ = false;
};

// The default mode applies to a note that does not exist yet; for an existing regular file
// readCurrent() replaces it with the file's own.
struct CurrentNote {
  std::string text;
  mode_t mode = 0600;
};

// The file's text through a descriptor that never followed a link; anything else unreadable
// counts as empty.
Result<CurrentNote> readCurrent(int dirfd, const std::string& name) {
  CurrentNote cur;
  // O_NONBLOCK keeps the open from waiting for a writer if the name belongs to a named pipe; the
  // check for a regular file below then turns it away.
  Fd fd(openBeneath(dirfd, name, O_RDONLY | O_NONBLOCK));
  if (!fd.ok()) {
    if (linkRefused(errno)) return fail(std::string(kMemoryLinkRefusal));
    return cur;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return cur;
  cur.mode = st.st_mode & 07777;
  if (!readNoteFd(fd.get(), name, cur.text)) cur.text.clear();
  return cur;
}

// A temporary file beside the note, flushed, then renamed over it: readers and a crash see the
// old text or the new one, never half of it.
Status replaceNote(int dirfd, const std::string& dirAbs, const std::string& name, std::string_view text,
                   mode_t mode) {
  // The temporary file lies in the same folder as the note, so the rename stays within one file
  // system and replaces the name in a single step. O_EXCL makes the open fail if the random name
  // is already taken.
  const std::string tmp = "." + name + ".tmp-" + randomHex(8);
  const std::string tmpAbs = dirAbs + "/" + tmp;
  Fd fd(openBeneath(dirfd, tmp, O_WRONLY | O_CREAT | O_EXCL, 0600));
  if (!fd.ok()) return fail(osError("open", tmpAbs, errno));
  // err is passed by value, so errno is captured at the call, before unlinkat() can change it.
  const auto discard = [&](std::string_view op, const std::string& path, int err) {
    (void)::unlinkat(dirfd, tmp.c_str(), 0);  // already failing; keep the first error
    return fail(osError(op, path, err));
  };
  // The mode is exact whatever the umask, and an existing file keeps its own.
  if (::fchmod(fd.get(), mode) != 0) return discard("chmod", tmpAbs, errno);
  // write() may accept only part of the data, so the loop goes on from the number of bytes already
  // written.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard("write", tmpAbs, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename. In the other order, a crash could leave the
  // note's name on a file whose content was never stored.
  if (::fsync(fd.get()) != 0) return discard("sync", tmpAbs, errno);
  if (fd.close() != 0) return discard("close", tmpAbs, errno);
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
    return discard("rename", dirAbs + "/" + name, errno);
  }
  (void)::fsync(dirfd);  // the rename is done; a failed folder flush only weakens crash safety
  return {};
}

// Joins old text and entry with exactly one blank line, however many line feeds the old text ended
// with: "a\n\n\n" and "b" give "a\n\nb\n". A new file whose path contains "memory/" starts with a
// date heading; a new main file does not.
std::string composeNote(std::string_view current, std::string_view rel, std::string_view entry) {
  std::string out;
  std::string_view kept = current;
  while (kept.ends_with('\n')) kept.remove_suffix(1);
  if (!current.empty()) {
    out.reserve(kept.size() + entry.size() + 3);
    out.append(kept).append("\n\n");
  } else if (rel.find("memory/") != std::string_view::npos) {
    out.append("# ").append(localMemoryDate()).append("\n\n");
  }
  out.append(entry).append("\n");
  return out;
}

}  // namespace

// Splits the lowered text into runs of letters, digits and non-ASCII bytes, and drops runs of a
// single byte. "Fix a bug-42" gives "fix", "bug" and "42". A lone "é" is kept because it takes two
// bytes. Repeated words stay in the list and count each time in the score.
std::vector<std::string> tokenize(std::string_view text) {
  const std::string lower = lowerText(text);
  std::vector<std::string> tokens;
  std::size_t start = 0;
  const auto flush = [&](std::size_t end) {
    if (end - start > 1) tokens.push_back(lower.substr(start, end - start));
  };
  for (std::size_t i = 0; i < lower.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(lower[i]);
    const bool tokenChar = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!tokenChar) {
      flush(i);
      start = i + 1;
    }
  }
  // The last run has no separator after it and would be lost without this call.
  flush(lower.size());
  return tokens;
}

// Scores each line of each readable file and keeps the best hits in order. Having nothing to
// search or nothing found is reported as normal text; only bad parameters and a blank query are
// errors.
Result<std::string> executeMemorySearchAt(const std::string& root, std::string_view input) {
  const nlohmann::json args = TRY(parseParams(input));
  std::string query;
  int64_t maxHits = 0, context = 0;
  TRY(readParam(args, "query", query));
  TRY(readParam(args, "max", maxHits));
  TRY(readParam(args, "context", context));
  const std::string trimmed(trimSpace(query));
  if (trimmed.empty()) return fail("query is required");
  if (maxHits < 1) maxHits = kDefaultMaxHits;
  maxHits = std::min<int64_t>(maxHits, kMaxHits);
  context = std::clamp<int64_t>(context, 0, kMaxContext);

  const std::vector<std::string> tokens = tokenize(trimmed);
  if (tokens.empty()) return std::string("(empty query after tokenization — nothing to search)");
  const std::vector<std::string> files = listMemoryFilesAt(root);
  if (files.empty()) return std::string("(no memory files exist yet — use memory_write to create the first one)");

  // Only the best `max` hits are kept, each with its snippet taken while its file is in hand, so
  // the files are read one at a time into one buffer.
  struct Hit {
    int64_t score;
    bool main;
    std::size_t line;  // from 0
    std::size_t seq;   // order found
    std::size_t file;
    std::string snippet;
  };
  // seq differs for each hit, so two hits never tie and the order is fully determined: higher
  // score, then main file, then earlier line, then the one found first.
  const auto better = [](const Hit& a, const Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.main != b.main) return a.main;
    if (a.line != b.line) return a.line < b.line;
    return a.seq < b.seq;
  };
  const std::size_t keep = static_cast<std::size_t>(maxHits);
  std::vector<Hit> hits;
  std::size_t seq = 0;
  std::string text, lower;
  std::vector<std::size_t> starts;  // offset of each line in text
  for (std::size_t f = 0; f < files.size(); ++f) {
    // Unreadable and binary files are passed over, though listed and so still counted.
    if (!readMemoryFileInto(files[f], text) || text.find('\0') != std::string::npos) continue;
    // Line starts refer to the original text, while the matching runs over the lowered copy, whose
    // byte offsets can differ. Only the line number l is carried from one to the other.
    starts.clear();
    starts.push_back(0);
    for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', nl + 1)) {
      starts.push_back(nl + 1);
    }
    const auto lineOf = [&](std::size_t l) {
      const std::size_t end = l + 1 < starts.size() ? starts[l + 1] - 1 : text.size();
      return std::string_view(text).substr(starts[l], end - starts[l]);
    };
    const bool main = files[f].ends_with(kMemoryFileName);
    lower.clear();
    appendLower(lower, text);
    // Lower case never moves a line feed, so the lowered text has the same lines.
    std::size_t at = 0;
    for (std::size_t l = 0; l < starts.size(); ++l) {
      std::size_t nl = lower.find('\n', at);
      if (nl == std::string::npos) nl = lower.size();
      const std::string_view line(lower.data() + at, nl - at);
      at = nl + 1;
      std::size_t found = 0;
      int64_t sum = 0;
      for (const std::string& t : tokens) {
        // A token also matches inside a longer word, so "cat" finds "concatenate".
        if (line.find(t) != std::string_view::npos) {
          ++found;
          sum += static_cast<int64_t>(t.size());
        }
      }
      if (found == 0) continue;
      // A line with all tokens gets three times the sum of their lengths. For "disk full", a line
      // with both scores 3 * 8 = 24, and a line with only "disk" scores 4.
      Hit hit{found == tokens.size() ? 3 * sum : sum, main, l, seq++, f, {}};
      // Once the list is full, a hit that does not beat the worst one is dropped before its
      // snippet is built. keep is at least 1, so back() is only called on a list that has an
      // element.
      if (hits.size() == keep && !better(hit, hits.back())) continue;
      const std::size_t from = l >= static_cast<std::size_t>(context) ? l - context : 0;
      const std::size_t to = std::min(starts.size() - 1, l + static_cast<std::size_t>(context));
      for (std::size_t k = from; k <= to; ++k) {
        if (k > from) hit.snippet += '\n';
        hit.snippet.append(lineOf(k));
      }
      while (hit.snippet.ends_with('\n')) hit.snippet.pop_back();
      // Inserting at the sorted position keeps the best hit at the front, so the pop_back() below
      // removes the worst and the list never stays above keep.
      hits.insert(std::upper_bound(hits.begin(), hits.end(), hit, better), std::move(hit));
      if (hits.size() > keep) hits.pop_back();
    }
  }
  if (hits.empty()) {
    return fmt::format("(no matches for {} across {} memory file(s); try a shorter query or different keywords)",
                       quote(trimmed), files.size());
  }

  // The first number counts the hits that were kept, so it never exceeds max even if more lines
  // matched.
  std::string out = fmt::format("🔍 {} match{} for {} across {} memory file(s):\n\n", hits.size(),
                                hits.size() == 1 ? "" : "es", quote(trimmed), files.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const Hit& h = hits[i];
    out += fmt::format("── [{}] {}:{}  (score={}) ──\n", i + 1, relativeNotePath(root, files[h.file]), h.line + 1,
                       h.score);
    out += h.snippet;
    out += "\n\n";
  }
  out += "_(Use `memory_get` with a `path` + optional `from`/`lines` to read more context around a match.)_";
  return out;
}

// Returns a range of lines counted from 1, the same numbering the search prints. With 450 lines
// and neither from nor lines given as a positive number, it shows 1 to 200 and names from=201 for
// the next call.
Result<std::string> executeMemoryGetAt(const std::string& root, std::string_view input) {
  const nlohmann::json args = TRY(parseParams(input));
  std::string path;
  int64_t from = 0, count = 0;
  TRY(readParam(args, "path", path));
  TRY(readParam(args, "from", from));
  TRY(readParam(args, "lines", count));
  const MemoryPath file = TRY(resolveMemoryPathAt(root, path));
  auto text = readMemoryFile(file.abs);
  if (!text) return fail(Error::wrap("read " + file.rel, std::move(text.error())));

  const std::vector<std::string_view> lines = splitLines(*text);
  const int64_t n = static_cast<int64_t>(lines.size());
  if (from < 1) from = 1;
  if (count < 1) count = kDefaultLines;
  count = std::min<int64_t>(count, kMaxLines);
  // This check has to come before the sum below: from is then at most n, so adding the capped
  // count cannot overflow.
  if (n < from) return fmt::format("({} has only {} lines; from={} is past the end)", file.rel, n, from);
  const int64_t last = std::min(n, from + count - 1);

  std::string out = fmt::format("📄 {} — lines {}–{} of {}\n\n", file.rel, from, last, n);
  for (int64_t l = from; l <= last; ++l) {
    if (l > from) out += '\n';
    out.append(lines[static_cast<std::size_t>(l - 1)]);
  }
  if (last < n) {
    out += fmt::format("\n\n_(truncated — {} more line(s). Call memory_get with from={} to continue.)_", n - last,
                       last + 1);
  }
  return out;
}

// Appends by reading the note, composing the new text and replacing the file. The mutex and the
// folder lock are both held across these steps; otherwise two appends could start from the same
// old text, and the later rename would drop the other's entry.
Result<std::string> executeMemoryWriteAt(const std::string& root, std::string_view input) {
  std::lock_guard lock(memoryWriteLock());
  const nlohmann::json args = TRY(parseParams(input));
  std::string content, target, section;
  TRY(readParam(args, "content", content));
  TRY(readParam(args, "target", target));
  TRY(readParam(args, "section", section));
  // Redaction happens before the empty check and before anything is written, so the stored text
  // and the reported length are those of the redacted content.
  const std::string text(trimSpace(redactExecutionText(content)));
  if (text.empty()) return fail("content is required");

  MemoryPath file;
  // The lowered copy is only for recognising keywords, so "Today" works like "today". A real path
  // is resolved from the original target and keeps its case.
  const std::string choice = lowerText(trimSpace(target));
  if (choice.empty() || choice == "main" || choice == "memory" || choice == "memory.md") {
    file = {memoryFilesRootAt(root).mainFile, std::string(kMemoryFileName)};
  } else if (choice == "today" || choice == "daily" || choice == "journal") {
    file.rel = std::string(kMemoryNotesDir) + "/" + localMemoryDate() + ".md";
    file.abs = memoryFilesRootAt(root).notesDir + "/" + localMemoryDate() + ".md";
  } else {
    file = TRY(resolveMemoryPathAt(root, target));
  }
  // Applied to all three kinds of target, and before the first folder is created.
  TRY(checkMemoryPath(root, file.abs));

  std::vector<std::string> parts = split(file.rel, "/");
  const std::string name = parts.back();
  // What remains are the folders to walk through: "a/b.md" leaves the folder "a" and the name
  // "b.md", and the main file leaves none.
  parts.pop_back();
  const std::size_t slash = file.abs.rfind('/');
  // Used only in error messages; the file operations themselves go through descriptors.
  const std::string dirAbs = slash == std::string::npos ? root : file.abs.substr(0, slash);
  const Fd rootFd = TRY(openMemoryRoot(root, dirAbs));
  FolderLock folderLock(rootFd.get());
  TRY(folderLock.lock(root));
  const Fd dirFd = TRY(openNoteFolder(rootFd, root, parts));
  // Read only after the lock is held, so the text is the latest one left by other writers that
  // take the same lock.
  const CurrentNote current = TRY(readCurrent(dirFd.get(), name));

  std::string entry = text;
  if (!section.empty()) {
    std::string heading(trimSpace(section));
    // A heading that brings its own # keeps its level; "Plans" becomes "## Plans".
    if (!heading.starts_with('#')) heading = "## " + heading;
    entry = heading + "\n\n" + text;
  }
  const std::string next = composeNote(current.text, file.rel, entry);
  // The mode read together with the old text is passed on, because the replacement is a new file
  // and would otherwise lose it.
  if (auto st = replaceNote(dirFd.get(), dirAbs, name, next, current.mode); !st) {
    return fail(Error::wrap("write " + file.rel, std::move(st.error())));
  }
  // The first figure covers the entry's text without its section heading, the second the whole
  // file after the append.
  return fmt::format("✅ Appended {} char{} to {} (total {}).", text.size(), text.size() == 1 ? "" : "s", file.rel,
                     next.size());
}

}  // namespace kelto
