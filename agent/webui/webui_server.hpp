// Web UI server services: route registration, the history archive and its retention.
#pragma once

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/http_server.hpp"
#include "core/db/value.hpp"

namespace kelto {

// Adds every web UI route to the agent multiplexer (standalone mode with the web UI on).
void registerWebUI(http::ServeMux& mux);

// Moves the matching conversation rows into the history archive with the reason.
void archiveConversations(const std::string& condition, const std::vector<DBValue>& args,
                          const std::string& reason);

// Expires archived history once a day for the life of the process.
void archiveRetentionLoop(const Context& ctx);

}  // namespace kelto
