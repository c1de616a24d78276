// The tool dispatcher: demo and subagent checks, the model tools, path rewriting, the hub, then
// one exact-name table of executors and the MCP client for mcp_ names.
#include <functional>
#include <initializer_list>
#include <unordered_map>

#include "base/json.hpp"
#include "core/config.hpp"
#include "core/demo.hpp"
#include "core/request_context.hpp"
#include "knowledge/conversation_search.hpp"
#include "knowledge/tool_knowledge_base.hpp"
#include "knowledge/tool_memory.hpp"
#include "knowledge/tool_memory_scope.hpp"
#include "mail/mail_services.hpp"
#include "mcp/manage_integrations.hpp"
#include "mcp/mcp_servers_tool.hpp"
#include "mcp/mcp_services.hpp"
#include "session/notifications.hpp"
#include "session/scoped_storage.hpp"
#include "session/secret_deliveries.hpp"
#include "session/secret_requests.hpp"
#include "session/user_inputs.hpp"
#include "session/workspace.hpp"
#include "subagents/manager_subagents.hpp"
#include "subagents/session_tools.hpp"
#include "subagents/subagent_services.hpp"
#include "subagents/subagent_templates.hpp"
#include "subagents/subagent_tools.hpp"
#include "subagents/template_tools.hpp"
#include "tools/agentic_tools.hpp"
#include "tools/browser_client.hpp"
#include "tools/code_search.hpp"
#include "tools/context_tools.hpp"
#include "tools/file_tools.hpp"
#include "tools/git_tools.hpp"
#include "tools/knowledge_tools.hpp"
#include "tools/manager_tools.hpp"
#include "tools/model_tools.hpp"
#include "tools/peer_tools.hpp"
#include "tools/show_image.hpp"
#include "tools/shell_tool.hpp"
#include "tools/tool_catalogue.hpp"
#include "tools/tool_services.hpp"
#include "tools/vault_tools.hpp"
#include "tools/vault_tools_managed.hpp"
#include "tools/web_fetch.hpp"
#include "tools/web_search.hpp"
#include "tools/webview_browser.hpp"
#include "tools/wp_tools.hpp"
#include "turns/model_history.hpp"
#include "work/task_board.hpp"
#include "work/schedule_tool.hpp"
#include "work/shared_tasks_api.hpp"
#include "work/work_tools.hpp"

