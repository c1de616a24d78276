// The files of downloads: private folders in the temporary folder, and putting a finished file
// in its place.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace keltomac {

// A new folder prefix + a random UUID in the temporary folder ($TMPDIR, else /tmp), mode 0700.
[[nodiscard]] kelto::Result<std::string> makePrivateFolder(std::string_view prefix);
// Puts the file from at to: a rename that replaces a file already there, or, across file
// systems, a copy that replaces it and the removal of from.
[[nodiscard]] kelto::Status moveIntoPlace(const std::string& from, const std::string& to);
// Removes a folder with what it holds; a failure leaves it, as nobody is left to tell.
void removeFolder(const std::string& path);

inline constexpr std::string_view kDownloadFolderPrefix = "kelto-download-";
inline constexpr std::string_view kDragFolderPrefix = "kelto-drag-";

}  // namespace keltomac
