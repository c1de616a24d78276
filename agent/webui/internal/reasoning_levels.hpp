// The reasoning levels as the page reads them.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.hpp"

namespace kelto {

// [{"id", "label" when set, "default" when true}]; null for no levels.
[[nodiscard]] nlohmann::json reasoningLevelsJSON(const std::vector<ReasoningLevelConfig>& levels);

}  // namespace kelto
