// A conversation's working directory: derived from its key under the workspace root, recorded in
// session_meta.workspace_dir on first use, bound once per context chain. Managed mode shares the
// workspace root between all conversations.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

// The configured workspace_dir made absolute against the process's working folder (the text
// unchanged when that fails).
[[nodiscard]] std::string workspaceRoot();
// The conversation's directory: the root in managed mode or for an empty key, else the recorded
// directory, else the derived one (neither created nor recorded).
[[nodiscard]] Result<std::string> sessionWorkspace(std::string_view key);
// A child context holding {key, directory, error} unless ctx already holds a binding for key.
[[nodiscard]] Context bindSessionWorkspace(const Context& ctx, std::string_view key);
// The directory bound in ctx (whatever key it was bound for), else sessionWorkspace of ctx's key.
[[nodiscard]] Result<std::string> workspaceForContext(const Context& ctx);
// The directory, created (0755) and, in standalone mode with a key, recorded unless one is
// recorded already.
[[nodiscard]] Result<std::string> prepareToolWorkspace(const Context& ctx);
// The system-prompt section that names the conversation's directory; "" in managed mode or for
// an empty key.
[[nodiscard]] std::string sessionWorkspacePrompt(std::string_view key);
// The same, naming the directory the context bound for that conversation, if any.
[[nodiscard]] std::string sessionWorkspacePrompt(const Context& ctx, std::string_view key);
// A file tool's JSON input with a relative (or missing, for file_list and grep) `path` made
// absolute under the working directory; other tools and other arguments pass unchanged.
[[nodiscard]] Result<std::string> sessionFileToolInput(const Context& ctx, std::string_view tool,
                                                       std::string_view input);
// The path cleaned relative to a working directory ("." for empty); absolute paths, paths that
// climb out with ".." and paths with a backslash fail with "path must be inside the working
// directory".
[[nodiscard]] Result<std::string> sessionRelativePath(std::string_view path);
// A directory the user picked: absolute ("~" expanded), symbolic links resolved, a directory.
[[nodiscard]] Result<std::string> canonicalWorkspace(std::string_view path);

}  // namespace kelto
