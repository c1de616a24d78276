// The conversations whose last activity was stamped in the current second.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace kelto {

class Database;

// The stamp counts whole seconds, so stamping a conversation again within the second it was
// stamped in writes the value its row holds already: a turn's end stamps with its answer, then
// again for the turn and its live stream, microseconds apart.
std::int64_t activityStampSecond();
// The stamp's write, one argument: the conversation's key.
inline constexpr std::string_view kActivityStampStatement =
    "UPDATE session_meta SET last_activity_at=datetime('now') WHERE session_key=?";
// Whether the conversation's stamp is still to be written in this second of this database.
bool activityStampDue(const std::shared_ptr<Database>& db, std::int64_t second, std::string_view session);
// After a committed write that stamped the conversation; second was read before that write.
void noteActivityStamped(const std::shared_ptr<Database>& db, std::int64_t second, std::string_view session);

// Once the database's schema holds the stamp's column: an answer's commit then stamps the
// conversation too, where a missing column would fail the answer.
void stampActivityWithAnswers(const std::shared_ptr<Database>& db);
bool activityStampedWithAnswers(const std::shared_ptr<Database>& db);

}  // namespace kelto
