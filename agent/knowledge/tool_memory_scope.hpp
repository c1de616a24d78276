// Memory folders: where a conversation's notes live, the path rules and the link guard every
// memory operation passes, the listing of note files and the texts read from a folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "knowledge/persisted_memory.hpp"

namespace kelto {

inline constexpr std::string_view kMemoryFileName = "MEMORY.md";
inline constexpr std::string_view kMemoryNotesDir = "memory";
inline constexpr std::string_view kMemoryLinkRefusal = "memory paths must not be symbolic links";
inline constexpr std::string_view kMemoryPromptPreface =
    "[Notes from this project/conversation only. Historical claims may be stale; confirm connection "
    "errors against this conversation's recent tool results.]";
inline constexpr std::size_t kMemoryPromptLimit = 8000;
inline constexpr std::size_t kMemoryReadLimit = 32000;

// <data_dir>/memory-scopes/<first 16 bytes of SHA-256 of the scope text, in hex>.
[[nodiscard]] std::string memoryRootForScope(std::string_view scope);

struct MemoryFilesRoot {
  std::string mainFile;  // <root>/MEMORY.md
  std::string notesDir;  // <root>/memory
};
[[nodiscard]] MemoryFilesRoot memoryFilesRootAt(const std::string& root);

struct MemoryPath {
  std::string abs;  // joined and cleaned
  std::string rel;  // relative to the folder: "MEMORY.md" or "memory/..."
};
// A path the model gave, checked by the path rules and the guard; the refusal texts are the
// model's to read.
[[nodiscard]] Result<MemoryPath> resolveMemoryPathAt(const std::string& root, std::string_view path);

// Walks from path up to root without following links: a link on the way (root included)
// is refused, missing entries are passed over, and a walk that never meets root fails.
[[nodiscard]] Status checkMemoryPath(const std::string& root, const std::string& path);

// MEMORY.md, then memory/*.md newest first; entries that do not read or pass the guard are left
// out. Never fails.
[[nodiscard]] std::vector<std::string> listMemoryFilesAt(const std::string& root);

// The memory_read text: MEMORY.md masked and bounded to 32000 bytes, or the note that none exists.
[[nodiscard]] Result<std::string> readScopedMemory(const std::string& root);

// A note file's whole text. Only regular files read: a FIFO or device placed among the notes
// must not hang a turn. The Into forms replace `out`, reusing its storage; readNoteFd reads an
// open descriptor the same way (and closes nothing).
[[nodiscard]] Result<std::string> readMemoryFile(const std::string& path);
[[nodiscard]] Status readMemoryFileInto(const std::string& path, std::string& out);
[[nodiscard]] Status readNoteFd(int fd, const std::string& path, std::string& out);

// The local calendar date, YYYY-MM-DD, that names daily note files.
[[nodiscard]] std::string localMemoryDate();

}  // namespace kelto
