// The schedule_task tool through which the model manages its conversation's local schedules.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "models/message.hpp"

namespace kelto {

[[nodiscard]] ToolDefinition scheduleTaskDefinition();
// The conversation comes from ctx; errors carry the operation's own text.
[[nodiscard]] Result<std::string> executeScheduleTask(const Context& ctx, std::string_view rawArgs);

}  // namespace kelto
