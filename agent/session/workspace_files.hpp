// Web links of files in the workspace, served to the signed-in web UI under /ui/api/wsfile.
#pragma once

#include <string>
#include <string_view>

namespace kelto {

inline constexpr std::string_view kWorkspaceFileRoute = "/ui/api/wsfile";

// "/ui/api/wsfile?path=<path relative to the workspace root>", escaped as one URL path segment
// with the slashes kept; empty for a path outside the root or the root itself.
[[nodiscard]] std::string workspaceFileURL(std::string_view path);

}  // namespace kelto
