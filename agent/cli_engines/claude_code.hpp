// Claude Code pieces that need no turn machinery: the conversation's session id, the CLI's session
// files, the model flag and the session usage table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelto {

// v5 UUID in the engine's namespace of key, NUL, the account generation of "claude-code", NUL and the
// conversation's context generation; "" for an empty key. The separators keep ("X","12") and
// ("X1","2") apart.
[[nodiscard]] std::string sessionUUIDForKey(std::string_view key, std::string_view contextGeneration);

// The CLI's folder name for a working directory: every character other than an ASCII letter, digit
// or "-" becomes "-" ("/home/first.last" gives "-home-first-last").
[[nodiscard]] std::string claudeProjectFolderName(std::string_view path);
// $HOME/.claude/projects/<claudeProjectFolderName of $HOME>: where the CLI keeps the sessions of runs
// in HOME; "" without a home folder.
[[nodiscard]] std::string claudeSessionDir();
// Whether <claudeSessionDir>/<id>.jsonl exists.
[[nodiscard]] bool claudeSessionFileExists(std::string_view id);

// The CLI's --model value for a conversation model: "" for the CLI's own default.
[[nodiscard]] std::string normalizeClaudeCLIModel(std::string_view model);

struct ClaudeSessionReset {
  int removed = 0;
  std::string message;
};
// Removes the CLI's files of one conversation's session (<uuid>.jsonl and <uuid>.json), nothing else.
[[nodiscard]] Result<ClaudeSessionReset> resetClaudeCodeSessions(std::string_view sessionUUID);

struct ClaudeSessionUsage {
  std::string sessionKey;
  std::string sessionUUID;
  std::string model;
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
  std::int64_t cacheReadTokens = 0;
  std::int64_t cacheCreateTokens = 0;
  std::int64_t turnCount = 0;
  std::string lastUpdated;
  int contextWindow = 0;
  double windowPct = 0;
};
// The conversation's row of claude_session_usage; none without a database, key or row.
[[nodiscard]] std::optional<ClaudeSessionUsage> getClaudeSessionUsage(std::string_view key);

}  // namespace kelto
