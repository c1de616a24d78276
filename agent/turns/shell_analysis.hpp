// Whether a shell command could change files: the command is parsed as a shell program and only
// short read-only commands with literal arguments and no writing redirection count as harmless.
// The same parser answers the approval gate of permission mode "ask" from its read-only table.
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

// Whether the approval gate may run the command unasked: every simple command is a program of
// the read-only table (turns/read_only_programs) with none of its writing or running options,
// after quotes are removed and a /bin/ or /usr/bin/ prefix; every output redirection goes to
// /dev/null or a descriptor; ssh remote commands and `sh -c` bodies are judged the same way, one
// level deeper (at most to depth 4); nothing evaluates a variable's text (arithmetic, subscripts,
// indirection) or assigns a variable that steers programs. Anything else, unparsable text
// included, is false.
[[nodiscard]] bool shellIsReadOnly(std::string_view command);

}  // namespace kelto