namespace kelto {

namespace {

struct ToolCall {
  const Context& ctx;
  std::string_view tool;
  std::string_view input;
};

using Executor = std::function<Result<std::string>(const ToolCall&)>;

// Runs in the conversation's working directory, created and recorded first.
Executor withWorkspace(std::function<Result<std::string>(const ToolCall&, const std::string& dir)> run) {
  return [run = std::move(run)](const ToolCall& c) -> Result<std::string> {
    std::string dir = TRY(prepareToolWorkspace(c.ctx));
    return run(c, dir);
  };
}

// Arguments that do not decode count as none; such executors report problems in their text.
nlohmann::json objectArgs(std::string_view input) {
  auto args = parseJSON(input);
  if (args && args->is_object()) return std::move(*args);
  return nlohmann::json::object();
}

Executor byMode(Executor managed, Executor standalone) {
  return [managed = std::move(managed), standalone = std::move(standalone)](const ToolCall& c) {
    return config()->standalone ? standalone(c) : managed(c);
  };
}

// Runs on the memory folder of the call's conversation.
Executor inMemoryFolder(std::function<Result<std::string>(const std::string& root, std::string_view input)> run) {
  return [run = std::move(run)](const ToolCall& c) { return run(memoryRootForSession(sessionKeyFromCtx(c.ctx)), c.input); };
}

// memory_save keeps only `content`, so its entry always lands in MEMORY.md; input that is no
// object goes on as it is for the writer to refuse.
std::string memorySaveInput(std::string_view input) {
  auto args = parseJSON(input);
  if (!args || !args->is_object()) return std::string(input);
  nlohmann::json kept = nlohmann::json::object();
  if (auto it = args->find("content"); it != args->end()) kept["content"] = *it;
  return dumpJSON(kept);
}

using ToolTable = std::unordered_map<std::string_view, Executor>;

void add(ToolTable& table, std::initializer_list<std::string_view> names, const Executor& run) {
  for (std::string_view name : names) table.emplace(name, run);
}

ToolTable buildToolTable() {
  ToolTable t;
  add(t, {"shell"}, [](const ToolCall& c) { return executeShellCtx(c.ctx, c.input); });
  add(t, {"edit_file"}, [](const ToolCall& c) { return executeFileEdit(c.ctx, c.input); });
  add(t, {"file_read"}, [](const ToolCall& c) { return executeFileRead(c.ctx, c.input); });
  add(t, {"file_write"}, [](const ToolCall& c) { return executeFileWrite(c.input); });
  add(t, {"file_list"}, [](const ToolCall& c) { return executeFileList(c.input); });
  add(t, {"glob"},
      withWorkspace([](const ToolCall& c, const std::string& dir) { return executeGlobAt(c.ctx, c.input, dir); }));
  add(t, {"grep"}, [](const ToolCall& c) { return executeGrep(c.ctx, c.input); });
  add(t, {"multi_edit"}, [](const ToolCall& c) { return executeMultiEdit(c.ctx, c.input); });
  add(t, {"file_read_lines"}, [](const ToolCall& c) { return executeFileReadLines(c.ctx, c.input); });
  add(t, {"web_search"}, [](const ToolCall& c) { return executeWebSearch(c.ctx, c.input); });
  add(t, {"image_generate"}, [](const ToolCall& c) { return executeImageGenerate(c.input); });
  add(t, {"code_search"}, [](const ToolCall& c) { return executeCodeSearch(c.ctx, c.input); });
  add(t, {"browser"}, [](const ToolCall& c) -> Result<std::string> {
    if (browserServiceKind() == "kelto-mac") return executeWebviewBrowser(c.ctx, c.input);
    return executeBrowser(c.input);
  });
  add(t, {"web_fetch"}, [](const ToolCall& c) { return executeWebFetchCtx(c.ctx, c.input); });
  add(t,
      {"git_status", "git_diff", "git_log", "git_commit", "git_push", "git_pull", "git_branch", "git_clone",
       "git_init", "git_remote"},
      [](const ToolCall& c) -> Result<std::string> {
        nlohmann::json args = objectArgs(c.input);
        std::string dir = TRY(prepareToolWorkspace(c.ctx));
        return executeGitToolAt(c.ctx, c.tool, args, dir);
      });
  add(t,
      {"wp_info", "wp_db_query", "wp_post_list", "wp_user_list", "wp_option_get", "wp_theme_list",
       "wp_plugin_list", "wp_post_create", "wp_cache_flush", "wp_option_update", "wp_plugin_install",
       "wp_search_replace", "wp_plugin_activate", "wp_plugin_deactivate"},
      [](const ToolCall& c) -> Result<std::string> {
        return executeWPTool(c.ctx, c.tool, objectArgs(c.input));
      });
  add(t, {"reset_context", "context_usage", "compact_context"},
      [](const ToolCall& c) { return executeContextTool(c.ctx, c.tool, c.input); });
  add(t, {"execution_history"}, [](const ToolCall& c) { return executionHistoryTool(c.ctx, c.input); });
  add(t, {"send_message"}, [](const ToolCall& c) { return executeSendMessage(c.input); });
  add(t, {"assign_task"}, [](const ToolCall& c) { return executeAssignTask(c.input); });
  add(t, {"knowledge_search"}, [](const ToolCall& c) { return executeKnowledgeSearch(c.input); });
  add(t, {"knowledge_get"}, [](const ToolCall& c) { return executeKnowledgeGet(c.input); });
  add(t, {"knowledge_save"}, [](const ToolCall& c) { return executeKnowledgeSave(c.input); });
  add(t, {"conversation_search"},
      byMode([](const ToolCall& c) { return executeConversationSearch(c.input); },
             [](const ToolCall& c) { return executeLocalConversationSearch(c.ctx, c.input); }));
  add(t, {"vault_get"}, byMode([](const ToolCall& c) { return executeManagedVaultGet(c.input); },
                               [](const ToolCall& c) { return executeVaultGet(c.input, sessionKeyFromCtx(c.ctx)); }));
  add(t, {"vault_save"}, byMode([](const ToolCall& c) { return executeManagedVaultSave(c.input); },
                                [](const ToolCall& c) { return executeVaultSave(c.input, sessionKeyFromCtx(c.ctx)); }));
  add(t, {"vault_request"}, [](const ToolCall& c) { return executeSecretRequest(c.ctx, c.input); });
  add(t, {"vault_deliver"}, [](const ToolCall& c) { return executeSecretDelivery(c.ctx, c.input); });
  add(t, {"bucket_upload"}, [](const ToolCall& c) { return executeBucketUpload(c.input); });
  add(t, {"ssh_deployments"}, [](const ToolCall& c) { return executeSSHDeployments(c.input); });
  add(t, {"request_user_input"}, [](const ToolCall& c) { return executeUserInput(c.ctx, c.input); });
  add(t, {"memory_search"}, inMemoryFolder(executeMemorySearchAt));
  add(t, {"memory_get"}, inMemoryFolder(executeMemoryGetAt));
  add(t, {"memory_write"}, inMemoryFolder(executeMemoryWriteAt));
  add(t, {"memory_save"}, inMemoryFolder([](const std::string& root, std::string_view input) {
        return executeMemoryWriteAt(root, memorySaveInput(input));
      }));
  add(t, {"memory_read"},
      inMemoryFolder([](const std::string& root, std::string_view) { return readScopedMemory(root); }));
  add(t,
      {"kb_catalog", "kb_save", "kb_search", "kb_get", "kb_history", "kb_restore", "kb_link", "kb_resolve",
       "kb_attach", "kb_import", "kb_file", "kb_open"},
      [](const ToolCall& c) { return executeKBTool(c.ctx, c.tool, c.input); });
  add(t, {"task_create"}, [](const ToolCall& c) { return executeTaskCreateScoped(c.input, sessionKeyFromCtx(c.ctx)); });
  add(t, {"task_update"}, [](const ToolCall& c) { return executeTaskUpdateScoped(c.input, sessionKeyFromCtx(c.ctx)); });
  add(t, {"task_get"}, [](const ToolCall& c) { return executeTaskGetScoped(c.input, sessionKeyFromCtx(c.ctx)); });
  add(t, {"task_list"}, [](const ToolCall& c) { return executeTaskListScoped(c.input, sessionKeyFromCtx(c.ctx)); });
  add(t, {"todo"}, [](const ToolCall& c) { return executeScopedTodo(c.ctx, sessionKeyFromCtx(c.ctx), c.input); });
  add(t, {"shared_tasks"}, [](const ToolCall& c) { return executeSharedTasks(c.ctx, sessionKeyFromCtx(c.ctx), c.input); });
  add(t, {"work_start", "work_status", "work_checkpoint"},
      [](const ToolCall& c) { return executeWorkTool(c.ctx, sessionKeyFromCtx(c.ctx), c.tool, c.input); });
  add(t, {"schedule_task"}, [](const ToolCall& c) { return executeScheduleTask(c.ctx, c.input); });
  add(t, {"finish_cycle"}, [](const ToolCall&) -> Result<std::string> {
    return fail("finish_cycle ends a chat turn: call it alone from a web conversation");
  });
  add(t, {"notify_admin"},
      [](const ToolCall& c) { return executeNotifyAdmin(c.ctx, sessionKeyFromCtx(c.ctx), c.input); });
  add(t, {"storage_get", "storage_set", "storage_list", "storage_delete"},
      [](const ToolCall& c) { return executeStorageTool(c.ctx, c.tool, c.input); });
  add(t, {"session_files"}, [](const ToolCall& c) { return executeSessionFiles(c.ctx, c.input); });
  add(t, {"project_sessions", "send_session_message"},
      [](const ToolCall& c) { return executeSessionMessageTool(c.ctx, c.tool, c.input); });
  add(t,
      {"session_templates", "update_session_template", "propose_session_template"},
      [](const ToolCall& c) { return executeSessionTemplateTool(c.ctx, c.tool, c.input); });
  add(t, {"subagent_templates", "spawn_subagent_template"},
      [](const ToolCall& c) { return executeSubagentTemplateTool(c.ctx, c.tool, c.input); });
  const Executor local = [](const ToolCall& c) { return executeLocalSubagent(c.ctx, c.tool, c.input); };
  // In managed mode these three are the manager's operations.
  const Executor managed = [](const ToolCall& c) -> Result<std::string> {
    if (c.tool == "spawn_subagent") return executeSpawnSubagent(c.ctx, c.input, sessionKeyFromCtx(c.ctx));
    if (c.tool == "check_subagent") return executeCheckSubagent(c.input);
    return executeListSubagents(c.input);
  };
  add(t, {"spawn_subagent", "check_subagent", "list_subagents"}, byMode(managed, local));
  add(t,
      {"wait_subagents", "stop_subagent", "close_subagent", "present_subagent", "send_subagent_message",
       "publish_subagent_result", "read_subagent_result"},
      local);
  add(t, {"mcp_servers"}, [](const ToolCall& c) { return executeMCPServersToolCtx(c.ctx, c.input); });
  add(t, {"manage_integrations"}, [](const ToolCall& c) { return executeManageIntegrations(c.ctx, c.input); });
  add(t, {"project_tasks"}, [](const ToolCall& c) { return executeProjectTasks(c.ctx, c.input); });
  add(t, {"project_repos"}, [](const ToolCall& c) { return executeProjectRepos(c.ctx, c.input); });
  add(t, {"mail_list"}, [](const ToolCall& c) { return executeMailList(c.ctx, c.input); });
  add(t, {"mail_read"}, [](const ToolCall& c) { return executeMailRead(c.ctx, c.input); });
  add(t, {"mail_labels"}, [](const ToolCall& c) { return executeMailLabels(c.ctx, c.input); });
  add(t, {"mail_send"}, [](const ToolCall& c) { return executeMailSend(c.ctx, c.input); });
  add(t, {"calendar_list_events"},
      [](const ToolCall& c) { return executeCalendarListEvents(c.ctx, c.input); });
  add(t, {"calendar_create_event"},
      [](const ToolCall& c) { return executeCalendarCreateEvent(c.ctx, c.input); });
  add(t, {"calendar_update_event"},
      [](const ToolCall& c) { return executeCalendarUpdateEvent(c.ctx, c.input); });
  add(t, {"calendar_delete_event"},
      [](const ToolCall& c) { return executeCalendarDeleteEvent(c.ctx, c.input); });
  add(t,
      {"google_calendar_list", "google_calendar_events", "google_calendar_event_read",
       "google_calendar_event_create", "google_calendar_event_update", "google_calendar_event_delete"},
      [](const ToolCall& c) { return executeGoogleCalendar(c.ctx, c.tool, c.input); });
  add(t, {"email_accounts",      "email_search",        "email_read",         "email_download_attachment",
          "email_labels",        "email_send",          "email_reply",        "email_delete",
          "email_untrash",       "email_modify",        "email_mark_read",    "email_drafts",
          "email_draft_read",    "email_draft_create",  "email_draft_update", "email_draft_delete",
          "email_draft_send",    "email_filters",       "email_filter_read",  "email_filter_create",
          "email_filter_update", "email_filter_delete", "email_label_create", "email_label_update",
          "email_label_delete"},
      [](const ToolCall& c) { return executeEmail(c.ctx, c.tool, c.input); });
  add(t, {"gmail_accounts",      "gmail_search",       "gmail_read",          "gmail_download_attachment",
          "gmail_labels",        "gmail_send",         "gmail_reply",         "gmail_trash",
          "gmail_untrash",       "gmail_modify",       "gmail_drafts",        "gmail_draft_read",
          "gmail_draft_create",  "gmail_draft_update", "gmail_draft_delete",  "gmail_draft_send",
          "gmail_filters",       "gmail_filter_read",  "gmail_filter_create", "gmail_filter_update",
          "gmail_filter_delete", "gmail_label_create", "gmail_label_update",  "gmail_label_delete"},
      [](const ToolCall& c) { return executeGmail(c.ctx, c.tool, c.input); });
  add(t, {"show_image"}, [](const ToolCall& c) { return executeShowImage(c.ctx, c.input); });
  return t;
}

const ToolTable& toolTable() {
  static const ToolTable* table = new ToolTable(buildToolTable());
  return *table;
}

}  // namespace

Result<std::string> dispatchTool(const Context& ctx, std::string_view tool, std::string_view input) {
  if (demoModeOn()) TRY(demoToolCheck(tool, input));
  if (!subagentToolAllowed(ctx, sessionKeyFromCtx(ctx), tool)) {
    return fail("Subagents cannot create or manage other subagents");
  }
  // The model tools read the input as the model sent it, before any path rewriting.
  if (tool == "switch_model") return executeSwitchModel(ctx, input);
  if (tool == "list_models") return executeListModels(ctx, input);

  const std::string rewritten = TRY(sessionFileToolInput(ctx, tool, input));
  if (HubToolAnswer hub = executeHubTool(ctx, tool, rewritten); hub.handled) return std::move(hub.result);

  const ToolTable& table = toolTable();
  if (auto it = table.find(tool); it != table.end()) return it->second(ToolCall{ctx, tool, rewritten});
  if (tool.size() > 3 && tool.starts_with("mcp_")) return executeMCPToolCtx(ctx, tool, rewritten);
  return failf("unknown tool: {}", tool);
}

}  // namespace kelto
