// Older coding-CLI answers stored their activity on a row of their own; the history view folds
// such rows into the activity record before them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "turns/turn_event.hpp"

namespace kelto {

// One display record of the history view, oldest first; the activity is changed in place.
struct HistoryActivityRef {
  std::int64_t id = 0;
  std::string_view role{};
  std::string_view text{};
  std::optional<TurnActivity>* activity = nullptr;
};

void reconcileLegacyCLIActivity(std::span<HistoryActivityRef> records);

}  // namespace kelto
