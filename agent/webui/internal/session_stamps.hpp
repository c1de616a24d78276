// SQL shared by the writers of session_meta rows that the web UI creates.
#pragma once

#include <string>
#include <string_view>

namespace kelto {

// The earliest stamp of the conversation named by keyExpr across its rows, its archived rows and
// its queued messages, as a database UTC date-time; now when it has none.
inline std::string earliestSessionStampSQL(std::string_view keyExpr) {
  const std::string k(keyExpr);
  return "COALESCE((SELECT MIN(s) FROM ("
         "SELECT MIN(datetime(created_at)) AS s FROM conversations WHERE session_key=" +
         k + " UNION ALL SELECT MIN(datetime(created_at)) FROM conversations_deleted WHERE session_key=" + k +
         " UNION ALL SELECT MIN(datetime(created_at)) FROM chat_message_queue WHERE session_key=" + k +
         ") stamps), datetime('now'))";
}

// Answers the attention view counts: markers of compaction and cycles are not answers.
inline constexpr std::string_view kAttentionCandidateSQL =
    "role='assistant' AND COALESCE(message_kind,'') NOT IN ('context_summary','cycle_start','cycle_receipt')";

}  // namespace kelto
