// Schema functions of the coding-CLI engines.
#pragma once

#include "base/error.hpp"

namespace kelto {

class Database;

// Creates claude_session_usage; logs its own failure.
void initClaudeCodeUsageSchema(Database& db);

}  // namespace kelto
