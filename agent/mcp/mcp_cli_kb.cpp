// The CLI tool bridge: a private loopback endpoint per CLI run that runs the agent's tools inside
// the running turn, and the Claude Code configuration that points the CLI at it.
#include "mcp/mcp_cli_kb.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/program_path.hpp"
#include "core/request_context.hpp"
#include "core/store.hpp"
#include "knowledge/knowledge_base_sharing.hpp"
#include "knowledge/knowledge_services.hpp"
#include "mail/mail_services.hpp"
#include "mcp/mcp_permissions.hpp"
#include "projects/project_store.hpp"
#include "session/session_prefs.hpp"
#include "session/session_services.hpp"
#include "subagents/subagent_services.hpp"
#include "turns/cli_approval.hpp"
#include "turns/cli_chat.hpp"
#include "turns/cli_steering.hpp"
#include "turns/execution_history.hpp"
#include "turns/permission_gate.hpp"
#include "turns/supervised_actions.hpp"

namespace kelto {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kScopedUnavailable = "Scoped tool is unavailable in this conversation";

constexpr std::array<std::string_view, 6> kStandaloneOnly = {"vault_save",        "vault_request",
                                                             "vault_deliver",     "session_templates",
                                                             "update_session_template", "propose_session_template"};
constexpr std::array<std::string_view, 11> kSubagentTools = {
    "stop_subagent",      "list_subagents",     "spawn_subagent",        "wait_subagents",
    "check_subagent",     "close_subagent",     "present_subagent",      "subagent_templates",
    "read_subagent_result", "send_subagent_message", "spawn_subagent_template"};
constexpr std::array<std::string_view, 3> kContextTools = {"context_usage", "compact_context", "reset_context"};

template <size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

MCPResponse toolError(const MCPRequest& req, std::string_view text) {
  return MCPResponse{.id = req.id, .result = mcpTextResult(text, true)};
}

void writePlain(http::ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(status);
  (void)w.write(std::string(text) + "\n");  // the client may be gone; nothing else to do
}

MCPResponse bridgeToolCall(const Context& ctx, const MCPRequest& req) {
  std::string name;
  std::string args;
  {
    auto p = parseJSON(req.params);
    if (!p || !(p->is_object() || p->is_null())) return toolError(req, "Invalid tool parameters");
    if (p->is_object()) {
      if (Status st = readField(*p, "name", name, KeyMatch::kFoldCase); !st)
        return toolError(req, "Invalid tool parameters");
      for (const auto& [key, value] : p->items()) {
        if (toLowerASCII(key) == "arguments") args = dumpJSON(value);
      }
    }
  }
  const std::string session = sessionKeyFromCtx(ctx);
  std::vector<ToolDefinition> offered = cliKBDefinitions(ctx);
  if (name.empty() || std::none_of(offered.begin(), offered.end(), [&](const auto& d) { return d.name == name; }))
    return toolError(req, kScopedUnavailable);
  if (args.empty() || args == "null") args = "{}";

  const MCPToolHooks& hooks = mcpToolHooks();
  const bool approved = peekApproval(session);
  if (name.starts_with("mcp_")) {
    const MCPPermission cls = classifySessionMCPToolCall(session, name);
    if (cls == MCPPermission::kDeny) return toolError(req, "denied by MCP policy: " + name);
    if (cls == MCPPermission::kAsk && !approved) {
      OutOfBoxAction action{.tool = name,
                            .verb = "MCP tool: " + name,
                            .target = dumpJSON(safeExecutionInput(args)),
                            .rawArgs = args};
      return toolError(req, holdCLIAction(ctx, action));
    }
  }
  // A chat's approval mode holds for the CLI's calls of the agent's tools as for the bot's own.
  if (SupervisionVerdict supervised =
          maybeSuperviseAction(session, classifySessionToolCall(session, name, args), name);
      supervised.blocked)
    return toolError(req, supervised.text);
  if (effectivePermissionGate(session) && !approved) {
    if (auto action = classifySessionToolCall(session, name, args)) return toolError(req, holdCLIAction(ctx, *action));
  }

  MCPToolRun run = hooks.executeTool ? hooks.executeTool(ctx, name, args)
                                     : MCPToolRun{.error = Error("the tool gate is not available")};
  std::string text = run.text;
  if (run.error) text = hooks.sanitize ? hooks.sanitize(run.error->text()) : run.error->text();
  rememberCLIChatImages(ctx, text);

  ojson result = mcpTextResult(text, run.error.has_value());
  CLISteeringToolContent steer = cliSteeringToolContent(ctx);
  for (const auto& item : steer.items) result["content"].push_back(ojson(item));
  return MCPResponse{.id = req.id, .result = std::move(result), .steeringID = std::move(steer.id)};
}

// Everything one bridge owns; shared by its stop function and its watcher.
struct BridgeState {
  CancelFunc cancel;
  std::unique_ptr<http::Server> server;
  std::thread serveThread;
  std::once_flag once;

