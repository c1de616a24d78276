// manage_integrations: a managed agent installs and removes integrations from the operator's
// vetted catalog on the manager; the next check-in brings the servers themselves.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

// The result text for the arguments (JSON text), or the error that ends the call.
[[nodiscard]] Result<std::string> executeManageIntegrations(const Context& ctx, std::string_view input);

}  // namespace kelto
