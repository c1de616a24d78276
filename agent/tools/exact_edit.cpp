#include "tools/exact_edit.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/ranges.h>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace kelto {
namespace {

constexpr size_t kSimilarityRunes = 256;
constexpr double kNearMissFloor = 0.5;
constexpr size_t kNearMissesShown = 3;
// Where Debian's golang-go keeps its tools when they are not linked onto PATH.
constexpr std::string_view kGoToolchainGofmt = "/usr/lib/go/bin/gofmt";
constexpr std::string_view kGofmtStdinName = "<standard input>";

// Calls f(lineNumber, line) for each "\n"-separated line, numbered from 1.
template <class F>
void forEachLine(std::string_view content, F&& f) {
  int number = 1;
  for (size_t start = 0;; ++number) {
    const size_t end = content.find('\n', start);
    f(number, content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

std::u32string firstRunes(std::string_view s, size_t limit) {
  std::u32string out;
  for (size_t pos = 0; pos < s.size() && out.size() < limit;) {
    const DecodedRune r = decodeRune(s, pos);
    out.push_back(r.rune);
    pos += r.size;
  }
  return out;
}

std::string_view extensionOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

AeditValidation validateYAML(std::string_view content) {
  AeditValidation v{true, "validated (yaml, lightweight)"};
  bool found = false;
  forEachLine(content, [&](int number, std::string_view line) {
    if (found || line.find('\t') == std::string_view::npos) return;
    found = true;
    v = {false, fmt::format("line {}: tabs are not allowed in YAML; use spaces", number)};
  });
  return v;
}

AeditValidation validateJSON(std::string_view content) {
  if (auto st = checkValidJSON(content); !st) {
    const std::string& msg = st.error().text();
    return {false, msg.empty() ? std::string("invalid JSON") : "invalid JSON: " + msg};
  }
  return {true, "validated (json)"};
}

AeditValidation skipped(std::string_view ext) {
  return {true, fmt::format("skipped (no validator for {})", ext)};
}

// gofmt -e names the source "<standard input>" and prints every syntax error on a line of its
// own; the first, under the file's own name, and the count of the rest make the detail.
AeditValidation validateGo(std::string_view path, std::string_view content, const std::string& gofmt) {
  CommandOptions co;
  // -l keeps the formatted copy of the source off the output; only the errors matter here.
  co.process.argv = {gofmt, "-l", "-e"};
  co.stdinData = std::string(content);
  co.maxOutputBytes = 1 << 20;
  auto ctx = withTimeout(Context::background(), std::chrono::seconds(30));
  auto run = runCommand(ctx.ctx, std::move(co));
  ctx.cancel();
  // A checker that cannot run is no reason to refuse the edit.
  if (!run) return skipped(".go");
  if (run->status.success()) return {true, "validated (go)"};

  std::string first;
  size_t errors = 0;
  forEachLine(run->stderrText, [&](int, std::string_view line) {
    if (!line.starts_with(kGofmtStdinName) || line.size() == kGofmtStdinName.size() ||
        line[kGofmtStdinName.size()] != ':') {
      return;
    }
    if (errors++ == 0) first = std::string(path) + std::string(line.substr(kGofmtStdinName.size()));
  });
  if (errors == 0) {
    if (run->status.signal != 0) return skipped(".go");
    first = std::string(trimSpace(run->stderrText));
    if (first.empty()) first = run->status.describe();
    errors = 1;
  }
  std::string detail = "go parse error: " + first;
  if (errors > 1) detail += fmt::format(" (and {} more errors)", errors - 1);
  return {false, std::move(detail)};
}

Status removeAfter(const std::string& tmp, Error err) {
  ::unlink(tmp.c_str());
  return fail(std::move(err));
}

// The file a write of path replaces: the end of its symbolic links, else path itself.
std::string writeTarget(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string out(real);
  std::free(real);
  return out;
}

}  // namespace

std::vector<int> aeditFindOccurrences(std::string_view content, std::string_view oldText) {
  std::vector<int> lines;
  if (oldText.empty()) return lines;
  int line = 1;
  size_t counted = 0;  // newlines before this offset are in `line`
  for (size_t p = content.find(oldText); p != std::string_view::npos; p = content.find(oldText, p + 1)) {
    line += static_cast<int>(std::count(content.begin() + counted, content.begin() + p, '\n'));
    counted = p;
    lines.push_back(line);
  }
  return lines;
}

double aeditSimilarity(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return 0;
  if (a == b) return 1;
  const std::u32string x = firstRunes(a, kSimilarityRunes);
  const std::u32string y = firstRunes(b, kSimilarityRunes);
  const size_t m = x.size();
  const size_t n = y.size();
  std::vector<int> prev(n + 1, 0);
  std::vector<int> cur(n + 1, 0);
  for (size_t i = 1; i <= m; ++i) {
    for (size_t j = 1; j <= n; ++j) {
      cur[j] = x[i - 1] == y[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
    }
    std::swap(prev, cur);
  }
  return static_cast<double>(prev[n]) / static_cast<double>(std::max(m, n));
}

std::vector<AeditNearMiss> aeditNearMisses(std::string_view content, std::string_view oldText,
                                           size_t maxCount) {
  std::vector<AeditNearMiss> out;
  const std::string_view probe = trimSpace(oldText.substr(0, oldText.find('\n')));
  if (probe.empty()) return out;
  struct Cand {
    int line;
    std::string_view text;
    double score;
  };
  std::vector<Cand> cands;
  forEachLine(content, [&](int number, std::string_view line) {
    const std::string_view trimmed = trimSpace(line);
    if (trimmed.empty()) return;
    if (const double score = aeditSimilarity(trimmed, probe); score >= kNearMissFloor) {
      cands.push_back({number, line, score});
    }
  });
  // Stable, so equal scores keep file order: a fixed answer for the same file.
  std::stable_sort(cands.begin(), cands.end(),
                   [](const Cand& l, const Cand& r) { return l.score > r.score; });
  if (cands.size() > maxCount) cands.resize(maxCount);
  for (const Cand& c : cands) {
    out.push_back({c.line, std::string(c.text), std::trunc(c.score * 100 + 0.5) / 100});
  }
  return out;
}

std::optional<std::string> findGofmt() {
  if (auto onPath = lookPath("gofmt")) return onPath;
  return lookPath(kGoToolchainGofmt);
}

AeditValidation aeditValidate(std::string_view path, std::string_view content) {
  const std::string ext = toLowerASCII(extensionOf(path));
  // Looked up only for Go files: the others never run it.
  return aeditValidateWith(path, content, ext == ".go" ? findGofmt() : std::nullopt);
}

AeditValidation aeditValidateWith(std::string_view path, std::string_view content,
                                  const std::optional<std::string>& gofmt) {
  const std::string ext = toLowerASCII(extensionOf(path));
  if (ext == ".yml" || ext == ".yaml") return validateYAML(content);
  if (ext == ".json") return validateJSON(content);
  if (ext == ".go" && gofmt) return validateGo(path, content, *gofmt);
  return skipped(ext);
}

Status aeditAtomicWrite(const std::string& path, std::string_view content) {
  // Replacing the link itself would turn it into a regular file and leave its target stale.
  const std::string target = writeTarget(path);
  mode_t mode = 0644;
  if (auto m = fileMode(target)) mode = *m & 0777;
  const std::string dir = dirOf(target);

  std::string tmp;
  int fd = -1;
  for (int attempt = 0;; ++attempt) {
    tmp = dir + "/.aedit-" + randomHex(8) + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST || attempt == 100) return failWrap("create tmp", osError("open", tmp, errno));
  }

  for (std::string_view rest = content; !rest.empty();) {
    const ssize_t w = ::write(fd, rest.data(), rest.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      const int err = errno;
      ::close(fd);
      return removeAfter(tmp, Error::wrap("write tmp", osError("write", tmp, err)));
    }
    rest.remove_prefix(static_cast<size_t>(w));
  }
  // On disk before it takes the file's name, or a crash can leave that name on empty content.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return removeAfter(tmp, Error::wrap("write tmp", osError("sync", tmp, err)));
  }
  if (::close(fd) != 0) return removeAfter(tmp, Error::wrap("close tmp", osError("close", tmp, errno)));
  // The bits matter less than the edit itself, so a refusal here does not stop it.
  (void)::chmod(tmp.c_str(), mode);

  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    Error cause =
        Error(fmt::format("rename {} {}: {}", tmp, target, std::strerror(err))).withDetail(SysErrno{err});
    return removeAfter(tmp, Error::wrap(fmt::format("rename tmp -> {}", target), std::move(cause)));
  }
  // The new content is in place either way; failing now would tell the model an applied edit
  // did not happen.
  if (auto st = syncDir(dir); !st)
    KLOG("[aedit] {} replaced but its folder not flushed: {}", target, st.error());
  return {};
}

Error aeditErrNotFound(std::string_view path, std::string_view oldText, std::string_view content) {
  std::string near;
  const std::vector<AeditNearMiss> misses = aeditNearMisses(content, oldText, kNearMissesShown);
  if (misses.empty()) {
    near = "(no close matches in file)";
  } else {
    near = "near matches in current file:\n";
    for (size_t i = 0; i < misses.size(); ++i) {
      if (i > 0) near += "\n";
      near += fmt::format("  line {} (similarity {:.2f}): {}", misses[i].line, misses[i].similarity,
                          misses[i].text);
    }
  }
  return Error(fmt::format(
      "AEDIT_ERROR: not_found\nfile: {}\nwhy: old_text was not present verbatim. Common causes: trailing\n"
      "     whitespace, tabs vs spaces, smart quotes, CRLF vs LF.\n{}\nfix: re-read the file (file_read), "
      "copy "
      "the exact bytes you want\n     to replace, retry the edit.",
      path, near));
}

Error aeditErrNotUnique(std::string_view path, std::string_view, const std::vector<int>& lines) {
  return Error(fmt::format(
      "AEDIT_ERROR: not_unique\nfile: {}\nmatched_lines: [{}]\nwhy: old_text appears at {} different places. "
      "We refuse to guess.\nfix: extend old_text with 1-2 surrounding lines so the snippet is\n     unique "
      "(e.g. "
      "include the function signature or the comment\n     above the line you mean).",
      path, fmt::join(lines, " "), lines.size()));
}

Error aeditErrValidation(std::string_view path, std::string_view detail) {
  return Error(fmt::format(
      "AEDIT_ERROR: validation_failed\nfile: {}\nwhy: the proposed edit would write a structurally invalid "
      "file.\n     The file on disk was NOT modified.\ndetail: {}\nfix: re-read the file, plan a corrected "
      "edit "
      "that keeps the file\n     parseable, retry.",
      path, detail));
}

}  // namespace kelto