  void stop() {
    std::call_once(once, [this] {
      cancel();
      server->shutdown(std::chrono::seconds(5));
      if (serveThread.joinable()) serveThread.join();
    });
  }
};

std::string tempFolder() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

}  // namespace

bool cliBridgeExposesTool(std::string_view name) {
  const bool standalone = config()->standalone;
  if (among(kStandaloneOnly, name)) return standalone;
  if (standalone && among(kSubagentTools, name)) return true;
  if (among(kContextTools, name)) return true;
  if (name.starts_with("mcp_")) {
    if (name == "mcp_servers") return false;
    return classifyMCPToolCall(name) != MCPPermission::kDeny;
  }
  if (name.starts_with("email_") || name.starts_with("google_calendar_")) return true;
  if (standalone && (name.starts_with("mail_") || name.starts_with("calendar_") || name == "mailboxes_list"))
    return false;
  return mcpExposedTool(name);
}

std::vector<ToolDefinition> cliKBDefinitions(const Context& ctx) {
  const std::string session = sessionKeyFromCtx(ctx);
  if (session.empty()) return {};
  std::vector<ToolDefinition> candidates = kbToolDefinitions(session);
  for (ToolDefinition& d : sessionMessageToolDefinitions(session)) candidates.push_back(std::move(d));
  const MCPToolHooks& hooks = mcpToolHooks();
  if (hooks.toolDefinitions) {
    std::vector<ToolDefinition> catalogue = hooks.toolDefinitions(session);
    if (hooks.filterForSession) catalogue = hooks.filterForSession(session, catalogue);
    for (ToolDefinition& d : catalogue) {
      if (cliBridgeExposesTool(d.name)) candidates.push_back(std::move(d));
    }
  }
  const ToolPolicy policy = sessionToolPolicy(session);
  std::vector<ToolDefinition> out;
  for (ToolDefinition& d : candidates) {
    if (isToolAllowed(ctx, d.name) && subagentToolAllowed(ctx, session, d.name) && emailPolicyAllows(policy, d.name))
      out.push_back(std::move(d));
  }
  return out;
}

MCPResponse dispatchCLIKBMCP(const Context& ctx, const MCPRequest& req) {
  try {
    if (ctx.done()) return toolError(req, "The CLI turn has ended");
    if (req.method == "tools/list") {
      ojson tools = ojson::array();
      for (const ToolDefinition& d : cliKBDefinitions(ctx)) tools.push_back(mcpToolEntry(d));
      return MCPResponse{.id = req.id, .result = ojson{{"tools", std::move(tools)}}};
    }
    if (req.method == "tools/call") return bridgeToolCall(ctx, req);
    return MCPResponse{.id = req.id, .error = MCPError{.code = -32601, .message = "Method not available"}};
  } catch (const std::exception& e) {
    KLOG("[mcp] bridge dispatch failed: {}", e.what());
    return toolError(req, "Tool failed internally. Check saved progress before repeating a write.");
  }
}

http::Handler cliKBHandler(std::string token, Context bridgeCtx) {
  const std::string expected = "Bearer " + token;
  return [expected, bridgeCtx](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Cache-Control", "no-store");
    if (!constantTimeEqual(r.headers.get("Authorization"), expected)) return writePlain(w, 401, "Unauthorized");
    if (r.method != "POST" || r.path != "/kb") return writePlain(w, 404, "404 page not found");
    auto body = r.readBody(kCLIBridgeBodyLimit);
    if (!body) return writePlain(w, 400, "Invalid request");
    auto req = decodeMCPRequest(*body);
    if (!req) return writePlain(w, 400, "Invalid request");

    // The turn's values (conversation, approvals, steering) with the request's own end.
    auto [ctx, cancel] = withCancel(bridgeCtx);
    std::stop_callback onRequestEnd(r.ctx().stopToken(), [cancel] { cancel(); });
    MCPResponse resp = dispatchCLIKBMCP(ctx, *req);
    w.header().set("Content-Type", "application/json");
    Status written = w.write(encodeMCPResponse(resp) + "\n");
    if (written) written = w.flush();
    if (resp.steeringID.empty()) return;
    CLISteering* steering = cliSteeringFromContext(ctx);
    if (steering == nullptr) return;
    // Only an answer that certainly left confirms the message; otherwise the CLI may or may not
    // have it, so it is held rather than sent twice.
    if (!written) return steering->settle(resp.steeringID, false);
    if (Status st = steering->acknowledge(resp.steeringID); !st) steering->settle(resp.steeringID, false);
  };
}

