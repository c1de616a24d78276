// The blocking steps of installing a downloaded release, run off the main loop: its checksum,
// unpacking it safely, finding the new app folder and putting it in place of the running one;
// and the relaunch once the running app has gone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace keltomac {

inline constexpr uint64_t kUnpackLimit = 2ULL << 30;  // bytes
inline constexpr std::string_view kUnsafeArchive = "the archive is unsafe";

// Lower-case hex SHA-256 of a file, read in pieces.
[[nodiscard]] kelto::Result<std::string> fileSHA256(const std::string& path);

// What an archive entry would create.
struct ArchiveEntryFacts {
  enum class Type { kFile, kDir, kSymlink, kOther } type = Type::kFile;
  std::string name;
  std::string symlinkTarget;  // kSymlink
  std::string hardlinkTarget;  // a hard link to an earlier entry, else empty
};
// Why the entry may not be unpacked into a folder, nothing when it may: an absolute or empty
// name, "..", a device or other special file, a link reaching outside the folder.
[[nodiscard]] std::optional<std::string> archiveEntryRefusal(const ArchiveEntryFacts& entry);

// Unpacks the zip archive into the (existing) folder; any refused entry, or more than limit
// bytes in all, fails with kUnsafeArchive.
[[nodiscard]] kelto::Status unpackArchive(const std::string& archive, const std::string& folder,
                                          uint64_t limit = kUnpackLimit);
// The first folder named "*.app" directly in folder, in name order; nothing when none.
[[nodiscard]] std::optional<std::string> findAppFolder(const std::string& folder);

struct ReplaceOutcome {
  std::string oldAppNowAt;  // the trash, or workFolder/old.app; empty when left beside the app
  std::string note;         // why the old version could not be moved out, when it could not
};
// Puts newApp where appPath is. Nothing is touched when appPath's parent folder is not writable;
// a failure before the swap leaves the running app where it was.
[[nodiscard]] kelto::Result<ReplaceOutcome> replaceApp(const std::string& newApp, const std::string& appPath,
                                                      const std::string& workFolder);

// Starts /bin/sh waiting (every 0.3 s) for pid to end, then starting <appPath>/keltomac. The
// path reaches the shell as an argument, never as script text.
[[nodiscard]] kelto::Status spawnRelaunch(const std::string& appPath, pid_t pid);

}  // namespace keltomac
