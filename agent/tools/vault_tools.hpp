// vault_get and vault_save on the agent's own Vault (standalone mode).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelto {

// The value of one item the conversation may use, as it is stored.
[[nodiscard]] Result<std::string> executeVaultGet(std::string_view input, std::string_view sessionKey);
// Stores a value the model has; an existing item is overwritten only with update=true and keeps
// its access settings.
[[nodiscard]] Result<std::string> executeVaultSave(std::string_view input, std::string_view sessionKey);

}  // namespace kelto
