// Subagent services used by the web UI.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "core/base_routes.hpp"
#include "models/message.hpp"

namespace kelto {

struct Config;

// Keys of child conversations begin with this.
inline constexpr std::string_view kSubagentKeyPrefix = "subagent:";

// Whether the conversation may use the tool: a child may not manage subagents or sessions, and the
// template tools need a standalone conversation allowed to spawn subagents. Reads the permission
// table through ctx.
[[nodiscard]] bool subagentToolAllowed(const Context& ctx, std::string_view sessionKey,
                                       std::string_view tool);

// How many subagents a conversation runs at once: 5 while max_concurrent_subagents is 0 or less,
// else that setting capped at 16; of the live configuration or the one given.
[[nodiscard]] int subagentParallelLimit();
[[nodiscard]] int subagentParallelLimit(const Config& cfg);
// Stores the setting in cfg, a caller's configuration edit, as given (callers check 1..16);
// false when it was already stored.
bool setSubagentParallelLimit(Config& cfg, int limit);
[[nodiscard]] bool subagentTimeLimitsEnabled();
// Stores the switch in cfg, a caller's configuration edit; whether it changed.
bool setSubagentTimeLimitsEnabled(Config& cfg, bool on);

// Limits a child's Vault tools to the items delegated to it; the refusal is the caller's error.
[[nodiscard]] Status checkSubagentVaultAccess(std::string_view sessionKey, std::string_view tool,
                                              std::string_view input);

// The subagent panel's routes, each wrapped by `wrap` (the web UI sign-in wrapper).
void registerSubagentWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap);

// The subagent, session-message and session-template tools; none until subagents exist.
std::vector<ToolDefinition> localSubagentDefinitions(const std::string& session);
std::vector<ToolDefinition> sessionMessageToolDefinitions(const std::string& session);
std::vector<ToolDefinition> sessionTemplateToolDefinitions(const std::string& session);

}  // namespace kelto
