// What the app takes from the built-in browser's downloads: the rule that makes a safe file name.
#pragma once

#include <string>
#include <string_view>

namespace keltomac::BrowserDownloads {

// A single safe file name: backslashes read as slashes and only the last path component kept;
// control and format characters, "/" and ":" removed; white space trimmed at both ends; leading
// dots removed; whole characters cut from the end down to 180 UTF-8 bytes; "download" when
// nothing is left.
std::string filename(std::string_view name);

inline constexpr size_t kMaxNameBytes = 180;

}  // namespace keltomac::BrowserDownloads
