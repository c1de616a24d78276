// The desktop-app browser calls of one turn. Each turn loop adds its own counter, so concurrent
// turns of different channels never reset or spend each other's budget.
#pragma once

#include <atomic>
#include <memory>

#include "base/context.hpp"

namespace kelto {

struct BrowserCallCounter {
  std::atomic<int> calls{0};
};

// Adds a fresh counter (a new turn starts at zero even on a context that carried one).
[[nodiscard]] Context withBrowserCallCounter(const Context& ctx);
// The context's counter; null outside a turn.
[[nodiscard]] std::shared_ptr<BrowserCallCounter> browserCallCounter(const Context& ctx);

}  // namespace kelto