Result<CLIToolBridge> startCLIKBBridge(const Context& ctx) {
  if (auto err = ctx.err()) return fail(*err);
  const std::string session = sessionKeyFromCtx(ctx);
  // The turn's knowledge scope, pinned once: a tool of this run fails rather than switch to
  // another knowledge base when the project's assignments change meanwhile.
  auto [bridgeCtx, cancel] = withCancel(bindKBContext(bindStorageContext(ctx, session), session));
  const std::string token = randomHex(32);
  auto listener = http::listenTCP("127.0.0.1", 0);
  if (!listener) {
    cancel();
    return fail(Error::wrap("listen", listener.error()));
  }
  const std::string endpoint = "http://" + (*listener)->addr() + "/kb";

  http::ServerOptions options;
  options.readHeaderTimeout = std::chrono::seconds(5);
  options.bodyReadTimeout = std::chrono::seconds(15);
  options.idleTimeout = std::chrono::seconds(30);
  options.writeTimeout = std::chrono::milliseconds(0);  // a tool may run long
  auto state = std::make_shared<BridgeState>();
  state->cancel = cancel;
  state->server = http::Server::create(cliKBHandler(token, bridgeCtx), options);
  state->serveThread = std::thread([server = state->server.get(), l = std::move(*listener)]() mutable {
    (void)server->serve(std::move(l));  // ends with "server closed" once stopped
  });
  // Stops the bridge when the turn ends even if the caller never does.
  std::thread([state, bridgeCtx] {
    bridgeCtx.waitDone();
    state->stop();
  }).detach();
  return CLIToolBridge{.endpoint = endpoint, .token = token, .stop = [state] {
                         state->cancel();
                         state->stop();
                       }};
}

Result<CLIToolBridge> startCLIToolBridge(const Context& ctx) {
  if (sessionKeyFromCtx(ctx).empty()) return fail("agent tools require a conversation context");
  return startCLIKBBridge(ctx);
}

nlohmann::ordered_json agentToolsServerEntry(const std::string& exe, const CLIToolBridge& bridge) {
  auto cfg = config();
  ojson env = {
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
  return {{"command", exe}, {"args", ojson::array({"--mcp"})}, {"env", std::move(env)}};
}

Result<std::string> writeOwnerOnlyConfig(const std::string& dir0, std::string_view prefix, std::string_view text) {
  const std::string dir = dir0.empty() ? tempFolder() : dir0;
  // The file holds the bridge token: created exclusively, owner-only, under a random name.
  for (int attempt = 0;; ++attempt) {
    std::string path = dir + "/" + std::string(prefix) + randomHex(8) + ".json";
    Status st = writeFileExclusive(path, text, 0600);
    if (st) return path;
    if (isExist(st.error()) && attempt < 10) continue;
    return fail(st.error());
  }
}

Result<MCPConfigFile> writeMCPConfigForClaudeCode(const Context& ctx, const std::string& dir) {
  CLIToolBridge bridge = TRY(startCLIToolBridge(ctx));
  const std::string exe = startedExecutablePath();
  if (exe.empty()) {
    bridge.stop();
    return fail(Error::wrap("resolve executable", Error("cannot find executable path")));
  }
  const std::string text = dumpJSON(ojson{{"mcpServers", {{"kelto", agentToolsServerEntry(exe, bridge)}}}});
  auto path = writeOwnerOnlyConfig(dir, "kelto-mcp-config-", text);
  if (!path) {
    bridge.stop();
    return fail(path.error());
  }
  auto stop = bridge.stop;
  return MCPConfigFile{.path = *path, .cleanup = [stop, p = *path] {
                         stop();
                         (void)removeFile(p);  // best effort: a file already gone is fine
                       }};
}

}  // namespace kelto
