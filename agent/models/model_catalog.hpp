// The model list of the configured OpenAI-compatible server: reading it, one process-wide cached
// copy per connection, the refresh that writes the configured model's window and thinking levels
// into the configuration, the reasoning efforts of the many shapes servers use, and where a
// model's context window comes from.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "core/config.hpp"

namespace kelto {

// The reasoning levels of a model and the default level among them; both empty when unknown.
// The default may name no level.
struct CatalogLevels {
  std::vector<ReasoningLevelConfig> levels{};
  std::string defaultLevel{};
};

// One object of the server's list, as decoded; keyed by its id.
using CatalogEntries = std::map<std::string, nlohmann::json, std::less<>>;

struct CatalogConnection {
  std::string url{};
  std::string key{};
  bool insecure = false;
  bool operator==(const CatalogConnection&) const = default;
};

struct CompatCatalog {
  std::vector<std::string> ids{};  // in the server's order
  CatalogEntries entries{};
};

inline constexpr size_t kCatalogMaxBytes = 4u << 20;

// GET <base>/models, where base is the URL without trailing "/" and "/chat/completions".
[[nodiscard]] Result<CompatCatalog> compatCatalog(std::string_view baseURL, std::string_view key,
                                                  bool insecure);

// The cached entries of the configured connection; null when the provider has no catalog, and
// while nothing is cached and the caller does not wait. A stale cache starts one background
// refresh when the caller does not wait; a caller that waits blocks on the fetch (at most 20 s).
[[nodiscard]] std::shared_ptr<const CatalogEntries> catalogSnapshot(bool wait);
// The entry of one model, waiting when the cache is stale; none for the empty id.
[[nodiscard]] std::optional<nlohmann::json> catalogEntry(std::string_view model);
// Stores a catalog a caller fetched, when the connection is the configured one; true if stored.
bool rememberCatalog(const CatalogConnection& connection, CatalogEntries entries);
void resetCatalogCache();

// refreshCatalogForModel is declared in models/model_services.hpp, for the entry.

// The configured levels for the configured model (ignoring case), else the catalog's; the
// Codex levels for Codex models and none for the other coding CLIs.
[[nodiscard]] CatalogLevels catalogLevelsFor(std::string_view model);
// [{"id", "label" when set, "default" when true}]; null for no levels.
[[nodiscard]] nlohmann::json reasoningLevelsJSON(const std::vector<ReasoningLevelConfig>& levels);
// The levels and default one entry declares, whichever shape it uses.
[[nodiscard]] CatalogLevels catalogReasoningLevels(const nlohmann::json& entry);

struct ReasoningHint {
  bool supported = false;  // the model takes a reasoning-effort setting
  bool known = false;      // false: nobody can tell
};
[[nodiscard]] ReasoningHint reasoningHint(std::string_view provider, std::string_view model,
                                          const nlohmann::json* entry);

// Tokens: catalog_context_length for the configured model, else the catalog entry's length.
[[nodiscard]] std::optional<int> catalogCtxLenFor(std::string_view model);
// The length an entry declares: the first of its length members that is a number above 0, cut
// to a whole number; none when that is out of range of an int.
[[nodiscard]] std::optional<int> catalogEntryContextLength(const nlohmann::json& entry);
// "engine", "override", "catalog", "known" or "default".
[[nodiscard]] std::string contextWindowSource(std::string_view model);

// What the catalog asks of the coding-CLI engines, which sit above the model clients: filled in
// at start-up. Until then no model is a CLI model, Codex has no levels and Kimi no sizes.
struct CatalogEngineHooks {
  std::function<std::string(std::string_view model)> engineForModel{};  // "" for an API model
  std::function<CatalogLevels(std::string_view model)> codexLevels{};
  std::function<int(std::string_view model)> kimiContextSize{};  // 0 when unknown
};
void setCatalogEngineHooks(CatalogEngineHooks hooks);
// The coding-CLI engine a model name selects, through the hook; "" for an API model.
[[nodiscard]] std::string catalogEngineForModel(std::string_view model);
// The Kimi CLI catalog's size for the model; 0 when unknown or no hook is installed.
[[nodiscard]] int kimiCatalogContextSize(std::string_view model);

}  // namespace kelto
