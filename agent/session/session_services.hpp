// The context every turn, channel turn, subagent loop and scheduled run is built with.
#pragma once

#include <string>

#include "base/context.hpp"
#include "core/request_context.hpp"

namespace kelto {

// Adds a per-turn memory cache unless ctx has one, stores the conversation key and binds the
// conversation's working directory (read at most once per context chain).
[[nodiscard]] Context withSessionKey(const Context& ctx, std::string key);

}  // namespace kelto
