// The mcp_servers tool: the model lists, adds, updates, removes and re-applies the agent's MCP
// servers through the same local operations as the settings page.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "models/message.hpp"

namespace kelto {

[[nodiscard]] ToolDefinition mcpServersToolDefinition();
// The result text for the arguments (JSON text), or the error that ends the call.
[[nodiscard]] Result<std::string> executeMCPServersToolCtx(const Context& ctx, std::string_view input);

}  // namespace kelto
