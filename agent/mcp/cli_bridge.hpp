// The per-turn tool bridge for coding CLIs and the MCP configuration files that point a CLI at it.
#pragma once

#include <functional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

// A running bridge: the two variables the relay server needs, and its stop.
struct CLIToolBridge {
  std::string endpoint;  // KELTO_CLI_KB_ENDPOINT
  std::string token;     // KELTO_CLI_KB_TOKEN
  std::function<void()> stop;
};

// Starts the bridge for the conversation in ctx; fails with "agent tools require a conversation
// context" without one. Until the bridge server lands both variables are empty and stop does nothing,
// so a CLI reaches none of the agent's tools.
[[nodiscard]] Result<CLIToolBridge> startCLIToolBridge(const Context& ctx);

// A written configuration file and the clean-up that stops the bridge and removes the file; the
// clean-up is always callable.
struct MCPConfigFile {
  std::string path;
  std::function<void()> cleanup;
};

// {"mcpServers":{"kelto":<agent-tools entry>}} in a new 0600 kelto-mcp-config-*.json in dir; on any
// failure no bridge runs and no file is left.
[[nodiscard]] Result<MCPConfigFile> writeMCPConfigForClaudeCode(const Context& ctx, const std::string& dir = "/tmp");

}  // namespace kelto
