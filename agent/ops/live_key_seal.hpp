// The live voice provider key at rest: its files in the data folder, the additional data its
// seal is bound to, and the careful read of its key file (the support bundle opens it too).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelto {

inline constexpr std::string_view kGeminiLiveSettingsFile = "gemini-live.json";
inline constexpr std::string_view kGeminiLiveKeyFile = "gemini-live.key";

// The 20 bytes every sealed live key is bound to.
[[nodiscard]] std::string geminiLiveKeyLabel();

// Whether a file at path may hold a secret: a regular file, not a symbolic link, that neither the
// group nor others may read or write. An absent file gives the open error (isNotExist).
[[nodiscard]] Status checkPrivateFile(const std::string& path);

// The key file's content, read without following a symbolic link and refused (as checkPrivateFile)
// when others could read it. At most 4096 bytes.
[[nodiscard]] Result<std::string> readGeminiLiveKeyFile(const std::string& path);

}  // namespace kelto
