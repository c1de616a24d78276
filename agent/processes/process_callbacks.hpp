// The callback outbox of project processes: the user's discard of what is pending.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

// Marks every undelivered callback of the process discarded once no tick holds the process
// (waiting at most 25 seconds, polling, never blocking a tick); returns how many. A process of
// another project reads as errNoRows.
[[nodiscard]] Result<std::int64_t> discardProcessCallbacks(const Context& ctx, std::string_view processID,
                                                           std::string_view projectID);

}  // namespace kelto
