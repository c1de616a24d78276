// Schema functions of local subagents.
#pragma once

#include "base/error.hpp"

namespace kelto {

class Database;

// Creates session_subagents and session_subagent_context.
[[nodiscard]] Status ensureLocalSubagents(Database& db);

}  // namespace kelto
