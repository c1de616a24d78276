// Agent route table: which handler serves each path, and behind which access check.
#include "core/agent_mux.hpp"

#include "channels/channel_services.hpp"
#include "core/base_routes.hpp"
#include "core/config.hpp"
#include "manager/manager_services.hpp"
#include "mcp/mcp_services.hpp"
#include "ops/ops_services.hpp"
#include "tools/agent_tools_services.hpp"
#include "turns/chat_routes.hpp"
#include "turns/message_queue.hpp"
#include "webui/agent_routes.hpp"
#include "webui/webui_server.hpp"

namespace kelto {

// Builds the table once; the access checks run later, on each request. A route added with
// mux->handle directly is reached without the bearer token, so a new route belongs in guarded
// unless it is meant to be open.
std::shared_ptr<http::ServeMux> buildAgentMux() {
  auto mux = std::make_shared<http::ServeMux>();
  // The wrapper reads the configuration and the hooks when a request arrives, so a changed manager
  // token takes effect without building the table again.
  auto guarded = [&](const char* path, http::Handler h) { mux->handle(path, requireAuth(std::move(h))); };

  mux->handle("/health", handleHealth);
  mux->handle("/debug/parlowick", debugParlowickHandler());
  mux->handle("/parlowick/command", handlePwSlashCommandCallback);
  // Goes through the same wrapper, which asks for the token here but skips the two-factor gate.
  // Otherwise the second factor would be demanded on the very path that handles it.
  guarded("/2fa", apiHandleMFA);
  guarded("/chat", handleChat);
  guarded("/stop", handleStop);
  guarded("/inject", handleInject);
  guarded("/session-prefs", handleSessionPrefs);
  guarded("/network-access", handleNetworkAccess);
  guarded("/mesh/servers", handleMeshServers);
  guarded("/mesh/pair", handleMeshPair);
  guarded("/remote-access", handleRemoteAccess);
  guarded("/parlowick-action", handleParlowickActionHTTP);
  guarded("/terminal", handleTerminal);
  guarded("/claude", handleClaude);
  guarded("/claude-sessions", handleClaudeSessions);
  guarded("/claude-sessions/", handleDeleteClaudeSession);
  guarded("/sync", handleSync);
  guarded("/update", handleUpdate);
  guarded("/restart", handleRestart);
  mux->handle("/version", handleVersion);
  // This subsystem adds its own paths, so it receives the wrapper as a function and applies it
  // itself.
  lockRegisterHTTP(*mux, [](http::Handler h) { return requireAuth(std::move(h)); });
  guarded("/clear", handleClear);
  guarded("/compact", handleCompact);
  guarded("/restore-history", handleRestoreHistory);
  guarded("/mcp/health", handleMCPHealth);
  guarded("/hermes/install", handleHermesInstall);
  guarded("/hermes/restart", handleHermesRestart);
  guarded("/hermes/update", handleHermesUpdate);
  guarded("/hermes/status", handleHermesStatus);
  guarded("/hermes/history", handleHermesHistory);
  guarded("/hermes/log", handleHermesLog);
  guarded("/hermes/dashboard/", handleHermesDashboard);
  guarded("/webui-status", handleHermesWebUIStatus);
  guarded("/webui/", handleHermesWebUIProxy);
  guarded("/hermes/cleanup", handleHermesCleanup);
  mux->handle("/browser-help", handleBrowserHelp);
  guarded("/browser-resume", handleBrowserResume);
  guarded("/browser-mode", handleBrowserMode);

  // The settings are looked at only now. Switching the web UI on or setting its password later
  // does not add its routes to a table that is already built.
  auto cfg = config();
  if (cfg->standalone && cfg->webuiEnabled && !cfg->webuiUser.empty() && !cfg->webuiPassword.empty()) {
    registerWebUI(*mux);
  }
  return mux;
}

}  // namespace kelto
