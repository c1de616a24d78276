// Placeholder until the coding-CLI activity rows are built: every record stays as it is.
#include "turns/legacy_cli_activity.hpp"

namespace kelto {

void reconcileLegacyCLIActivity(std::span<HistoryActivityRef>) {}

}  // namespace kelto
