// glob: files whose path matches a pattern, newest first.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "tools/agentic_tools.hpp"
#include "tools/internal/workspace_walk.hpp"
#include "tools/tool_args.hpp"

namespace kelto {
namespace {

// A pattern compiled once for a whole walk.
class GlobMatcher {
 public:
  explicit GlobMatcher(std::string_view pattern) {
    if (pattern.find("**") == std::string_view::npos) {
      shell_.emplace(pattern);
      return;
    }
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_unique<RE2>(translate(pattern), options);
    if (re->ok()) re_ = std::move(re);
  }

  [[nodiscard]] bool matches(std::string_view name) const {
    if (shell_) return shell_->matches(name);
    return re_ && RE2::FullMatch(re2::StringPiece(name.data(), name.size()), *re_);
  }

 private:
  // "**" spans folders, "*" and "?" stay within one; other characters keep their regular
  // expression meaning, as they always have for these patterns.
  static std::string translate(std::string_view p) {
    std::string out;
    for (size_t i = 0; i < p.size();) {
      if (p.substr(i).starts_with("**/")) {
        out += "(?:.*/)?";
        i += 3;
      } else if (p.substr(i).starts_with("**")) {
        out += ".*";
        i += 2;
      } else {
        const char c = p[i++];
        if (c == '*') {
          out += "[^/]*";
        } else if (c == '?') {
          out += "[^/]";
        } else if (c == '.') {
          out += "\\.";
        } else {
          out += c;
        }
      }
    }
    return out;
  }

  std::optional<ShellGlob> shell_;
  std::unique_ptr<RE2> re_;
};

struct FileEntry {
  std::string path;
  int64_t mtime = 0;  // nanoseconds since the epoch
};

// Where the walk for an absolute pattern starts: its leading folders free of pattern characters,
// so "/home/u/p/**/*.go" walks /home/u/p rather than the whole disk. The full paths met are
// those a walk from "/" would meet, except that folders of the prefix are never skipped, as no
// walk root is. An unclean prefix walks from "/".
std::string absoluteWalkRoot(std::string_view pattern) {
  const size_t special = pattern.find_first_of("*?[]\\+(){}|^$");
  const size_t cut = pattern.substr(0, special).rfind('/');
  std::string prefix(pattern.substr(0, cut == 0 ? 1 : cut));
  if (prefix.find("//") != std::string::npos || prefix.find("/./") != std::string::npos ||
      prefix.find("/../") != std::string::npos || prefix.ends_with("/.") || prefix.ends_with("/..")) {
    return "/";
  }
  return prefix;
}

}  // namespace

bool globMatch(std::string_view pattern, std::string_view name) { return GlobMatcher(pattern).matches(name); }

Result<std::string> executeGlobAt(const Context& ctx, std::string_view input, const std::string& baseDir) {
  std::string pattern;
  int64_t maxResults = 0;
  auto decode = [&]() -> Status {
    const nlohmann::json args = TRY(toolArgs(input));
    TRY(readField(args, "pattern", pattern, KeyMatch::kFoldCase));
    TRY(readField(args, "max_results", maxResults, KeyMatch::kFoldCase));
    return {};
  };
  if (auto st = decode(); !st) return failWrap("invalid params", st.error());
  if (pattern.empty()) return fail("pattern is required");
  const size_t limit = static_cast<size_t>(searchResultLimit(maxResults));

  const GlobMatcher matcher(pattern);
  std::vector<FileEntry> found;
  walkWorkspace(ctx, pattern.starts_with('/') ? absoluteWalkRoot(pattern) : baseDir, [&](const WalkEntry& e) {
    if (e.kind == WalkEntryKind::kDir || (!matcher.matches(e.rel) && !matcher.matches(e.path))) {
      return WalkStep::kContinue;
    }
    struct stat st {};
    if (::lstat(e.path.c_str(), &st) == 0) {
      found.push_back({e.path, static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec});
    }
    return WalkStep::kContinue;
  });

  if (auto err = ctx.err()) return fail(*err);
  if (found.empty()) return fmt::format("(no files matching {})", pattern);
  std::sort(found.begin(), found.end(),
            [](const FileEntry& a, const FileEntry& b) { return a.mtime > b.mtime; });
  const size_t shown = std::min(found.size(), limit);
  std::vector<std::string> paths;
  paths.reserve(shown);
  for (size_t i = 0; i < shown; ++i) paths.push_back(relativeOrFull(baseDir, found[i].path));
  std::string out = fmt::format("{} match(es) for {}:\n{}", shown, pattern, join(paths, "\n"));
  if (found.size() > shown) out += fmt::format("\n(capped at {} — narrow the pattern to see more)", limit);
  return out;
}

}  // namespace kelto
