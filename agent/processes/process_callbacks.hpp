// The callback outbox of project processes: delivery in order with back-off, and the user's
// discard of what is pending.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

struct ProjectProcess;

// Seconds before a callback that failed `attempts` times before is tried again: 5 doubling, at
// most 900.
[[nodiscard]] std::int64_t processCallbackDelay(std::int64_t attempts);

// Sends up to 32 due events of the process in seq order, stopping at the first that is not due
// or fails; the failure is returned (the caller records it on the process).
[[nodiscard]] Status deliverProcessCallbacks(const Context& ctx, const ProjectProcess& p);

// Marks every undelivered callback of the process discarded once no tick holds the process
// (waiting at most 25 seconds, polling, never blocking a tick); returns how many. A process of
// another project reads as errNoRows.
[[nodiscard]] Result<std::int64_t> discardProcessCallbacks(const Context& ctx, std::string_view processID,
                                                           std::string_view projectID);

}  // namespace kelto
