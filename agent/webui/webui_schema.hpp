// Schema functions of the web UI: archive, compactions, question dismissal, session times, read state.
#pragma once

#include "base/error.hpp"

namespace kelto {

class Database;

// Creates conversations_deleted, the history archive; errors are ignored.
void ensureArchiveTable(Database& db);
// Creates conversation_compactions.
[[nodiscard]] Status ensureCompactionHistory(Database& db);
// Adds conversations.question_dismissed.
[[nodiscard]] Status ensureQuestionDismissal(Database& db);
// Adds and back-fills session_meta.created_at.
[[nodiscard]] Status ensureSessionCreatedAt(Database& db);
// Adds and back-fills session_meta.last_read_message_id.
[[nodiscard]] Status ensureSessionReadState(Database& db);

}  // namespace kelto
