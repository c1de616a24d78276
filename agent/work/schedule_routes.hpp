// The web UI's schedules route: listings, upcoming messages and run history of a conversation's
// or a project's schedules, messages scheduled by the user, and the controls.
#pragma once

#include <string>
#include <string_view>

#include "base/http_server.hpp"

namespace kelto {

inline constexpr std::size_t kScheduleRouteBodyLimit = 131072;
inline constexpr std::int64_t kScheduleMaxMinutes = 525600;

// The name of a message schedule: its prompt on one line, at most 48 characters and "…".
[[nodiscard]] std::string scheduleNameFromPrompt(std::string_view prompt);

// "/ui/api/schedules".
void uiHandleSchedules(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
