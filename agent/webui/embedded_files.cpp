// Lookup in the generated table of the page tree.
#include "webui/embedded_files.hpp"

#include <algorithm>
#include <span>
#include <string>

namespace kelto {
namespace {

std::span<const embedded_internal::EmbeddedEntry> entries() {
  return {embedded_internal::kEntries, embedded_internal::kEntryCount};
}

}  // namespace

std::optional<EmbeddedFile> findEmbeddedFile(std::string_view path) {
  auto all = entries();
  auto it = std::lower_bound(all.begin(), all.end(), path,
                             [](const auto& e, std::string_view p) { return std::string_view(e.path) < p; });
  if (it == all.end() || std::string_view(it->path) != path) return std::nullopt;
  return EmbeddedFile{it->bytes, embeddedContentType(path), it->gzip};
}

bool embeddedFolderExists(std::string_view folder) {
  if (folder.empty()) return false;
  std::string prefix(folder);
  prefix += '/';
  auto all = entries();
  auto it = std::lower_bound(all.begin(), all.end(), std::string_view(prefix),
                             [](const auto& e, std::string_view p) { return std::string_view(e.path) < p; });
  return it != all.end() && std::string_view(it->path).starts_with(prefix);
}

std::string_view embeddedContentType(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') + 1);
  if (name.ends_with("LICENSE") || name.find("LICENSE-") != std::string_view::npos) {
    return "text/plain; charset=utf-8";
  }
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},     {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".svg", "image/svg+xml"},
      {".md", "text/markdown; charset=utf-8"},   {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},     {".png", "image/png"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (name.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

}  // namespace kelto
