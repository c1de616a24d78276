// Schema functions of the web UI: archive, compactions, question dismissal, session times, read state.
#pragma once

#include "base/error.hpp"

namespace kelto {

// Creates conversations_deleted, the history archive; errors are ignored.
void ensureArchiveTable();
// Creates conversation_compactions.
[[nodiscard]] Status ensureCompactionHistory();
// Adds conversations.question_dismissed.
[[nodiscard]] Status ensureQuestionDismissal();
// Adds and back-fills session_meta.created_at.
[[nodiscard]] Status ensureSessionCreatedAt();
// Adds and back-fills session_meta.last_read_message_id.
[[nodiscard]] Status ensureSessionReadState();

}  // namespace kelto
