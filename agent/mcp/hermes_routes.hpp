// The Hermes routes of the agent API beside the update: install, restart, status, gateway log,
// dashboard pass-through and the export of the conversations Hermes stored.
#pragma once

#include <string>

#include "base/http_server.hpp"

namespace kelto {

// HOME/.hermes/state.db, the database Hermes keeps its conversations in; only ever read.
[[nodiscard]] std::string hermesStateDBPath();
// Logs that the history export is available when Hermes's database is there.
void logHermesHistoryAvailability();

// Plain-text error answer in the form callers of the agent API already parse (text and a line break).
void hermesTextError(http::ResponseWriter& w, int status, std::string_view text);

}  // namespace kelto
