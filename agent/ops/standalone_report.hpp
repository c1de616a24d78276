// The one notice a manager gets when its agent becomes standalone.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelto {

// POSTs <manager_host>/api/agent-standalone with the gateway token as bearer and this machine's
// identity, the running system named as the manager spells it ("linux"; "amd64" or "arm64");
// the manager's trimmed answer on success.
[[nodiscard]] Result<std::string> reportStandaloneToManager(std::string_view reason);

}  // namespace kelto
