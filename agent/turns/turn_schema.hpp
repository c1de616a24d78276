// Schema functions of the turn machinery.
#pragma once

#include "base/error.hpp"

namespace kelto {

class Database;

// Creates tool_execution_audit.
[[nodiscard]] Status initToolAuditSchema(Database& db);
// Creates conversation_tool_steps with the trigger that removes a message's steps.
[[nodiscard]] Status initExecutionHistory(Database& db);
// Adds conversations.activity_json.
[[nodiscard]] Status ensureChatActivity(Database& db);
// Creates tool_round_requests; requests left pending by an earlier run become interrupted.
[[nodiscard]] Status ensureToolRoundRequests(Database& db);
// Creates chat_message_queue and chat_queue_state.
[[nodiscard]] Status ensureMessageQueue(Database& db);

}  // namespace kelto
