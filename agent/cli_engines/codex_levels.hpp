// The reasoning levels a coding CLI offers.
#pragma once

#include <string_view>

#include "models/model_catalog.hpp"

namespace kelto {

[[nodiscard]] CatalogLevels codexReasoningLevels(std::string_view engine);

}  // namespace kelto
