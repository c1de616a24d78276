// Build stamps filled in at build time.
#pragma once

#include <string_view>

namespace kelto {

// The operating system and processor this build runs on, in the manager's names.
#if defined(__APPLE__)
inline constexpr std::string_view kBuildOS = "darwin";
#else
inline constexpr std::string_view kBuildOS = "linux";
#endif
#if defined(__aarch64__)
inline constexpr std::string_view kBuildArch = "arm64";
#else
inline constexpr std::string_view kBuildArch = "amd64";
#endif

extern const char* const kBuildVersion;   // "0.1.0"
extern const char* const kBuildGitSha;    // 40 hexadecimal characters
extern const char* const kBuildGitDirty;  // "true" or "false"
extern const char* const kBuildTime;      // RFC 3339 in UTC, e.g. 2026-11-09T16:37:33Z

}  // namespace kelto
