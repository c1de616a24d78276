// The CLI session record: lets a later turn resume the CLI's own session while nothing changed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelto {

struct CLISessionState {
  std::string id;
  std::int64_t messageID = 0;
  std::string scope;
  int promptVersion = 0;
};

// SHA-256 of project id, NUL, system prompt and the engine's account generation, as hex.
[[nodiscard]] std::string cliSessionScope(const std::string& key);
// The stored record while valid (same scope, its row still there); else an empty one.
[[nodiscard]] CLISessionState cliSessionStateFor(std::string_view engine, const std::string& key);
// The session id to resume, only when no row was written since the CLI's last turn; else "".
[[nodiscard]] std::string cliSessionForTurn(std::string_view engine, const std::string& key);
// Writes the record pointing at the newest row; an empty id deletes it. A session's prompt version
// never goes down.
[[nodiscard]] Status storeCLISessionPromptVersion(std::string_view engine, const std::string& key,
                                                  const std::string& id, int promptVersion);

}  // namespace kelto
