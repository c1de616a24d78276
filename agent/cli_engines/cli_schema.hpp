// Schema functions and one-time imports of the coding-CLI engines.
#pragma once

#include "base/error.hpp"

namespace kelto {

class Database;

// Creates claude_session_usage; logs its own failure.
void initClaudeCodeUsageSchema(Database& db);
// Moves an older Kimi CLI session map into the session records once; the old map stays when it fails.
[[nodiscard]] Status migrateLegacyKimiSessions();

}  // namespace kelto
