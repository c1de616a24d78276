/*
 * Walks a folder tree for a visitor and matches names against shell patterns. walkWorkspace
 * reports the root, then lets a Walker recurse through it with one shared path buffer that grows
 * by a name on the way down and is cut back after the entry. A stop by the visitor or an ended
 * context returns as false through every level, while a folder that cannot be opened is passed
 * over. ShellGlob parses its pattern once, in the constructor, and then matches names without
 * backtracking.
 */
#include "tools/internal/workspace_walk.hpp"

#include <algorithm>
#include <array>
#include <dirent.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <utility>

#include "base/text.hpp"

namespace kelto {
namespace {

constexpr std::array<std::string_view, 7> kSkippedDirs = {".git",  "node_modules", "vendor", "dist",
                                                          "build", ".next",        ".cache"};

WalkEntryKind kindOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return WalkEntryKind::kDir;
  if (S_ISREG(mode)) return WalkEntryKind::kFile;
  if (S_ISLNK(mode)) return WalkEntryKind::kLink;
  return WalkEntryKind::kOther;
}

class Walker {
 public:
  // relFrom_ is where the relative part starts: 3 for root "/w", so "/w/a" gives "a", and 1 for
  // "/", which already ends in its slash.
  Walker(const Context& ctx, const std::string& root, const std::function<WalkStep(const WalkEntry&)>& visit)
      : ctx_(ctx), visit_(visit), path_(root), relFrom_(root.ends_with('/') ? root.size() : root.size() + 1) {}

  // Walks the folder path_ names; false once the visitor stopped.
  bool walkDir() {
    DIR* dir = ::opendir(path_.c_str());
    if (dir == nullptr) return true;
    // The folder is read whole and closed before any recursion, so a deep tree does not hold a
    // descriptor per level.
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      entries.emplace_back(name, e->d_type);
    }
    ::closedir(dir);
    // readdir promises no order; sorting makes the walk repeatable.
    std::sort(entries.begin(), entries.end());

    const size_t mark = path_.size();
    for (const auto& [name, type] : entries) {
      if (!path_.ends_with('/')) path_ += '/';
      path_ += name;
      const std::optional<WalkEntryKind> kind = kindOf(type);
      const bool enter = kind == WalkEntryKind::kDir;
      // A skipped folder is not even visited, but a file or link named "build" is. An entry
      // without a kind has vanished and is left out.
      if (kind && !(enter && skippedWalkDir(name))) {
        // A folder is visited before its contents. On false path_ stays uncut, as no level uses it
        // again.
        if (visitEntry(name, *kind) == WalkStep::kStop || (enter && !walkDir())) return false;
      }
      path_.resize(mark);
    }
    return true;
  }

  WalkStep visitEntry(std::string_view name, WalkEntryKind kind) {
    if (ctx_.done()) return WalkStep::kStop;
    const std::string_view rel =
        path_.size() > relFrom_ ? std::string_view(path_).substr(relFrom_) : std::string_view(".");
    // The entry refers to path_, which changes as the walk goes on, so a visitor must copy what it
    // keeps.
    return visit_(WalkEntry{path_, rel, name, kind});
  }

 private:
  // The entry's kind from its directory record, asking the file system only when the record does
  // not say; nothing for an entry that vanished meanwhile.
  std::optional<WalkEntryKind> kindOf(unsigned char type) const {
    switch (type) {
      case DT_DIR: return WalkEntryKind::kDir;
      case DT_REG: return WalkEntryKind::kFile;
      case DT_LNK: return WalkEntryKind::kLink;
      case DT_UNKNOWN: break;
      default: return WalkEntryKind::kOther;
    }
    struct stat st {};
    // lstat, not stat: a link must come out as kLink, or the walk would enter linked folders and
    // could loop.
    if (::lstat(path_.c_str(), &st) != 0) return std::nullopt;
    return kindOfMode(st.st_mode);
  }

  const Context& ctx_;
  const std::function<WalkStep(const WalkEntry&)>& visit_;
  std::string path_;
  size_t relFrom_;
};

}  // namespace

// The whole name must match in the same case, so "Build" and "build2" are still entered.
bool skippedWalkDir(std::string_view name) {
  return std::find(kSkippedDirs.begin(), kSkippedDirs.end(), name) != kSkippedDirs.end();
}

bool walkWorkspace(const Context& ctx, const std::string& root,
                   const std::function<WalkStep(const WalkEntry&)>& visit) {
  struct stat st {};
  // A missing root counts as a finished walk, not a stopped one. A root that is itself a link is
  // visited but not entered.
  if (::lstat(root.c_str(), &st) != 0) return true;
  // The root is searched whatever its name: only folders below it are left out.
  const WalkEntryKind kind = kindOfMode(st.st_mode);
  Walker walker(ctx, root, visit);
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole root is the
  // name.
  const std::string_view name = std::string_view(root).substr(root.find_last_of('/') + 1);
  if (walker.visitEntry(name, kind) == WalkStep::kStop) return false;
  return kind != WalkEntryKind::kDir || walker.walkDir();
}

