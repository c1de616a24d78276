// Web links of workspace files and the workspace images shown through them.
#include "session/workspace_files.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/http_common.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/store.hpp"
#include "models/vision_switch.hpp"
#include "session/workspace.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;

// Turns workspace files into links for the web UI and back, and turns linked screenshots into
// image blocks for the model. Paths are made absolute and normalised as text first; wsFileRealPath
// then resolves symbolic links on disk, and imageBlockForWorkspaceURL reads bytes only through it.
// Image links are found with one shared pattern, which the finding, appending, stripping and
// remembering functions all rest on. withVisionBlocks runs the whole chain: links from tool
// results, then blocks per link, then a closing note.
std::string cleanAbsolute(std::string_view path) {
  fs::path p(path);
  if (p.is_relative()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return {};
    p = cwd / p;
  }
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Go's url.PathEscape, except that "/" stays as it is.
std::string escapePathSegments(std::string_view s) {
  // Parentheses and spaces are escaped ("my shot(1).png" becomes "my%20shot%281%29.png"), so such
  // a link still fits workspaceImagePattern, whose target ends at a ")" or white space.
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' ||
                       c == ':' || c == '=' || c == '@' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The target runs to the first ")" or white space; the alt text holds no "]" or line break.
const RE2& workspaceImagePattern() {
  // Built once and never freed, so no destructor runs at exit while another thread may still be
  // matching.
  static const RE2* re = new RE2(R"(!\[[^\]\n]*\]\((/ui/api/wsfile\?path=[^)\s]+)\))");
  return *re;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

std::string workspaceFileURL(std::string_view path) {
  const std::string root = cleanAbsolute(workspaceRoot());
  const std::string abs = cleanAbsolute(path);
  if (root.empty() || abs.empty() || abs == root) return {};
  // The slash keeps a sibling out: with root "/ws", "/ws2/a.txt" does not start with "/ws/". A
  // root of "/" already ends in one and would otherwise become "//".
  const std::string prefix = root == "/" ? root : root + "/";
  if (!abs.starts_with(prefix)) return {};
  return fmt::format("{}?path={}", kWorkspaceFileRoute, escapePathSegments(abs.substr(prefix.size())));
}


std::optional<std::string> wsFileFromURL(std::string_view value) {
  if (auto at = value.find("path="); at != std::string_view::npos) value.remove_prefix(at + 5);
  // Cut before decoding, so an escaped "%23" inside a file name does not end the value as a
  // literal "#" does.
  value = value.substr(0, value.find_first_of("&#"));
  std::string decoded;
  // A value with broken escapes is taken literally, so a bare file name holding a stray "%" still
  // works.
  if (!http::percentDecode(value, decoded)) decoded = std::string(value);
  const std::string rel(trimSpace(decoded));
  if (rel.empty()) return std::nullopt;
  const std::string root = cleanAbsolute(workspaceRoot());
  if (root.empty()) return std::nullopt;
  // Joined as text: an absolute value stays below the root instead of replacing it.
  const std::string joined = fs::path(root + "/" + rel).lexically_normal().string();
  // The check runs on the normalised path. With root "/ws", "a/../b.txt" gives "b.txt" and passes,
  // while "../etc/x" gives "../etc/x" and is refused. Testing for "../" with its slash keeps a
  // file named "..notes" allowed.
  const std::string inside = fs::path(joined).lexically_relative(root).string();
  if (inside.empty() || inside == "." || inside == ".." || inside.starts_with("../")) return std::nullopt;
  std::string out = joined;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::optional<std::string> wsFileRealPath(std::string_view value) {
  auto path = wsFileFromURL(value);
  if (!path) return std::nullopt;
  std::error_code ec;
  // Both sides are resolved: if the root itself is reached through a symbolic link, comparing a
  // real file path with the unresolved root would refuse every file.
  const fs::path root = fs::canonical(workspaceRoot(), ec);
  if (ec) return std::nullopt;
  const fs::path real = fs::canonical(*path, ec);
  if (ec) return std::nullopt;
  // The textual check is repeated because a link inside the workspace may point outside it, which
  // wsFileFromURL cannot see.
  const std::string inside = real.lexically_relative(root).string();
  if (inside.empty() || inside == "." || inside == ".." || inside.starts_with("../")) return std::nullopt;
  return real.string();
}

std::string wsFileMediaType(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "v1.2/readme" has no extension and gets no
  // type.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  const std::string ext = toLowerASCII(path.substr(dot));
  for (std::string_view text : {".md", ".txt", ".yml", ".yaml", ".log", ".csv", ".json"})
    if (ext == text) return "text/plain; charset=utf-8";
  if (ext == ".pdf") return "application/pdf";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  return {};
}

std::vector<std::string> findWorkspaceImages(std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece in(text.data(), text.size());
  std::string link;
  while (RE2::FindAndConsume(&in, workspaceImagePattern(), &link)) {
    if (!contains(out, link)) out.push_back(link);
  }
  return out;
}

std::string appendUnreferencedImages(std::string_view reply, const std::vector<std::string>& links) {
  std::vector<std::string> shown = findWorkspaceImages(reply);
  std::string out(reply);
  for (const std::string& link : links) {
    // A reply that already shows all links is returned byte for byte; trailing newlines are
    // dropped only when something is appended, so "Done.\n" becomes "Done.", a blank line and the
    // image.
    if (contains(shown, link)) continue;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    out += "\n\n![screenshot](" + link + ")";
    // Recorded as shown, so a link listed twice is appended once.
    shown.push_back(link);
  }
  return out;
}

StrippedImages stripWorkspaceImages(std::string_view text) {
  StrippedImages out{std::string(text), findWorkspaceImages(text)};
  if (out.links.empty()) return out;
  static const RE2* blankRuns = new RE2(R"(\n{3,})");
  RE2::GlobalReplace(&out.text, workspaceImagePattern(), "");
  // Removing an image that stood between blank lines leaves four newlines in a row; they shrink to
  // two, which keeps one paragraph break.
  RE2::GlobalReplace(&out.text, *blankRuns, "\n\n");
  out.text = std::string(trimSpace(out.text));
  return out;
}

std::vector<std::string> rememberWorkspaceImages(std::vector<std::string> links,
                                                 const std::vector<ContentBlock>& blocks) {
  for (const ContentBlock& b : blocks) {
    // Links in ordinary text blocks do not count, only what tools returned.
    if (b.type != "tool_result") continue;
    for (std::string& link : findWorkspaceImages(b.content))
      if (!contains(links, link)) links.push_back(std::move(link));
  }
  return links;
}

bool visionEnabled(std::string_view model) {
  if (visionDisabledFor(model)) return false;
  // Only the exact text "false" switches images off; any other value leaves them on.
  return getSetting(Context::background(), "browser_vision") != "false";
}

std::optional<ContentBlock> imageBlockForWorkspaceURL(std::string_view link) {
  auto named = wsFileFromURL(link);
  if (!named) return std::nullopt;
  // The type comes from the name in the link, while the bytes below come from the real path behind
  // it.
  const std::string mediaType = wsFileMediaType(*named);
  auto path = wsFileRealPath(link);
  if (!path) return std::nullopt;
  if (!mediaType.starts_with("image/") || mediaType == "image/gif") return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) return std::nullopt;
  // The limit applies to the raw file. Base64 adds a third, so 2,097,152 bytes become 2,796,204
  // characters in the request.
  auto bytes = readFileLimited(*path, kWorkspaceImageMaxBytes);
  if (!bytes) return std::nullopt;
  ContentBlock block;
  block.type = "image";
  block.source = ImageSource{.type = "base64", .mediaType = mediaType, .data = base64Encode(*bytes)};
  return block;
}

std::vector<ContentBlock> visionBlocksFor(std::string_view model, const std::vector<std::string>& links) {
  std::vector<ContentBlock> out;
  if (links.empty() || !visionEnabled(model)) return out;
  for (const std::string& link : links)
    if (auto block = imageBlockForWorkspaceURL(link)) out.push_back(std::move(*block));
  // Without this the note would speak of images that are not there; links that gave no block were
  // skipped silently.
  if (out.empty()) return out;
  ContentBlock note;
  note.type = "text";
  // Counted before the note joins the list, so one image gives the singular wording and two blocks
  // in total.
  note.text = out.size() == 1 ? "The image above was returned by a tool." : "The images above were returned by tools.";
  note.text += " These images will be attached to your chat reply; describe what matters or act on them.";
  out.push_back(std::move(note));
  return out;
}

std::vector<ContentBlock> withVisionBlocks(std::vector<ContentBlock> blocks) {
  // Collected before anything is appended, so the links come from the caller's blocks alone.
  const std::vector<std::string> links = rememberWorkspaceImages({}, blocks);
  for (ContentBlock& b : visionBlocksFor(config()->anthropicModel, links)) blocks.push_back(std::move(b));
  return blocks;
}

}  // namespace kelto
