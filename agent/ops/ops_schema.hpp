// Schema functions of operations and security: two-factor state and the agent lock.
#pragma once

#include "base/error.hpp"

namespace kelto {

class Database;

// Creates agent_mfa, agent_mfa_grants and agent_mfa_recovery.
[[nodiscard]] Status ensureMFA(Database& db);
// Creates agent_lock_state with its default row and agent_lock_channels.
[[nodiscard]] Status ensureLockSchema(Database& db);

}  // namespace kelto
