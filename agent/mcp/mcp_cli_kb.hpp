// The CLI tool bridge's parts: its HTTP handler, its dispatcher and the tools it offers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "mcp/cli_bridge.hpp"
#include "mcp/mcp.hpp"
#include "models/message.hpp"

namespace kelto {

// What startCLIToolBridge runs once it has checked for a conversation.
[[nodiscard]] Result<CLIToolBridge> startCLIKBBridge(const Context& ctx);

// One bridge's handler: bearer check, POST /kb only, one JSON value of at most 8 MiB, then dispatch
// in a context derived from bridgeCtx that also ends with the request.
[[nodiscard]] http::Handler cliKBHandler(std::string token, Context bridgeCtx);

// tools/list and tools/call inside the conversation of ctx; every tool-level problem is an isError
// result, only other methods are JSON-RPC errors.
[[nodiscard]] MCPResponse dispatchCLIKBMCP(const Context& ctx, const MCPRequest& req);

// The tools offered to the conversation of ctx: its kb_ and session-message tools, then the
// catalogue tools the bridge exposes, each still allowed by the permissions, the subagent rules and
// the project's policy. None without a conversation.
[[nodiscard]] std::vector<ToolDefinition> cliKBDefinitions(const Context& ctx);

// Whether a catalogue tool may be offered through the bridge at all.
[[nodiscard]] bool cliBridgeExposesTool(std::string_view name);

// Writes text to a new owner-only file "<dir>/<prefix><random>.json", never replacing one.
[[nodiscard]] Result<std::string> writeOwnerOnlyConfig(const std::string& dir, std::string_view prefix,
                                                       std::string_view text);

}  // namespace kelto
