// Build stamps filled in at build time.
#pragma once

namespace kelto {

extern const char* const kBuildVersion;   // "0.1.0"
extern const char* const kBuildGitSha;    // 40 hexadecimal characters
extern const char* const kBuildGitDirty;  // "true" or "false"
extern const char* const kBuildTime;      // RFC 3339 in UTC, e.g. 2026-11-09T16:37:33Z

}  // namespace kelto
