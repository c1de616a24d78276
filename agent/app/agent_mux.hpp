// The agent API route table on one multiplexer.
#pragma once

#include <memory>

#include "base/error.hpp"
#include "base/http_server.hpp"

namespace kelto {

// Registers every subsystem's agent routes, then the web UI routes when standalone mode is on,
// the web UI is enabled and its user and password are set. A pattern registered twice is an
// error naming it.
[[nodiscard]] Result<std::shared_ptr<http::ServeMux>> buildAgentMux();

}  // namespace kelto
