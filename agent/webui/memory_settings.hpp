// The memory settings endpoint: the contextual-memory connection test; the rest of the endpoint
// comes with the semantic index.
#pragma once

#include <optional>
#include <string>

#include "base/http_server.hpp"

namespace kelto {

// Reads {"action": text} of at most 4096 bytes; on failure it has answered 400 "invalid JSON".
[[nodiscard]] std::optional<std::string> decodeMemoryAction(http::ResponseWriter& w, http::Request& r);
// Handles the context-memory actions built so far ("test_context"); false, answering nothing,
// for any other action.
bool uiContextMemoryAction(http::ResponseWriter& w, http::Request& r, const std::string& action);
// /ui/api/memory.
void uiHandleMemory(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
