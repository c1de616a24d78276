// show_image: checks of the file, its kind and its size in pixels, then a copy for the chat.
#include "tools/show_image.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/mime_sniff.hpp"
#include "base/text.hpp"
#include "core/store.hpp"
#include "mcp/mcp_services.hpp"
#include "session/workspace.hpp"
#include "tools/binary_content.hpp"
#include "tools/internal/file_reading.hpp"
#include "tools/tool_args.hpp"

// Only the header readers are used; the decoders stay out of the build.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#include <stb/stb_image.h>

namespace kelto {
namespace {

// Takes a local image from a path to a link in the chat. executeShowImage runs its checks before
// it saves anything: permission, path, file size, a bounded read, the sniffed kind, then the pixel
// count; a failed check returns at once, so a refused file leaves no copy. imageSize picks the
// header reader by the first four bytes: RIFF goes to webpSize, the rest to stb_image.
constexpr std::uint64_t kShowImageLimit = 16 * 1024 * 1024;
constexpr std::uint64_t kMaxPixels = 40'000'000;

// Reads without a length check, so callers must have made sure that at + 1 is inside b. The cast
// through unsigned char keeps bytes from 0x80 up from being sign-extended: 0x2c 0x01 gives 0x012c,
// 300.
std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}
std::uint32_t le24(std::string_view b, std::size_t at) {
  return le16(b, at) | static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16;
}
std::uint32_t le32(std::string_view b, std::size_t at) {
  return le24(b, at) | static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// The first chunk of a RIFF WebP file: lossy (VP8), lossless (VP8L) or extended (VP8X).
std::optional<ImageSize> webpSize(std::string_view b) {
  // 20 bytes are the RIFF header (12) and the first chunk's name and length (8). The size test
  // stands first, so the fixed offsets below are in range.
  if (b.size() < 20 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WEBP") return std::nullopt;
  const std::string_view chunk = b.substr(12, 4);
  // The declared chunk length is cut to the bytes present. A 30-byte file that declares 1000 gives
  // 10 bytes of data, and the length tests of each kind then measure real bytes.
  const std::string_view data = b.substr(20, std::min<std::size_t>(le32(b, 16), b.size() - 20));
  if (chunk == "VP8 ") {
    // Frame tag (3 bytes, key frames have bit 0 clear), start code, then 14-bit sizes.
    if (data.size() < 10 || (data[0] & 1) != 0 || data.substr(3, 3) != "\x9d\x01\x2a") return std::nullopt;
    // The top two bits of each field are a scaling hint, not part of the size, so the mask drops
    // them.
    return ImageSize{le16(data, 6) & 0x3fff, le16(data, 8) & 0x3fff};
  }
  if (chunk == "VP8L") {
    if (data.size() < 5 || static_cast<unsigned char>(data[0]) != 0x2f) return std::nullopt;
    const std::uint32_t bits = le32(data, 1);
    // Both sizes are stored less one, in 14 bits each: 299 in the low bits and 199 in the next 14
    // mean 300 × 200.
    return ImageSize{(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
  }
  if (chunk == "VP8X") {
    if (data.size() < 10) return std::nullopt;
    // The canvas sizes are 24-bit and also stored less one; the four bytes before them hold flags
    // and reserved bits.
    return ImageSize{le24(data, 4) + 1, le24(data, 7) + 1};
  }
  return std::nullopt;
}

}  // namespace

std::optional<ImageSize> imageSize(std::string_view bytes) {
  if (bytes.starts_with("RIFF")) return webpSize(bytes);
  int w = 0, h = 0, channels = 0;
  // stb_image takes the length as an int, so this must come before the cast below.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  // stb_image reads a PNG's depth only after the header chunk that sets it, which GCC 12 cannot
  // follow through the inlined reader (a false -Wmaybe-uninitialized at -O2).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  const int found = stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                          static_cast<int>(bytes.size()), &w, &h, &channels);
#pragma GCC diagnostic pop
  // A size of zero is let through here; executeShowImage refuses it.
  if (found == 0 || w < 0 || h < 0) return std::nullopt;
  return ImageSize{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

Result<std::string> executeShowImage(const Context& ctx, std::string_view input) {
  if (!isToolAllowed(ctx, "file_read"))
    return fail("file_read permission is required to display a local image");
  const nlohmann::json args = TRY(toolArgs(input));
  std::string raw;
  TRY(readField(args, "path", raw, KeyMatch::kFoldCase));
  std::string path(trimSpace(raw));
  if (path.empty()) return fail("path is required");
  if (!path.starts_with('/')) {
    const std::string dir = TRY(workspaceForContext(ctx));
    path = std::filesystem::path(dir).append(path).lexically_normal().string();
  }

  const FileInfo info = TRY(statFile(path));
  // Checked before the reserve below, which therefore never asks for more than 16 MiB.
  if (!info.isRegular || info.size > kShowImageLimit) {
    return fail("choose a regular image file up to 16 MiB; resize larger images first");
  }
  std::string bytes;
  bytes.reserve(info.size);
  // The read may go one byte past the limit, so a file that grew after statFile shows up as too
  // large and is not taken for one of exactly 16 MiB.
  const std::uint64_t read =
      TRY(readFileChunks(ctx, path, kShowImageLimit + 1, [&](std::string_view piece) { bytes.append(piece); }));
  if (read > kShowImageLimit) return fail("image exceeds 16 MiB; resize it first");

  // The kind comes from the bytes, so a wrong file extension does not matter.
  const std::string_view ext = imageExtension(detectContentType(bytes));
  if (ext.empty()) return fail("only PNG, JPEG, WebP and GIF images can be displayed");
  const auto size = imageSize(bytes);
  // Widened to 64 bits before multiplying: 70000 × 70000 is 4.9 billion and would wrap in 32 bits.
  // Exactly 40 million pixels, such as 8000 × 5000, still pass.
  if (!size || size->width == 0 || size->height == 0 ||
      std::uint64_t{size->width} * size->height > kMaxPixels) {
    return fail("invalid image or more than 40 million pixels; resize it first");
  }
  const SavedImage saved = TRY(saveMCPImage(bytes, ext));
  return fmt::format(
      "Image attached to the chat ({} × {}). Include this preview in your reply:\n![Image]({})", size->width,
      size->height, saved.link);
}

}  // namespace kelto
