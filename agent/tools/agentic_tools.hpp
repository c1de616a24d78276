// The file tools a model uses instead of the shell: grep, glob, multi_edit and file_read_lines.
// Paths are not confined here; whether a call may run at all is the permission gate's decision.
// They read only regular files, never the agent's own secret files, and stop when ctx ends.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

// An empty path is workspace_dir, an absolute one is kept, any other is joined to workspace_dir
// and cleaned lexically.
[[nodiscard]] std::string resolveAgenticPath(std::string_view path);

// True when the whole name matches the pattern: "*", "?", "[...]" and "\" within one path
// element, and "**" across elements. A malformed pattern matches nothing.
[[nodiscard]] bool globMatch(std::string_view pattern, std::string_view name);

[[nodiscard]] Result<std::string> executeGrep(const Context& ctx, std::string_view input);
// baseDir is the conversation's tool workspace; relative patterns and the listed paths use it.
[[nodiscard]] Result<std::string> executeGlobAt(const Context& ctx, std::string_view input,
                                                  const std::string& baseDir);
[[nodiscard]] Result<std::string> executeMultiEdit(const Context& ctx, std::string_view input);
[[nodiscard]] Result<std::string> executeFileReadLines(const Context& ctx, std::string_view input);

}  // namespace kelto
