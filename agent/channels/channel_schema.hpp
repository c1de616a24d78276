// Schema functions of the chat channels.
#pragma once

#include "base/error.hpp"

namespace kelto {

class Database;

// Creates pending_replies, the journal of channel replies not yet delivered, and
// telegram_running_turns, the chat turns under way.
[[nodiscard]] Status ensureResilienceSchema(Database& db);

}  // namespace kelto
