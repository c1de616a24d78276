// The model tools: list_models shows the coding CLIs' and the provider's models with the
// conversation's favourites and locks; switch_model moves the running turn to another model.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "models/model_catalog.hpp"

namespace kelto {

// The provider's model ids, and for an OpenAI-compatible server its record of each.
struct ModelCatalog {
  std::vector<std::string> ids{};
  CatalogEntries records{};
};
[[nodiscard]] Result<ModelCatalog> configuredModelCatalog(const Context& ctx);

[[nodiscard]] Result<std::string> executeListModels(const Context& ctx, std::string_view input);
[[nodiscard]] Result<std::string> executeSwitchModel(const Context& ctx, std::string_view input);

struct ToolModelFavorite {
  int slot = 0;
  std::string model{};
};

// What the model tools ask of the web UI's model settings, which sit above the tools; app
// installs them. Unset members: no CLI models, no favourites, no switching.
struct ModelToolHooks {
  std::function<std::vector<std::string>()> cliEngineModelChoices{};
  std::function<std::string()> newSessionModelScope{};
  std::function<Result<std::vector<ToolModelFavorite>>(std::string_view scope)> readModelFavorites{};
  std::function<Result<std::string>(const nlohmann::json& value)> modelReference{};
  std::function<Result<std::string>(std::string_view reference)> resolveModelReference{};
  std::function<bool(std::string_view session)> sessionAllowsModelSwitch{};
};
void setModelToolHooks(ModelToolHooks hooks);

}  // namespace kelto
