// MCP tools in conversations: their catalogue entries, whether a conversation may use them, the
// call itself, and the permission class of a call from the configured patterns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "models/message.hpp"

namespace kelto {

// The schema kept for the model: type, properties, required, additionalProperties and the
// definitions; {"type":"object"} when it does not convert.
[[nodiscard]] nlohmann::json mcpInputSchemaToMap(const nlohmann::json& schema);

enum class MCPPermission { kAllow, kAsk, kDeny };
[[nodiscard]] MCPPermission classifyMCPToolCall(std::string_view tool);
[[nodiscard]] MCPPermission classifySessionMCPToolCall(std::string_view sessionKey, std::string_view tool);

// Shell-style match of a whole name: * and ? never match "/", [...] classes, \ escapes. A
// malformed pattern matches nothing.
[[nodiscard]] bool mcpPatternMatch(std::string_view pattern, std::string_view name);

}  // namespace kelto
