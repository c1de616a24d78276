// vault_get and vault_save on the agent's own Vault.
#include "tools/vault_tools.hpp"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "session/session_services.hpp"
#include "session/vault_store.hpp"
#include "subagents/subagent_services.hpp"
#include "tools/tool_args.hpp"

namespace kelto {

Result<std::string> executeVaultGet(std::string_view input, std::string_view sessionKey) {
  std::string name;
  auto decode = [&]() -> Status {
    const nlohmann::json args = TRY(toolArgs(input));
    return readField(args, "name", name, KeyMatch::kFoldCase);
  };
  if (auto st = decode(); !st) return failWrap("invalid params", st.error());
  if (name.empty()) return fail("name is required");

  // Held until the value is read, so access is never checked against settings being changed.
  std::shared_lock lock(vaultLock());
  TRY(checkVaultProjectAccess(sessionKey, name));
  TRY(checkSubagentVaultAccess(sessionKey, "vault_get", input));
  if (auto value = TRY(vaultGetLocal(trimSpace(name)))) return std::move(*value);

  std::vector<std::string> names;
  for (const VaultItem& item : filterProjectVaultItems(sessionKey, vaultList())) names.push_back(item.name);
  if (names.empty()) {
    return failf(
        "no secret named {} — the vault is empty (the operator adds secrets in the web UI, or you can vault_save "
        "one the user gives you)",
        quote(name));
  }
  return failf("no secret named {} — available: {}", quote(name), join(names, ", "));
}

Result<std::string> executeVaultSave(std::string_view input, std::string_view sessionKey) {
  std::string rawName, value, description, scope;
  bool update = false;
  auto decode = [&]() -> Status {
    const nlohmann::json args = TRY(toolArgs(input));
    TRY(readField(args, "name", rawName, KeyMatch::kFoldCase));
    TRY(readField(args, "value", value, KeyMatch::kFoldCase));
    TRY(readField(args, "description", description, KeyMatch::kFoldCase));
    TRY(readField(args, "scope", scope, KeyMatch::kFoldCase));
    return readField(args, "update", update, KeyMatch::kFoldCase);
  };
  if (auto st = decode(); !st) return failWrap("invalid params", st.error());
  if (rawName.empty()) return fail("name is required");
  if (value.empty()) return fail("value is required");
  TRY(checkVaultValueSize(value));

  const std::string name(trimSpace(rawName));
  std::unique_lock lock(vaultLock());
  TRY(checkSubagentVaultAccess(sessionKey, "vault_save", input));
  const std::vector<std::string> projects = TRY(vaultAgentScope(sessionKey, name, scope));
  if (vaultExists(name) && !update) {
    return failf("a secret named {} already exists. Pass update=true to overwrite it.", quote(name));
  }
  const bool created = TRY(vaultPutLocked(name, value, description, projects));
  if (created) {
    KLOG("[vault] {} saved by the model ({} chars)", quote(name), value.size());
    return fmt::format("Secret {} saved to the local vault. Fetch it with vault_get({}).", quote(name), quote(name));
  }
  KLOG("[vault] {} updated by the model ({} chars)", quote(name), value.size());
  return fmt::format("Secret {} updated.", quote(name));
}

}  // namespace kelto
