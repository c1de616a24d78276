// The tools a conversation may be offered: its project's policy, its mail and calendar grants,
// its engine and the subagent and MCP rules, applied to a tool list.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "models/message.hpp"

namespace kelto {

// A new list of the tools that pass, in their order. The policy and the grants are read once per
// call; a grant that does not read counts as none.
[[nodiscard]] std::vector<ToolDefinition> filterToolsForSession(std::string_view sessionKey,
                                                                std::span<const ToolDefinition> tools);
// The same over a list the caller gives up: the tools that pass are moved, not copied.
[[nodiscard]] std::vector<ToolDefinition> filterToolsForSession(std::string_view sessionKey,
                                                                std::vector<ToolDefinition>&& tools);

}  // namespace kelto
