// The agent API route table on one multiplexer.
#pragma once

#include <memory>

#include "base/http_server.hpp"

namespace kelto {

// Registers the agent routes in their fixed order, then the web UI routes when standalone mode
// is on, the web UI is enabled and its user and password are set.
std::shared_ptr<http::ServeMux> buildAgentMux();

}  // namespace kelto
