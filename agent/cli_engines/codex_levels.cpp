// No levels until the CLI engines report theirs.
#include "cli_engines/codex_levels.hpp"

namespace kelto {

CatalogLevels codexReasoningLevels(std::string_view) { return {}; }

}  // namespace kelto
