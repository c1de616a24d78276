// Stored conversation rows and the two ways they become display records: the live history view
// and the compaction snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "webui/history_view.hpp"

namespace kelto {

class DBRows;

struct StoredRow {
  std::int64_t id = 0;
  std::string role{};
  std::string content{};
  std::string createdAt{};  // as stored; "" when none
  std::string imagePath{};
  std::string kind{};
  std::string activityJSON{};
  bool questionDismissed = false;
};

inline constexpr std::string_view kContextSummaryText =
    "[CONVERSATION SUMMARY] Context compacted. Earlier messages are retained in the history archive.";

// Columns of a row, in this order, for the readers below.
inline constexpr std::string_view kStoredRowColumns =
    "id, role, content, created_at, image_path, message_kind, activity_json, question_dismissed";

// The current row of a query over kStoredRowColumns; an error when it does not read.
[[nodiscard]] Result<StoredRow> scanStoredRow(DBRows& rows);

// A stored time as RFC 3339 UTC to the second ("2026-01-02T03:04:05Z"); text of another form
// is kept as it is.
[[nodiscard]] std::string displayTime(std::string_view stored);

// The history view's record; none for a row it leaves out. `interrupted`: no turn runs.
[[nodiscard]] std::optional<UIMessage> historyRecord(const StoredRow& row, bool interrupted);
// The checkpoint snapshot's record; none for a row it leaves out.
[[nodiscard]] std::optional<UIMessage> snapshotRecord(const StoredRow& row);

struct SessionMessageRef {
  std::string sessionKey{};
  std::int64_t messageID = 0;
};

// A small action body {"session_key", "message_id"} (4096 bytes at most); none when it does not
// decode, the key is empty or the id is not positive.
[[nodiscard]] std::optional<SessionMessageRef> readSessionMessageRef(http::Request& r);

}  // namespace kelto
