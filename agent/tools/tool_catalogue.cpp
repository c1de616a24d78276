#include "tools/tool_catalogue.hpp"

#include <cstdlib>
#include <unordered_set>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/demo.hpp"
#include "core/store.hpp"
#include "knowledge/knowledge_services.hpp"
#include "mail/mail_services.hpp"
#include "mcp/mcp_services.hpp"
#include "session/session_services.hpp"
#include "subagents/subagent_services.hpp"
#include "tools/core_tool_definitions.hpp"
#include "tools/tool_services.hpp"
#include "work/work_services.hpp"

namespace kelto {
namespace {

using Tools = std::vector<ToolDefinition>;

void append(Tools& out, Tools more) {
  for (auto& t : more) out.push_back(std::move(t));
}
void append(Tools& out, std::optional<ToolDefinition> one) {
  if (one) out.push_back(std::move(*one));
}

std::string joinedPeers(const std::vector<PeerConfig>& peers, bool PeerConfig::*allowed) {
  std::string out;
  for (const auto& p : peers) {
    if (!(p.*allowed)) continue;
    if (!out.empty()) out += ", ";
    out += p.name;
  }
  return out;
}

constexpr std::string_view kSearchMemoryOn =
    "Unified search over past conversations AND memory_write notes (MEMORY.md and memory/*.md). Use first for "
    "recall. PostgreSQL contextual mode combines semantic passages with text search, preserving originals through "
    "compaction; notes use keyword matching. Sources include session keys or memory paths/lines. Default scope is "
    "this project; unassigned chats search unassigned conversation history and only their own private notes. "
    "Explicit scope=all widens to all known scopes. Prefer a narrow query; use mode=text for exact strings.";
constexpr std::string_view kSearchMemoryOff =
    "Unified search over past conversations AND memory_write notes (MEMORY.md and memory/*.md). Use first for "
    "recall. Plimbo automatically reranks combined results with kelto-rerank. Sources include session keys or "
    "memory paths/lines. Default scope is this project; unassigned chats search unassigned conversation history "
    "and only their own private notes. Explicit scope=all widens to all known scopes. mode=text requires exact "
    "text; the default combines semantic conversation retrieval and memory paragraphs.";

}  // namespace

bool browserBridgeConnected() { return false; }
std::string browserServiceKind() { return {}; }
Tools contextToolDefinitions() { return {}; }

bool isBrowserServiceConfigured() {
  if (browserBridgeConnected()) return true;
  if (!config()->browserServiceURL.empty()) return true;
  const char* env = std::getenv("BROWSER_SERVICE_URL");
  return env != nullptr && *env != '\0';
}

Tools getToolDefinitionsForSession(const std::string& session) {
  const auto cfg = config();
  const bool managed = !cfg->standalone;
  const bool manager = managed && !cfg->managerHost.empty();
  const bool gateway = manager && !cfg->gatewayToken.empty();
  Tools list;
  for (std::string_view name : {"list_models", "show_image", "switch_model", "execution_history", "shell",
                                "file_read", "file_write", "file_list", "web_search", "web_fetch", "memory_save",
                                "memory_read"}) {
    append(list, coreToolDefinition(name));
  }
  append(list, memoryToolDefinitions());
  if (manager) append(list, coreToolDefinition("code_search"));
  if (hubConfigured()) append(list, hubToolDefinitions());
  if (!cfg->openaiKey.empty()) append(list, coreToolDefinition("image_generate"));
  append(list, coreToolDefinition("edit_file"));

  const bool browser = isBrowserServiceConfigured();
  KLOG("[tools] browser check: url={} configured={}", quote(cfg->browserServiceURL), browser);
  if (browser && browserServiceKind() == "kelto-mac") {
    KLOG("[tools] ADDING browser tool (Kelto for Mac webview)");
    append(list, webviewBrowserTool());
  } else if (browser) {
    KLOG("[tools] ADDING browser tool");
    append(list, coreToolDefinition("browser"));
  }

  if (const std::string names = joinedPeers(cfg->allowedPeers, &PeerConfig::canMessage); !names.empty()) {
    if (auto def = coreToolDefinition("send_message")) {
      def->description = "Send a message to another agent. Allowed peers: " + names +
                         ". The peer's reply is returned synchronously.";
      list.push_back(std::move(*def));
    }
  }
  if (const std::string names = joinedPeers(cfg->allowedPeers, &PeerConfig::canAssignTask); !names.empty()) {
    if (auto def = coreToolDefinition("assign_task")) {
      def->description =
          "Assign a task to another agent (it will own the task and report back when done). Allowed peers: " +
          names + ".";
      list.push_back(std::move(*def));
    }
  }

  if (manager) {
    for (std::string_view name : {"knowledge_search", "conversation_search", "knowledge_get", "knowledge_save"})
      append(list, coreToolDefinition(name));
  }
  if (gateway) append(list, coreToolDefinition("bucket_upload"));
  if (!managed) append(list, localSubagentDefinitions(session));
  if (gateway) {
    for (std::string_view name : {"spawn_subagent", "check_subagent", "list_subagents"})
      append(list, coreToolDefinition(name));
    append(list, projectTasksToolDef());
    append(list, projectReposToolDef());
    append(list, coreToolDefinition("manage_integrations"));
    append(list, coreToolDefinition("vault_get"));
    append(list, coreToolDefinition("vault_save"));
  }
  if (mailboxesAvailable()) appendMailboxTools(list);
  append(list, scheduledTaskToolDef());
  if (managed) append(list, coreToolDefinition("ssh_deployments"));

  append(list, agenticToolDefinitions());
  append(list, taskToolDefinitions());
  append(list, sharedTasksToolDefinition());
  append(list, sessionMessageToolDefinitions(session));
  append(list, workToolDefinitions());
  if (cfg->agentType != "hermes") append(list, contextToolDefinitions());
  append(list, coreToolDefinition("notify_admin"));
  append(list, finishCycleToolDef());

  if (!managed) {
    append(list, storageToolDefinitions());
    append(list, sessionTemplateToolDefinitions(session));
    append(list, kbToolDefinitions(session));
    append(list, emailToolDefinitions());
    append(list, googleCalendarToolDefinitions());
    append(list, coreToolDefinition("session_files"));
    append(list, secretRequestToolDefinition());
    append(list, userInputToolDefinition());
    append(list, coreToolDefinition("vault_deliver"));
    append(list, localVaultToolDefinitions());
    append(list, coreToolDefinition("local_conversation_search"));
    append(list, mcpServersToolDef());
  }
  appendMCPToolDefinitionsForSession(list, session);

  // First of a name wins; the filters depend on the name alone, so a dropped name stays dropped.
  const Context ctx = Context::background();
  const bool demo = demoModeOn();
  std::unordered_set<std::string> taken;
  Tools out;
  for (auto& def : list) {
    if (taken.contains(def.name)) continue;
    if (!managed && def.name == "conversation_search") {
      def.description = std::string(cfg->postgresContextMemory ? kSearchMemoryOn : kSearchMemoryOff);
      if (cfg->postgresContextMemory && def.inputSchema.contains("properties") &&
          def.inputSchema["properties"].is_object()) {
        def.inputSchema["properties"]["limit"] = {
            {"type", "integer"},
            {"description",
             "Maximum results (default 8, max 30). Prefer fewer for narrow questions; results include nearby "
             "context."}};
      }
    }
    if (demo && def.name != "browser") continue;
    if (!isToolAllowed(ctx, def.name) || !subagentToolAllowed(session, def.name)) continue;
    taken.insert(def.name);
    out.push_back(std::move(def));
  }
  return out;
}

}  // namespace kelto
