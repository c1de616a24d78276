// Pasted-image hand-over and tool-output text forms shared by the coding-CLI engines.
#include "cli_engines/cli_shared.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace kelto {
namespace {

// Turns pasted images into private files whose paths go into the prompt, and reduces JSON tool
// results or stored content to plain text. The functions keep no state between calls; the file
// written for an image is left for others to remove.
constexpr std::size_t kShortLimit = 2000;

// The whole type must match, ignoring ASCII case: "IMAGE/JPEG" gives ".jpg", while an unknown or
// empty type falls back to ".png".
std::string_view imageExtension(std::string_view mediaType) {
  const std::string type = toLowerASCII(mediaType);
  if (type == "image/gif") return ".gif";
  if (type == "image/jpg" || type == "image/jpeg") return ".jpg";
  if (type == "image/webp") return ".webp";
  return ".png";
}

}  // namespace

Result<std::string> writePastedImageToTmp(const ImageData& image, const std::string& dir) {
  if (image.data.empty()) return std::string();
  Result<std::string> bytes = base64Decode(image.data);
  if (!bytes) return fail(Error("decode base64: " + bytes.error().text()));
  std::string path = dir + "/qn-paste-" + randomHex(8) + std::string(imageExtension(image.mediaType));
  // Exclusive create: the random name must not land on a file (or link) someone placed there.
  if (Status st = writeFileExclusive(path, *bytes, 0600); !st) {
    return fail(Error(fmt::format("write {}: {}", path, st.error().text())));
  }
  return path;
}

std::string pastedImageNote(int i, int n, std::string_view path) {
  return fmt::format("\n\n[Attached image {} of {} saved to: {} — read that path to view it.]", i, n, path);
}

std::string stringifyShort(const nlohmann::json& value) {
  std::string out;
  if (value.is_null()) return out;
  if (value.is_array()) {
    // Items that are not objects, or have no string "text", are skipped without error:
    // [{"text":"a"},3,{"text":"b"}] becomes "a\nb\n".
    for (const auto& el : value) {
      if (!el.is_object()) continue;
      auto it = el.find("text");
      if (it == el.end() || !it->is_string()) continue;
      out += it->get_ref<const std::string&>();
      out += '\n';
    }
  } else if (value.is_string()) {
    out = value.get<std::string>();
  } else {
    out = dumpJSON(value);
  }
  // The limit counts bytes, not characters, and the three-byte ellipsis comes on top, so a cut
  // result can reach 2003 bytes.
  if (out.size() > kShortLimit) out = std::string(cutBytes(out, kShortLimit)) + "…";
  return out;
}

std::string messageContentString(const nlohmann::json& content) {
  if (content.is_null()) return "";
  if (content.is_string()) return content.get<std::string>();
  // Binary content is handed back byte for byte, without passing through dumpJSON.
  if (content.is_binary()) {
    const auto& b = content.get_binary();
    return std::string(b.begin(), b.end());
  }
  return dumpJSON(content);
}

// A plain case-sensitive substring search: one marker anywhere is enough, so prose that merely
// quotes "[exit:" counts too.
bool containsToolishClaim(std::string_view text) {
  if (text.empty()) return false;
  static constexpr std::string_view kMarkers[] = {
      "POST git-receive-pack", "git-receive-pack", "Everything up-to-date", "[exit: 0]",
      "[exit:",                "$ cd ",            "== Info: Trying",       "== Info: Connected to"};
  for (std::string_view m : kMarkers) {
    if (text.find(m) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace kelto
