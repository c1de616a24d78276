// Where the coding CLIs are installed, and the model names each one offers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli_engines/kimi_catalog.hpp"  // kimiCLIModelChoices, offered beside these

namespace kelto {

// CODEX_CLI_PATH when set (only that), the managed install, the search path, then the usual
// install folders and the nvm versions in lexical order; none when no executable file is found.
[[nodiscard]] std::optional<std::string> findCodexBinary();
// CLAUDE_CLI_PATH when set (only that: an unusable file there means none), the managed install,
// the search path, then the usual install folders under HOME and the system.
[[nodiscard]] std::optional<std::string> findClaudeBinary();
// GEMINI_CLI_PATH when set (only that), the managed install, the search path, then the usual
// install folders and the nvm versions in name order.
[[nodiscard]] std::optional<std::string> findGeminiBinary();
// KIMI_CLI_PATH when it names a file (else the search goes on), the managed install, the search
// path, then the usual install folders.
[[nodiscard]] std::optional<std::string> findKimiBinary();
// Whether Kimi is signed in: its credentials path (in KIMI_CODE_HOME, else ~/.kimi-code) is a
// folder or a file that is not empty.
[[nodiscard]] bool kimiLoggedIn();

// "codex-cli", then "codex-cli/" with each Codex model id.
[[nodiscard]] std::vector<std::string> codexCLIModelChoices();

}  // namespace kelto
