// The composer's input history: the user's earlier messages of a conversation, newest first,
// also those compaction moved out of the live rows into its checkpoints.
#pragma once

#include "base/http_server.hpp"

namespace kelto {

// GET /ui/api/input-history?session=[&offset=][&before=]: 30 entries from offset, counted from the
// newest message at or below the anchor id `before` (the newest one when absent).
void uiHandleInputHistory(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
