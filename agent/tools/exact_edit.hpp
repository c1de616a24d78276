// Exact-text edits shared by edit_file and multi_edit: finding the one place an old text
// occurs, error texts that teach the model how to retry, a structural check of the edited file
// by its type, and an atomic replacement of the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelto {

// The 1-based line of each start of oldText in content, overlapping ones included (aa occurs
// twice in aaa); empty for an empty oldText.
[[nodiscard]] std::vector<int> aeditFindOccurrences(std::string_view content, std::string_view oldText);

// 0 to 1: the longest common subsequence of the first 256 code points of each text over the
// longer of the two cut lengths. Equal texts score 1, an empty one 0.
[[nodiscard]] double aeditSimilarity(std::string_view a, std::string_view b);

// A line of the file that resembles the first line of the old text.
struct AeditNearMiss {
  int line = 0;           // 1-based
  std::string text;       // as it stands in the file, not trimmed
  double similarity = 0;  // rounded to two decimals
};

// At most maxCount lines scoring 0.5 or more against the trimmed first line of oldText, best
// first; none when that line is blank.
[[nodiscard]] std::vector<AeditNearMiss> aeditNearMisses(std::string_view content, std::string_view oldText,
                                                         size_t maxCount);

struct AeditValidation {
  bool ok = false;
  std::string detail;
};

// gofmt on PATH, else in the Go toolchain's own folder; none when Go is not installed.
[[nodiscard]] std::optional<std::string> findGofmt();

// Whether the new content is still a sound file of its type, by the lower-cased extension of the
// path's last element: .json, .yaml/.yml (no tabs) and .go (through gofmt) are checked, others
// pass as skipped.
[[nodiscard]] AeditValidation aeditValidate(std::string_view path, std::string_view content);
// As aeditValidate with the gofmt to run given; without one, Go files pass as skipped.
[[nodiscard]] AeditValidation aeditValidateWith(std::string_view path, std::string_view content,
                                                const std::optional<std::string>& gofmt);

// Replaces the file with content through a flushed temporary ".aedit-<random>.tmp" beside it and
// a rename, keeping the old file's permission bits (0644 for a new file). A symbolic link stays
// a link: the file it resolves to is the one replaced. On failure the file is as it was and no
// temporary file is left.
[[nodiscard]] Status aeditAtomicWrite(const std::string& path, std::string_view content);

// The structured failures the model reads, each starting "AEDIT_ERROR: ".
[[nodiscard]] Error aeditErrNotFound(std::string_view path, std::string_view oldText,
                                     std::string_view content);
[[nodiscard]] Error aeditErrNotUnique(std::string_view path, std::string_view oldText,
                                      const std::vector<int>& lines);
[[nodiscard]] Error aeditErrValidation(std::string_view path, std::string_view detail);

}  // namespace kelto
