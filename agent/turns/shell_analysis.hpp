// Whether a shell command could change files: the command is parsed as a shell program and only
// short read-only commands with literal arguments and no writing redirection count as harmless.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelto {

// True when the command could mutate files or outside state. Anything not understood (a parse
// error, nesting past the bound, an unknown command) counts as mutating. Depth 0 at the top;
// ssh remote commands and `sh -c` bodies are judged one level deeper, at most to depth 4.
[[nodiscard]] bool shellCouldMutateFiles(std::string_view command, int depth);

// Whether the literal words of one simple command (the name first) could mutate at this depth.
[[nodiscard]] bool shellCallCouldMutate(const std::vector<std::string>& words, int depth);

}  // namespace kelto
