// The arguments of a tool call as its executor reads them: one JSON object whose members are
// matched by exact name first, then regardless of case.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace kelto {

// The decoded object; anything else (bad JSON, an array, a number) is the decoding error.
[[nodiscard]] Result<nlohmann::json> toolArgs(std::string_view input);

}  // namespace kelto
