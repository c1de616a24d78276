// The memory settings endpoint: semantic memory's status, its index actions and the
// contextual-memory test and switch.
#pragma once

#include <optional>
#include <string>

#include "base/http_server.hpp"

namespace kelto {

// Reads {"action": text} of at most 4096 bytes; on failure it has answered 400 "invalid JSON".
[[nodiscard]] std::optional<std::string> decodeMemoryAction(http::ResponseWriter& w, http::Request& r);
// Handles "test_context", "enable_context" and "disable_context", one at a time; false,
// answering nothing, for any other action.
bool uiContextMemoryAction(http::ResponseWriter& w, http::Request& r, const std::string& action);
// /ui/api/memory.
void uiHandleMemory(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
