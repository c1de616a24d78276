// The tool catalogue generation: raised whenever the set of tools offered to the model may have
// changed, so a running turn rebuilds its tool list before its next model call.
#pragma once

#include <cstdint>

namespace kelto {

[[nodiscard]] std::int64_t toolCatalogGeneration();
void bumpToolCatalogGeneration();

}  // namespace kelto
