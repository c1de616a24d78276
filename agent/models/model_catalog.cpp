// Catalog answers from the configuration; the server's catalog itself is not read yet.
#include "models/model_catalog.hpp"

#include "base/text.hpp"

namespace kelto {

CatalogLevels catalogLevelsFor(std::string_view model) {
  auto cfg = config();
  if (!model.empty() && equalFoldASCII(model, cfg->anthropicModel) && !cfg->reasoningLevels.empty()) {
    return {cfg->reasoningLevels, cfg->reasoningDefault};
  }
  return {};
}

}  // namespace kelto
