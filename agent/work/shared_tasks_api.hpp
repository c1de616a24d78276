// The two faces of the shared task board: the shared_tasks tool, acting as the agent on its own
// conversation, and the /ui/api/shared-tasks route, acting as the user.
#pragma once

#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "models/message.hpp"

namespace kelto {

[[nodiscard]] ToolDefinition sharedTasksTool();
// The tool's result as JSON text; the board's refusals come back unchanged as errors.
[[nodiscard]] Result<std::string> executeSharedTasks(const Context& ctx, std::string_view sessionKey,
                                                     std::string_view input);
void uiHandleSharedTasks(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
