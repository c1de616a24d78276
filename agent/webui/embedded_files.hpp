// The page tree compiled into the program: exact-path lookup of its files and their types.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kelto {

struct EmbeddedFile {
  std::string_view bytes;
  std::string_view contentType;
  std::string_view gzip;  // the same bytes gzipped, for files it makes smaller; else empty
};

// The file at exactly this tree path ("webui/app.js"). Nothing else exists: folders, paths
// with "." or ".." elements, doubled or trailing slashes are all absent.
[[nodiscard]] std::optional<EmbeddedFile> findEmbeddedFile(std::string_view path);
// Whether some file lies below the folder ("webui", "webui/vendor").
[[nodiscard]] bool embeddedFolderExists(std::string_view folder);
// The type served for a file name, by its extension.
[[nodiscard]] std::string_view embeddedContentType(std::string_view path);

namespace embedded_internal {
struct EmbeddedEntry {
  const char* path;
  std::string_view bytes;
  std::string_view gzip;
};
// Sorted by path; written by the build.
extern const EmbeddedEntry kEntries[];
extern const std::size_t kEntryCount;
}  // namespace embedded_internal

}  // namespace kelto
