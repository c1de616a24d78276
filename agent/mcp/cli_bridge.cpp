// The CLI tool bridge stand-in and the Claude Code MCP configuration file.
#include "mcp/cli_bridge.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "core/config.hpp"
#include "core/program_path.hpp"
#include "core/request_context.hpp"

namespace kelto {
namespace {

nlohmann::json agentToolsEntry(const std::string& exe, const CLIToolBridge& bridge) {
  auto cfg = config();
  nlohmann::json env = {
      {"KELTO_MCP_KB_ONLY", "1"},
      {"KELTO_CLI_KB_ENDPOINT", bridge.endpoint},
      {"KELTO_CLI_KB_TOKEN", bridge.token},
      {"KELTO_DATA_DIR", cfg->dataDir},
      {"KELTO_WORKSPACE_DIR", cfg->workspaceDir},
      // "0": the relay server must never adopt a parent id the CLI inherited from the agent.
      {"KELTO_PARENT_PID", "0"},
      {"OSTRABEL_PARENT_PID", "0"},
      {"QUORVANEL_PARENT_PID", "0"},
  };
  return {{"command", exe}, {"args", nlohmann::json::array({"--mcp"})}, {"env", std::move(env)}};
}

}  // namespace

Result<CLIToolBridge> startCLIToolBridge(const Context& ctx) {
  if (sessionKeyFromCtx(ctx).empty()) return fail("agent tools require a conversation context");
  return CLIToolBridge{.endpoint = "", .token = "", .stop = [] {}};
}

Result<MCPConfigFile> writeMCPConfigForClaudeCode(const Context& ctx, const std::string& dir) {
  CLIToolBridge bridge = TRY(startCLIToolBridge(ctx));
  const std::string exe = startedExecutablePath();
  if (exe.empty()) {
    bridge.stop();
    return fail(Error::wrap("resolve executable", Error("cannot find executable path")));
  }
  const std::string text = dumpJSON(nlohmann::json{{"mcpServers", {{"kelto", agentToolsEntry(exe, bridge)}}}});
  // The file holds the bridge token: created exclusively, owner-only, under a random name.
  std::string path;
  for (int attempt = 0;; ++attempt) {
    path = dir + "/kelto-mcp-config-" + randomHex(8) + ".json";
    Status st = writeFileExclusive(path, text, 0600);
    if (st) break;
    if (isExist(st.error()) && attempt < 10) continue;
    bridge.stop();
    return fail(st.error());
  }
  auto stop = bridge.stop;
  return MCPConfigFile{.path = path, .cleanup = [stop, path] {
                         stop();
                         (void)removeFile(path);  // best effort: a file already gone is fine
                       }};
}

}  // namespace kelto
