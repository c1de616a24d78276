// Web links of files in the workspace, served to the signed-in web UI under /ui/api/wsfile, and
// the workspace images that answers and tool results show through such links.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/message.hpp"

namespace kelto {

inline constexpr std::string_view kWorkspaceFileRoute = "/ui/api/wsfile";
// Larger images are left out of model requests rather than scaled.
inline constexpr size_t kWorkspaceImageMaxBytes = 2u << 20;

// "/ui/api/wsfile?path=<path relative to the workspace root>", escaped as one URL path segment
// with the slashes kept; empty for a path outside the root or the root itself.
[[nodiscard]] std::string workspaceFileURL(std::string_view path);

// The absolute file path a link (or the bare value of its path parameter) names inside the
// workspace root; none for an empty value or one that leads out of the root.
[[nodiscard]] std::optional<std::string> wsFileFromURL(std::string_view value);
// wsFileFromURL with links followed: the real path of the file, none when it is missing or
// its real path (a link's target) lies outside the real workspace root. Readers of the file use it.
[[nodiscard]] std::optional<std::string> wsFileRealPath(std::string_view value);
// The media type served for a workspace file by its extension; "" for files that are not served.
[[nodiscard]] std::string wsFileMediaType(std::string_view path);

// The workspace image links ("![alt](/ui/api/wsfile?path=...)") of a text, each once, in order.
[[nodiscard]] std::vector<std::string> findWorkspaceImages(std::string_view text);
// The reply with a "![screenshot](link)" line after a blank line for every link it does not show.
[[nodiscard]] std::string appendUnreferencedImages(std::string_view reply, const std::vector<std::string>& links);
struct StrippedImages {
  std::string text;
  std::vector<std::string> links;
};
// The text without its workspace images (runs of blank lines closed up, trimmed) and their links;
// a text without any comes back unchanged.
[[nodiscard]] StrippedImages stripWorkspaceImages(std::string_view text);
// links with those shown in the tool results of blocks added, in order, each once.
[[nodiscard]] std::vector<std::string> rememberWorkspaceImages(std::vector<std::string> links,
                                                               const std::vector<ContentBlock>& blocks);

// Whether images may go to the model now (not switched off for it, browser_vision not "false").
[[nodiscard]] bool visionEnabled(std::string_view model);
// A Base64 image block of the linked file: an image other than GIF, at most 2 MiB.
[[nodiscard]] std::optional<ContentBlock> imageBlockForWorkspaceURL(std::string_view link);
// The image blocks of the links and one text block saying where they came from; nothing when
// none could be made or images are off for the model.
[[nodiscard]] std::vector<ContentBlock> visionBlocksFor(std::string_view model, const std::vector<std::string>& links);
// The blocks with visionBlocksFor the configured model appended for the images their tool results show.
[[nodiscard]] std::vector<ContentBlock> withVisionBlocks(std::vector<ContentBlock> blocks);

}  // namespace kelto
