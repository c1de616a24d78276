// The local Vault of named secrets: the vault_items store, its project access lists, the lock
// that orders writers against access-checked reads, and the prompt section that lists names.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "core/db/database.hpp"

namespace kelto {

inline constexpr std::size_t kVaultValueLimit = 65000;
inline constexpr std::size_t kVaultDescriptionLimit = 200;  // code points
inline constexpr std::size_t kVaultProjectLimit = 200;
inline constexpr std::string_view kVaultRedacted = "[VAULT VALUE REDACTED]";

// Metadata of one item; the value never travels with it.
struct VaultItem {
  std::string name{};
  std::string description{};
  std::string updatedAt{};
  std::vector<std::string> projectIDs{};
  bool scopeInvalid = false;
  std::int64_t size = 0;
};
// JSON keys name, description, updated_at, project_ids (null when unreadable), scope_invalid
// (only when true), size.
[[nodiscard]] nlohmann::ordered_json vaultItemJSON(const VaultItem& item);

// The process-wide Vault lock: writers hold the write side, access-checked reads the read side.
std::shared_mutex& vaultLock();

// The name and value rules every writer applies: the name is checked trimmed, the value as given.
[[nodiscard]] Status checkVaultName(std::string_view trimmedName);
[[nodiscard]] Status checkVaultValueSize(std::string_view value);

// A one-row query with arguments whose one text column lands in `out`; errNoRows when none.
// Made from the database or a transaction, so access checks can run inside a writer's work.
using VaultScopeReader = std::function<Status(std::string_view sql, const DBArgs& args, std::string& out)>;
[[nodiscard]] VaultScopeReader vaultReader(Database& db);

// Ordered by the lower-cased name; empty without a database or on a failed query.
[[nodiscard]] std::vector<VaultItem> vaultList();
[[nodiscard]] bool vaultExists(std::string_view name);
// Stores a value under the trimmed name; an absent project list keeps the item's own (global for
// a new item). An empty value changes only an existing item's description and list. Whether a
// row was created. The Locked form needs the write side of vaultLock() held by the caller.
[[nodiscard]] Result<bool> vaultPutWithProjects(std::string_view name, std::string_view value,
                                                std::string_view description,
                                                const std::optional<std::vector<std::string>>& projects);
[[nodiscard]] Result<bool> vaultPutLocked(std::string_view name, std::string_view value,
                                          std::string_view description,
                                          const std::optional<std::vector<std::string>>& projects);
// The value of the exact name; nullopt when there is no such row (or no database).
[[nodiscard]] Result<std::optional<std::string>> vaultGetLocal(std::string_view name);
[[nodiscard]] Status vaultDelete(std::string_view name);

// Access lists: an empty list is global.
[[nodiscard]] std::string vaultScopeJSON(const std::vector<std::string>& ids);
[[nodiscard]] Result<std::vector<std::string>> parseVaultScope(std::string_view text);
struct VaultScope {
  std::vector<std::string> ids{};
  bool exists = false;
  std::optional<Error> parseError{};  // the stored list is unreadable
};
[[nodiscard]] Result<VaultScope> vaultItemScope(const VaultScopeReader& reader, std::string_view name);
[[nodiscard]] Status vaultProjectAccess(const VaultScopeReader& reader, std::string_view projectID,
                                        std::string_view name);
[[nodiscard]] Result<std::vector<std::string>> validateVaultProjects(const VaultScopeReader& reader,
                                                                     const std::vector<std::string>& ids,
                                                                     const std::vector<std::string>& existing);
// The list the agent may store for an item it asks for or saves, by scope "", "global" or "project".
[[nodiscard]] Result<std::vector<std::string>> vaultAgentScope(std::string_view sessionKey, std::string_view name,
                                                               std::string_view scope);
// The list to store when the user answers a secret card.
[[nodiscard]] Result<std::vector<std::string>> vaultCardScope(
    std::string_view sessionKey, std::string_view name, const std::vector<std::string>& suggested,
    const std::optional<std::vector<std::string>>& chosen);
// Every project as {"id","name"}, by lower-cased name then id; empty on any failure.
[[nodiscard]] nlohmann::ordered_json vaultProjectOptions();
// The items the conversation may use: readable lists that are global or hold its project, then
// narrowed to a scoped child's delegation.
[[nodiscard]] std::vector<VaultItem> filterProjectVaultItems(std::string_view sessionKey,
                                                             std::vector<VaultItem> items);

// The "## Vault" section of the system prompt; "" outside standalone mode or with nothing visible.
[[nodiscard]] std::string vaultPromptSection(std::string_view sessionKey);

// What the Vault asks of the subsystems above this one; app installs them. Unset members: no
// project exists and no conversation is narrowed.
struct VaultHooks {
  std::function<bool(std::string_view projectID)> projectExists;
  std::function<std::vector<VaultItem>(std::string_view sessionKey, std::vector<VaultItem> items)>
      narrowForSubagent;
};
void setVaultHooks(VaultHooks hooks);

}  // namespace kelto
