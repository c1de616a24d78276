// The model catalog's answers that the model clients ask for. The catalog of the compatible
// server is not read yet: every answer it would give is "unknown" for now.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"

namespace kelto {

// The reasoning levels of a model and the default level among them; both empty when unknown.
struct CatalogLevels {
  std::vector<ReasoningLevelConfig> levels{};
  std::string defaultLevel{};
};

// The configured reasoning_levels when `model` is the configured model (ignoring case) and they
// are set; otherwise what the server's catalog lists, which is unknown until it is read.
[[nodiscard]] CatalogLevels catalogLevelsFor(std::string_view model);

}  // namespace kelto
