// The demo-mode request gate around the whole multiplexer.
#pragma once

#include "base/http_server.hpp"

namespace kelto {

// Refuses requests that demo mode does not allow while the demo flag is set.
http::Handler demoGate(http::Handler next);

}  // namespace kelto