// 0 gives 200, 50 stays 50 and 900 becomes 500.
int64_t searchResultLimit(int64_t requested) {
  if (requested <= 0) return 200;
  return std::min<int64_t>(requested, 500);
}

std::string relativeOrFull(const std::string& base, const std::string& target) {
  namespace fs = std::filesystem;
  // Works on the text alone, without the disk: base "/w" turns "/w/a/../b" into "b" and "/x" into
  // "../x". The result is empty when only one of the two is absolute.
  const fs::path rel =
      fs::path(target).lexically_normal().lexically_relative(fs::path(base).lexically_normal());
  if (rel.empty()) return target;
  // A target such as "/w/a/" comes out as "a/"; the loop below drops the slash.
  std::string out = rel.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

ShellGlob::ShellGlob(std::string_view pattern) { valid_ = parse(pattern); }

// One character of a class: a rune, or "\" and a rune; "-" and "]" need the escape.
static bool classRune(std::string_view& p, char32_t& out) {
  if (p.empty() || p[0] == '-' || p[0] == ']') return false;
  if (p[0] == '\\') {
    p.remove_prefix(1);
    if (p.empty()) return false;
  }
  const DecodedRune d = decodeRune(p);
  // An error rune of size 1 is an invalid byte; a real U+FFFD in the pattern is longer and passes.
  if (d.rune == kRuneError && d.size == 1) return false;
  out = d.rune;
  p.remove_prefix(d.size);
  return !p.empty();  // a class must still be closed
}

bool ShellGlob::parse(std::string_view p) {
  while (!p.empty()) {
    Token t;
    if (p[0] == '*') {
      t.kind = Token::kStar;
      p.remove_prefix(1);
    } else if (p[0] == '?') {
      t.kind = Token::kAny;
      p.remove_prefix(1);
    } else if (p[0] == '[') {
      t.kind = Token::kClass;
      p.remove_prefix(1);
      if (!p.empty() && p[0] == '^') {
        t.negated = true;
        p.remove_prefix(1);
      }
      while (true) {
        // "]" closes the class only after a first range, so "[]" and "[^]" fall through to
        // classRune, which rejects them.
        if (!p.empty() && p[0] == ']' && !t.ranges.empty()) {
          p.remove_prefix(1);
          break;
        }
        Range r{};
        if (!classRune(p, r.lo)) return false;
        r.hi = r.lo;
        // p cannot be empty here, since classRune succeeds only with something left. "[a-c]" gives
        // the range a to c, "[x]" the range x to x.
        if (p[0] == '-') {
          p.remove_prefix(1);
          if (!classRune(p, r.hi)) return false;
        }
        t.ranges.push_back(r);
      }
    } else {
      t.kind = Token::kLiteral;
      if (p[0] == '\\') {
        p.remove_prefix(1);
        if (p.empty()) return false;
      }
      const DecodedRune d = decodeRune(p);
      t.rune = d.rune;
      p.remove_prefix(d.size);
    }
    tokens_.push_back(std::move(t));
  }
  return true;
}

bool ShellGlob::tokenMatches(const Token& t, char32_t r) const {
  switch (t.kind) {
    case Token::kLiteral: return r == t.rune;
    case Token::kAny:
    case Token::kStar: return r != '/';
    // Unlike "?" and the star, a class has no rule against "/": "[^a]" accepts it.
    case Token::kClass: {
      const bool in = std::any_of(t.ranges.begin(), t.ranges.end(),
                                  [r](const Range& g) { return g.lo <= r && r <= g.hi; });
      return in != t.negated;
    }
  }
  return false;
}

bool ShellGlob::matches(std::string_view name) const {
  if (!valid_) return false;
  // A set of live positions in the token list, advanced one rune at a time: linear in both
  // lengths whatever the number of stars.
  const size_t n = tokens_.size();
  // live[i] says that the first i tokens can account for all of the name read so far.
  std::vector<char> live(n + 1, 0), next(n + 1, 0);
  // A star may match nothing, so a live star makes the position after it live too. Going upward
  // carries this through a run of stars in one pass.
  auto close = [&](std::vector<char>& s) {
    for (size_t i = 0; i < n; ++i)
      if (s[i] && tokens_[i].kind == Token::kStar) s[i + 1] = 1;
  };
  live[0] = 1;
  close(live);
  // For "*.c" and "a.c" the live positions go from 0,1 to 0,1 after "a", 0,1,2 after "." and 0,1,3
  // after "c"; 3 is the end, so it matches.
  for (size_t pos = 0; pos < name.size();) {
    const DecodedRune d = decodeRune(name, pos);
    pos += d.size;
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
      if (!live[i] || !tokenMatches(tokens_[i], d.rune)) continue;
      // A star stays live to take more runes; any other token is used up by one.
      next[tokens_[i].kind == Token::kStar ? i : i + 1] = 1;
      any = true;
    }
    if (!any) return false;
    close(next);
    live.swap(next);
  }
  // The pattern must cover the whole name, so an empty pattern matches only an empty name.
  return live[n] != 0;
}

}  // namespace kelto
