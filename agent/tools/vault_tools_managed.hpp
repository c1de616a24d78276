// vault_get and vault_save of a managed agent: VAULT.md in the workspace folder first, then the
// manager's vault API with the gateway token. No value ever reaches a log line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelto {

// The value VAULT.md gives a name: the first line that, trimmed, begins with "- <name>:", the
// text after its first ":" trimmed.
[[nodiscard]] std::optional<std::string> vaultFileValue(std::string_view fileText, std::string_view name);

[[nodiscard]] Result<std::string> executeManagedVaultGet(std::string_view input);
[[nodiscard]] Result<std::string> executeManagedVaultSave(std::string_view input);

}  // namespace kelto
