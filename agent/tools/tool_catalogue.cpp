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
#include "tools/browser_bridge.hpp"
#include "tools/core_tool_definitions.hpp"
#include "tools/webview_browser.hpp"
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

// The names of the peers with the right, in configured order.
std::vector<std::string> peerNames(const std::vector<PeerConfig>& peers, bool PeerConfig::*allowed) {
  std::vector<std::string> out;
  for (const auto& p : peers) {
    if (p.*allowed) out.push_back(p.name);
  }
  return out;
}

constexpr std::string_view kSearchMemoryOn =
    "Unified search over past conversations AND memory_write notes (MEMORY.md and memory/*.md). Use first "
    "for "
    "recall. PostgreSQL contextual mode combines semantic passages with text search, preserving originals "
    "through "
    "compaction; notes use keyword matching. Sources include session keys or memory paths/lines. Default "
    "scope is "
    "this project; unassigned chats search unassigned conversation history and only their own private notes. "
    "Explicit scope=all widens to all known scopes. Prefer a narrow query; use mode=text for exact strings.";
constexpr std::string_view kSearchMemoryOff =
    "Unified search over past conversations AND memory_write notes (MEMORY.md and memory/*.md). Use first "
    "for "
    "recall. Plimbo automatically reranks combined results with kelto-rerank. Sources include session keys "
    "or "
    "memory paths/lines. Default scope is this project; unassigned chats search unassigned conversation "
    "history "
    "and only their own private notes. Explicit scope=all widens to all known scopes. mode=text requires "
    "exact "
    "text; the default combines semantic conversation retrieval and memory paragraphs.";

}  // namespace

std::optional<ToolDefinition> webviewBrowserTool() { return webviewBrowserToolDefinition(); }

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
  append(list, coreTemplateToolDefinitions());
  append(list, memoryCompatToolDefinitions());
  append(list, memoryToolDefinitions());
  if (manager) list.push_back(codeSearchToolDefinition());
  if (hubConfigured()) append(list, hubToolDefinitions());
  if (!cfg->openaiKey.empty()) list.push_back(imageGenerateToolDefinition());
  list.push_back(editFileToolDefinition());

  const bool browser = isBrowserServiceConfigured();
  KLOG("[tools] browser check: url={} configured={}", quote(cfg->browserServiceURL), browser);
  if (browser && browserServiceKind() == "kelto-mac") {
    KLOG("[tools] ADDING browser tool (Kelto for Mac webview)");
    append(list, webviewBrowserTool());
  } else if (browser) {
    KLOG("[tools] ADDING browser tool");
    list.push_back(browserServiceToolDefinition());
  }

  if (auto names = peerNames(cfg->allowedPeers, &PeerConfig::canMessage); !names.empty()) {
    list.push_back(sendMessageToolDefinition(names));
  }
  if (auto names = peerNames(cfg->allowedPeers, &PeerConfig::canAssignTask); !names.empty()) {
    list.push_back(assignTaskToolDefinition(names));
  }

  if (manager) append(list, managerKnowledgeToolDefinitions());
  if (gateway) list.push_back(bucketUploadToolDefinition());
  if (!managed) append(list, localSubagentDefinitions(session));
  if (gateway) {
    append(list, managerSubagentToolDefinitions());
    append(list, projectTasksToolDef());
    append(list, projectReposToolDef());
    list.push_back(manageIntegrationsToolDefinition());
    append(list, managerVaultToolDefinitions());
  }
  if (mailboxesAvailable()) appendMailboxTools(list);
  append(list, scheduledTaskToolDef());
  if (managed) list.push_back(sshDeploymentsToolDefinition());

  append(list, agenticToolDefinitions());
  append(list, taskToolDefinitions());
  append(list, sharedTasksToolDefinition());
  append(list, sessionMessageToolDefinitions(session));
  append(list, workToolDefinitions());
  if (cfg->agentType != "hermes") append(list, contextToolDefinitions());
  list.push_back(notifyAdminToolDefinition());
  append(list, finishCycleToolDef());

  if (!managed) {
    append(list, storageToolDefinitions());
    append(list, sessionTemplateToolDefinitions(session));
    append(list, kbToolDefinitions(session));
    append(list, emailToolDefinitions());
    append(list, googleCalendarToolDefinitions());
    list.push_back(sessionFilesToolDefinition());
    append(list, secretRequestToolDefinition());
    append(list, userInputToolDefinition());
    append(list, localVaultToolDefinitions());
    list.push_back(localConversationSearchToolDefinition());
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
    if (!isToolAllowed(ctx, def.name) || !subagentToolAllowed(ctx, session, def.name)) continue;
    taken.insert(def.name);
    out.push_back(std::move(def));
  }
  return out;
}

}  // namespace kelto
