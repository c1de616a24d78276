// The per-turn tool bridge for coding CLIs and the MCP configuration files that point a CLI at it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

// A running bridge: the two variables the relay server needs, and its stop (once-guarded, safe to
// call from any thread, also after the bridge stopped on its own when the turn ended).
struct CLIToolBridge {
  std::string endpoint;  // KELTO_CLI_KB_ENDPOINT: http://127.0.0.1:<port>/kb
  std::string token;     // KELTO_CLI_KB_TOKEN: 64 lower-case hex digits
  std::function<void()> stop;
};

// Starts a loopback bridge that runs the agent's tools inside the conversation of ctx, until stop
// or the end of ctx. Fails with "agent tools require a conversation context" without a
// conversation, and with ctx's error once it ended; nothing runs after a failure.
[[nodiscard]] Result<CLIToolBridge> startCLIToolBridge(const Context& ctx);

// The agent-tools server entry every CLI configuration carries: this executable with --mcp in
// relay mode, pointed at the bridge.
[[nodiscard]] nlohmann::ordered_json agentToolsServerEntry(const std::string& exe, const CLIToolBridge& bridge);

// A written configuration file and the clean-up that stops the bridge and removes the file; the
// clean-up is always callable.
struct MCPConfigFile {
  std::string path;
  std::function<void()> cleanup;
};

// {"mcpServers":{"kelto":<agent-tools entry>}} in a new 0600 kelto-mcp-config-*.json in dir ("":
// the system's temporary folder); on any failure no bridge runs and no file is left.
[[nodiscard]] Result<MCPConfigFile> writeMCPConfigForClaudeCode(const Context& ctx, const std::string& dir = "");

// The Gemini CLI system-defaults document with the agent-tools entry added under
// "kelto-kb-<first 12 token characters>", in a new 0600 kelto-gemini-kb-*.json; the original
// document is only read. Same failure rule as above.
[[nodiscard]] Result<MCPConfigFile> writeGeminiKBConfig(const Context& ctx, const std::string& dir = "");
// GEMINI_CLI_SYSTEM_DEFAULTS_PATH when set, else system-defaults.json beside the file named by
// GEMINI_CLI_SYSTEM_SETTINGS_PATH, else /etc/gemini-cli/system-defaults.json.
[[nodiscard]] std::string geminiSystemDefaultsPath();

}  // namespace kelto
