// File helpers: atomic replacement, whole-file reads, and related POSIX operations.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.hpp"

namespace kelto {

// Replaces the file at path with data and the given mode: a temporary file in the same folder
// (".hermes-tmp-<n>"), flushed to disk, renamed into place, then the folder flushed, so a crash
// leaves either the old or the new content, never an empty file.
[[nodiscard]] Status atomicWriteFile(const std::string& path, std::string_view data, mode_t mode);

// The whole content of a file.
[[nodiscard]] Result<std::string> readFile(const std::string& path);

// Flushes a folder's entries to disk (after a rename or link inside it).
[[nodiscard]] Status syncDir(const std::string& dir);

// errno as a Go-like error text: "open /x/y: no such file or directory".
Error osError(std::string_view op, std::string_view path, int err);

}  // namespace kelto
