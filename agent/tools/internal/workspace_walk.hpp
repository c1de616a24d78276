// The folder walk of the search tools: depth first, names in byte order, symbolic links visited
// as entries but never entered, and folders of build output and dependencies left out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"

namespace kelto {

enum class WalkEntryKind { kDir, kFile, kLink, kOther };

struct WalkEntry {
  const std::string& path;  // root joined with rel
  std::string_view rel;     // relative to the root; "." for the root itself
  std::string_view name;    // last element
  WalkEntryKind kind;
};

enum class WalkStep { kContinue, kStop };

// True for the folder names the walk never enters below its root.
[[nodiscard]] bool skippedWalkDir(std::string_view name);

// Visits root and everything below it. Entries that cannot be read (a folder that vanished or is
// closed to us) are passed over silently. Returns false when the visitor stopped the walk or ctx
// ended, which is checked before every entry.
bool walkWorkspace(const Context& ctx, const std::string& root,
                   const std::function<WalkStep(const WalkEntry&)>& visit);

// Single-element shell pattern matching: "*" and "?" never match "/", "[...]" classes with ranges
// and "^" negation, "\" escapes. A malformed pattern matches nothing.
class ShellGlob {
 public:
  explicit ShellGlob(std::string_view pattern);
  [[nodiscard]] bool matches(std::string_view name) const;

 private:
  struct Range {
    char32_t lo, hi;
  };
  struct Token {
    enum Kind { kLiteral, kAny, kStar, kClass } kind;
    char32_t rune = 0;
    bool negated = false;
    std::vector<Range> ranges;
  };
  bool parse(std::string_view pattern);
  [[nodiscard]] bool tokenMatches(const Token& t, char32_t r) const;

  std::vector<Token> tokens_;
  bool valid_ = false;
};

// max_results of grep and glob: 200 when unset or not positive, at most 500.
[[nodiscard]] int64_t searchResultLimit(int64_t requested);

// Paths relative to base when one can be formed lexically, else target unchanged.
[[nodiscard]] std::string relativeOrFull(const std::string& base, const std::string& target);

}  // namespace kelto
