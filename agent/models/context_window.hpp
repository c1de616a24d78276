// The context window the turn loop budgets with, per model name.
#pragma once

#include <string_view>

namespace kelto {

// Tokens: the configured window for the default model, the Kimi CLI's sizes, the catalog length,
// else a table of known model families (128,000 for anything unknown).
[[nodiscard]] int modelContextWindow(std::string_view model);

}  // namespace kelto
