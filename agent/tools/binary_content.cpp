// Binary content, image kinds and the binary handling of file reads.
#include "tools/binary_content.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/mime_sniff.hpp"
#include "base/text.hpp"
#include "mcp/mcp_services.hpp"

namespace kelto {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kImageKinds = {{
    {"image/png", ".png"},
    {"image/jpeg", ".jpg"},
    {"image/webp", ".webp"},
    {"image/gif", ".gif"},
}};

constexpr std::size_t kSignatureBytes = 5;

// Bytes at the end that start a character the piece does not finish.
std::size_t unfinishedTail(std::string_view s) {
  const std::size_t from = s.size() > 3 ? s.size() - 3 : 0;
  for (std::size_t i = s.size(); i > from; --i) {
    const auto c = static_cast<unsigned char>(s[i - 1]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    const std::size_t have = s.size() - (i - 1);
    return have < need ? have : 0;
  }
  return 0;
}

}  // namespace

std::string_view imageExtension(std::string_view contentType) {
  for (const auto& [type, ext] : kImageKinds) {
    if (type == contentType) return ext;
  }
  return {};
}

void BinaryScan::feed(std::string_view chunk) {
  if (binary_ || chunk.empty()) return;
  if (start_.size() < kSignatureBytes) {
    start_.append(chunk.substr(0, kSignatureBytes - start_.size()));
    if (start_.starts_with("%PDF-") || start_.starts_with("PK\x03\x04")) {
      binary_ = true;
      return;
    }
  }
  if (chunk.find('\0') != std::string_view::npos) {
    binary_ = true;
    return;
  }
  std::string joined;
  if (!carry_.empty()) {
    joined = std::exchange(carry_, {});
    joined.append(chunk);
    chunk = joined;
  }
  const std::size_t tail = unfinishedTail(chunk);
  if (!validUTF8(chunk.substr(0, chunk.size() - tail))) {
    binary_ = true;
    return;
  }
  carry_.assign(chunk.substr(chunk.size() - tail));
}

bool binaryFileContent(std::string_view bytes) {
  BinaryScan scan;
  scan.feed(bytes);
  return scan.binary();
}

BinaryFileRead readBinaryFile(std::string_view path, std::string_view bytes) {
  return readBinaryFile(path,
                        FileSample{.head = bytes, .size = bytes.size(), .binary = binaryFileContent(bytes)});
}

BinaryFileRead readBinaryFile(std::string_view path, const FileSample& file) {
  const std::string type = detectContentType(file.head);
  if (std::string_view ext = imageExtension(type); !ext.empty()) {
    if (file.size > kVisionImageLimit) {
      return {.handled = true,
              .result = failf("image {} exceeds the {} MiB vision limit; resize it before reading",
                              quote(path), kVisionImageLimit >> 20)};
    }
    auto saved = saveMCPImage(file.head, ext);
    if (!saved) return {.handled = true, .result = fail(std::move(saved).error())};
    return {.handled = true,
            .result = fmt::format("Image read from {} ({}, {} bytes).\n![File image]({})", quote(path), type,
                                  file.size, saved->link)};
  }
  if (file.binary) {
    return {
        .handled = true,
        .result = failf("{} is a binary file ({}, {} bytes). Use a format-specific extractor; binary bytes "
                        "cannot be read as text",
                        quote(path), type, file.size)};
  }
  return {};
}

}  // namespace kelto
