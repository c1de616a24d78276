// Flattening of MCP tool results.
#include "mcp/mcp_content.hpp"

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/mime_sniff.hpp"
#include "base/text.hpp"
#include "mcp/mcp_services.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;

// Turns the content list of an MCP tool result into one string, its items joined by newlines: text
// is copied, images become Markdown links to files in the workspace, and anything else becomes a
// bracketed note. flattenMCPContent hands image data to an MCPImageRenderer made for that one
// call, so the image count, the byte budget and the links of earlier images are shared within a
// result and not between results. A bad image yields a note rather than an error, and the items
// after it are still handled.
constexpr std::string_view kOmitted = "[image omitted from restricted discovery]";

std::string mediaKey(std::string_view mediaType) { return toLowerASCII(trimSpace(mediaType)); }

std::string_view extensionOf(std::string_view mediaType) {
  if (mediaType == "image/png") return ".png";
  if (mediaType == "image/jpeg") return ".jpg";
  if (mediaType == "image/webp") return ".webp";
  if (mediaType == "image/gif") return ".gif";
  return {};
}

std::string str(const json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return {};
  return obj[key].get<std::string>();
}

bool hasString(const json& obj, const char* key) { return obj.is_object() && obj.contains(key) && obj[key].is_string(); }

}  // namespace

std::string MCPImageRenderer::render(std::string_view base64, std::string_view mediaType) {
  const std::string type = mediaKey(mediaType);
  const std::string_view ext = extensionOf(type);
  if (ext.empty()) return "[MCP image could not be attached: unsupported image type; use PNG, JPEG, WebP or GIF]";
  const std::size_t allowed = std::min(remaining_, kMCPImageMaxBytes);
  // Checked before decoding, to spare the work on oversized input. Base64 takes 4 characters per 3
  // bytes, rounded up: with 4 bytes allowed the bound is 4 * (6 / 3) = 8 characters. Eight
  // characters can carry 6 bytes, so the decoded size is checked again below.
  if (images_ >= kMCPResultMaxImages || base64.size() > 4 * ((allowed + 2) / 3)) {
    return "[MCP image could not be attached: image attachment limit exceeded (16 MiB per image, 32 MiB and 16 "
           "images per result)]";
  }
  auto bytes = base64Decode(base64);
  if (!bytes || bytes->empty()) return "[MCP image could not be attached: invalid base64 image data]";
  if (bytes->size() > allowed) return "[MCP image could not be attached: image attachment size limit exceeded]";
  // The table's types are the ones the workspace serves these extensions with.
  if (detectContentType(*bytes) != type) {
    return "[MCP image could not be attached: image data does not match its MIME type]";
  }
  const auto hash = sha256(*bytes);
  // A repeat within the result reuses the stored file and costs no budget.
  if (auto it = links_.find(hash); it != links_.end()) return "![MCP image](" + it->second + ")";
  auto saved = saveMCPImage(*bytes, ext);
  if (!saved) {
    KLOG("[mcp-image] cannot save image: {}", saved.error().text());
    return "[MCP image could not be attached: could not save image in the workspace]";
  }
  // Charged after a successful save, so a failed one uses up no budget.
  remaining_ -= bytes->size();
  ++images_;
  links_[hash] = saved->link;
  return fmt::format(
      "MCP image saved to {}. It will be attached to your chat reply automatically; use this Markdown to place it "
      "in your reply:\n![MCP image]({})",
      saved->path, saved->link);
}

std::string flattenMCPContent(const MCPCallResult& result, bool imagesAllowed) {
  MCPImageRenderer images;
  std::string out;
  bool first = true;
  for (const json& item : result.content) {
    std::string text;
    const std::string type = str(item, "type");
    if (type == "text") {
      text = str(item, "text");
    } else if (type == "image") {
      text = imagesAllowed ? images.render(str(item, "data"), str(item, "mimeType")) : std::string(kOmitted);
    } else if (type == "resource") {
      const json res = item.is_object() && item.contains("resource") ? item["resource"] : json();
      // Presence is tested rather than emptiness: an empty text resource is still text and not an
      // unsupported one.
      if (hasString(res, "text")) {
        text = str(res, "text");
      } else if (hasString(res, "blob")) {
        const std::string media = str(res, "mimeType");
        if (mediaKey(media).starts_with("image/")) {
          text = imagesAllowed ? images.render(str(res, "blob"), media) : std::string(kOmitted);
        } else {
          text = "[unsupported MCP binary resource]";
        }
      } else {
        text = "[unsupported MCP resource]";
      }
    } else {
      text = "[unsupported MCP content]";
    }
    // Tracked by a flag, since out may still be empty after an item: "" then "b" gives a newline
    // and "b".
    if (!first) out += '\n';
    out += text;
    first = false;
  }
  return result.isError ? "[error] " + out : out;
}

}  // namespace kelto
