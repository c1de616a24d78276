// The reply journal: every Telegram send and edit is a row of pending_replies until Telegram
// accepts it, and a flusher sends the rows that failed or never finished, across restarts too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace kelto {

// A new row waits this long before the flusher may take it: longer than a call's time-out, so
// the flusher never sends a row whose direct send is still in flight.
inline constexpr std::chrono::seconds kReplyInFlightHold{40};
inline constexpr std::chrono::seconds kFlusherInterval{3};
inline constexpr int kFlusherBatch = 10;

// Writes the call as a row and returns its id. An edit replaces the waiting edits of the same
// message, so an older text is never replayed over a newer one.
[[nodiscard]] Result<std::int64_t> enqueueReply(std::string_view method, const nlohmann::json& payload);
// Deletes the row.
void markReplyDelivered(std::int64_t id);
// Counts a failure and sets the next attempt retryDelay(attempts) from now.
void markReplyFailed(std::int64_t id, int attempts, std::string_view error);
// The row's payload after a plain-text resend changed it.
void updateReplyPayload(std::int64_t id, const nlohmann::json& payload);

// 5 s doubled per earlier failure, at most 300 s.
[[nodiscard]] std::chrono::seconds retryDelay(int attempts);
// At most 500 bytes (cut between characters) and "...(truncated)" when longer.
[[nodiscard]] std::string cutReplyError(std::string_view text);

// One flusher pass over the due rows, oldest first, at most kFlusherBatch.
void drainOnce();

// A chat turn under way is a row of telegram_running_turns until it ends, so that a start after
// a killed process finds the turns it cut off. 0 when the row could not be written (logged).
[[nodiscard]] std::int64_t markTurnRunning(std::int64_t chatID, std::int64_t messageID);
void markTurnEnded(std::int64_t id);
// Each turn still marked running becomes the journal row notice(chat, message) gives, due at
// once, in the commit that removes its mark: one notice per cut turn, across any further
// restarts. Only before the first turn of a process. Returns how many turns were cut.
[[nodiscard]] Result<int> journalInterruptedTurns(
    const std::function<nlohmann::json(std::int64_t chatID, std::int64_t messageID)>& notice);

}  // namespace kelto
