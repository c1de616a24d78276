// The context window the turn loop budgets with, per model name.
#pragma once

#include <string_view>

namespace kelto {

// Tokens; 0 when no window is known. Answers 0 for every model until the window sources (the
// configured window, the CLI catalogs, the model catalog and the known table) are read.
[[nodiscard]] int modelContextWindow(std::string_view model);

}  // namespace kelto
