// The safe save of a file into a conversation's working directory, for uploads and for tools
// that store what they fetched: never a partial file, never a replaced one.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/rooted_dir.hpp"

namespace kelto {

// Unfinished uploads carry this prefix and a UUID; every scan of a working directory skips them.
inline constexpr std::string_view kUploadTempPrefix = ".kelto-upload-";
// An upload's size limit: exactly this many bytes are accepted.
inline constexpr std::uint64_t kUploadLimit = 32ull << 20;

// The conversation's working directory (sessionWorkspace), created with its parents (0755) when
// missing, opened as a root; and its absolute path.
[[nodiscard]] Result<std::pair<RootedDir, std::string>> sessionFilesRoot(std::string_view key);

using ChunkReader = std::function<Result<size_t>(std::span<char>)>;

// Serialises the final step of a save with other writers: under lock, recheck runs and, when it
// passes, the file gets its name.
struct SavePublish {
  std::mutex* lock = nullptr;
  std::function<Status()> recheck;
};

// Writes the reader's bytes (at most kUploadLimit) to a temporary file beside the relative name,
// flushed, then links it under that name, never replacing one (the error then satisfies
// isExist); the temporary name is removed in every case. Returns the bytes written; mode 0600.
[[nodiscard]] Result<std::uint64_t> saveSessionFile(const RootedDir& root, std::string_view name,
                                                    const ChunkReader& reader, const SavePublish& publish = {});

// "/ui/api/session-files?action=download&path=...&session_key=...&workspace=..." for the file.
[[nodiscard]] std::string sessionDownloadURL(std::string_view key, std::string_view rel);

}  // namespace kelto
