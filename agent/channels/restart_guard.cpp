// The restart guard: approves every tool call until the administrator's card exists.
#include "channels/restart_guard.hpp"

namespace kelto {

std::string awaitRestartGuard(std::int64_t, std::int64_t, std::string_view, std::string_view) {
  return std::string(kRestartGuardApproved);
}

}  // namespace kelto
