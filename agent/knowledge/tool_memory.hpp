// The memory tools: keyword search, line ranges and appends over one memory folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "knowledge/persisted_memory.hpp"

namespace kelto {

// Lower-cased runs of ASCII letters and digits and of non-ASCII characters; one-byte runs dropped.
[[nodiscard]] std::vector<std::string> tokenize(std::string_view text);

[[nodiscard]] Result<std::string> executeMemorySearchAt(const std::string& root, std::string_view input);
[[nodiscard]] Result<std::string> executeMemoryGetAt(const std::string& root, std::string_view input);
// Appends one entry ({"content", "target", "section"}) under the process-wide write lock and an
// exclusive flock on the folder, so appends from other processes are not lost either. Folders and
// the file are created beneath the folder without following links, and the new text replaces the
// file by a rename.
[[nodiscard]] Result<std::string> executeMemoryWriteAt(const std::string& root, std::string_view input);

}  // namespace kelto
