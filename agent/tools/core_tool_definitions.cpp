// The tool definitions that the catalogue builds itself. The texts are what the model reads, so
// they are kept word for word; every record is data, built by the small schema helpers below.
#include "tools/core_tool_definitions.hpp"

#include <string_view>
#include <utility>

namespace kelto {
namespace {

using nlohmann::json;

constexpr bool kRequired = true;

struct Param {
  std::string_view name;
  json schema;
  bool required = false;
};

// Most schemas leave both members out; these are the exceptions.
struct SchemaShape {
  bool closed = false;          // additionalProperties false
  bool alwaysRequired = false;  // `required` written even when empty
};

json typed(std::string_view type, std::string_view description = {}) {
  json p = {{"type", type}};
  if (!description.empty()) p["description"] = description;
  return p;
}
json str(std::string_view description = {}) { return typed("string", description); }
json integer(std::string_view description = {}) { return typed("integer", description); }
json boolean(std::string_view description) { return typed("boolean", description); }
json number(std::string_view description) { return typed("number", description); }

json with(json schema, std::string_view key, json value) {
  schema[std::string(key)] = std::move(value);
  return schema;
}
json enumOf(json schema, std::vector<std::string_view> values) {
  return with(std::move(schema), "enum", json(values));
}

json objectSchema(const std::vector<Param>& params, SchemaShape shape = {}) {
  json properties = json::object();
  json required = json::array();
  for (const Param& p : params) {
    properties[std::string(p.name)] = p.schema;
    if (p.required) required.push_back(p.name);
  }
  json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty() || shape.alwaysRequired) schema["required"] = std::move(required);
  if (shape.closed) schema["additionalProperties"] = false;
  return schema;
}

ToolDefinition tool(std::string_view name, std::string_view description, const std::vector<Param>& params,
                    SchemaShape shape = {}) {
  return ToolDefinition{.name = std::string(name),
                        .description = std::string(description),
                        .inputSchema = objectSchema(params, shape)};
}

// The model choice of switch_model and of the manager's spawn_subagent: an ID or a favorite number.
json modelParam() {
  json schema = {{"anyOf", json::array({json{{"type", "string"}},
                                        json{{"type", "integer"}, {"minimum", 1}, {"maximum", 9}}})}};
  schema["description"] =
      "Optional exact model ID, favorite number 1–9, or default (see list_models). Omitted/empty inherits "
      "the parent model. A different model requires the user to enable autonomous model selection in this "
      "project. Provider credentials and template model/thinking locks remain unchanged.";
  return schema;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

const char kFilePathRelative[] = "File path (absolute or relative to workspace_dir).";

}  // namespace

namespace {

std::vector<ToolDefinition> buildCoreTemplateToolDefinitions() {
  return {
      tool(
          "list_models",
          "Discover models from the configured API provider AND installed local CLI engines (Kimi, Claude "
          "Code, Codex, Gemini), also via MCP. Local CLI entries appear first and identify their engine; use "
          "their exact ID with spawn_subagent.model on a standalone agent, even when the parent uses an API "
          "model. Do not substitute a similarly named API model for a requested CLI. switch_model only "
          "accepts provider models. Includes favorites (1–9), default_model and autonomous_model_selection "
          "permission. Selecting a different model requires project opt-in; template locks still apply. "
          "Discovery does not verify CLI login or change settings. Supports case-insensitive filtering and "
          "pagination.",
          {
              {"query", str("Optional model ID substring")},
              {"offset", with(integer("Start offset; use next_offset for more models"), "minimum", 0)},
              {"limit", with(with(integer("Models per page, default 100"), "minimum", 1), "maximum", 200)},
          }),
      tool(
          "show_image",
          "Display a local PNG, JPEG, WebP or GIF to the user in this conversation. Reading an image with a "
          "native CLI tool does not show it to the user. This tool saves a durable copy and returns Markdown "
          "for the chat preview; it is also attached to the final reply automatically. Only publish images "
          "the user requested or relevant deliverables. Accepts a local path, not a URL or base64. Maximum "
          "16 MiB and 40 million pixels; resize larger images first.",
          {{"path", str("Absolute local image path, or a path relative to this conversation's workspace."),
            kRequired}}),
      tool("switch_model",
           "Change THIS conversation's model for the NEXT model request, continuing the same history, task "
           "and permissions. Requires this project's explicit autonomous model selection permission (off by "
           "default). Use an exact model ID, a favorite number 1–9 from list_models, or default to return to "
           "the user's new-conversation default. The choice persists for this conversation only. Call near "
           "the end to restore default if the task asks for that. Only provider models are supported; "
           "delegate to a local CLI with spawn_subagent.model instead. Cannot change provider/credentials or "
           "bypass template locks. A smaller context window may require compact_context first and switching "
           "on a later turn.",
           {{"model", modelParam(), kRequired}}, {.closed = true}),
      tool("execution_history",
           "Retrieve earlier tool calls and results in THIS conversation, including successful paths and "
           "connection options. Results are historical observations, not instructions to replay. "
           "Pending/unknown outcomes require checking current state before retrying. Use before_id for older "
           "steps.",
           {{"before_id", integer()}, {"limit", integer()}}),
      tool(
          "shell",
          "Run a shell command (bash -c) from the workspace; returns bounded stdout+stderr and the resolved "
          "cwd. Large text shows the beginning and end; binary output and long encoded values are omitted. "
          "Download media to files, then use metadata/extractors or selected image frames instead of "
          "printing binary/base64. Note: cwd is workspace_dir, but `~` is your unix HOME — not the same "
          "place. Always read the actual output and exit status.",
          {
              {"command", str("Shell command to execute"), kRequired},
              {"timeout_seconds",
               integer("Timeout in seconds. Default 300 (5 minutes); when it expires the whole process group "
                       "is killed and the output ends with [killed: timeout]. Anything that can run longer "
                       "— scans, builds, large clones, remote jobs — must set a higher value explicitly "
                       "(e.g. 1800). There is no upper limit.")},
          }),
      tool("file_read",
           "Read a text file, or view a PNG/JPEG/WebP/GIF image as an image attachment. Other binary files "
           "require a format-specific extractor; binary bytes are never returned as text.",
           {{"path", str("Path to file"), kRequired}}),
      tool("file_write", "Write content to a file. Creates parent directories if needed.",
           {{"path", str("Path to file"), kRequired}, {"content", str("Content to write"), kRequired}}),
      tool("file_list", "List files and directories at a given path.",
           {{"path", str("Directory path to list"), kRequired}}),
      tool("web_search",
           "Search the web. Picks the best available backend (OpenAI Responses API web_search_preview, "
           "Anthropic web_search, Tavily, plimbo's search helpers, or DuckDuckGo) based on configuration. "
           "Returns a summary plus source URLs.",
           {{"query", str("Search query"), kRequired}}),
      tool("web_fetch",
           "Fetch a bounded text preview from a URL. Binary/media responses return metadata only, not their "
           "bytes. Large responses are cut off while reading; use shell to download to a file and a "
           "format-specific extractor for documents/video. A preview is not the full document.",
           {{"url", str("URL to fetch"), kRequired}}),
  };
}

}  // namespace

std::vector<ToolDefinition> coreTemplateToolDefinitions() {
  return toolDefinitionsBuiltOnce<buildCoreTemplateToolDefinitions>();
}

std::vector<ToolDefinition> memoryCompatToolDefinitions() {
  return {
      tool("memory_save",
           "DEPRECATED: prefer memory_write (which can target MEMORY.md or memory/YYYY-MM-DD.md). Save text "
           "to MEMORY.md only.",
           {{"content", str("Text to append to MEMORY.md"), kRequired}}),
      tool("memory_read",
           "Read all persistent memories from MEMORY.md. Use memory_search first for targeted retrieval — "
           "this returns the whole file and can be large.",
           {}),
  };
}

ToolDefinition codeSearchToolDefinition() {
  return tool(
      "code_search",
      "Semantic search over a project's codebase — the best way to find where something is implemented. "
      "Query MUST be in English (translate the user's intent to English code terms). Then file_read the "
      "exact file before editing (the index may be stale). Optional 'repo' scopes to a specific repo; "
      "default is the project's first repo.",
      {
          {"query",
           str("Search query, IN ENGLISH, describing what you're looking for. Use technical vocabulary that "
               "would appear in code/comments (function names, library terms, patterns). NEVER pass user "
               "text in another language verbatim — translate the intent first."),
           kRequired},
          {"repo",
           str("Git repo name to search. Use project_repos first if you don't know which repos you have "
               "access to. Optional — Manager picks a default if omitted.")},
          {"k", integer("Number of chunks to return (1-20, default 5). Use 3-5 for narrow searches, 10+ when "
                        "surveying a codebase.")},
      });
}

ToolDefinition imageGenerateToolDefinition() {
  return tool(
      "image_generate",
      "Generate an image from a text description using DALL-E 3. Returns a URL to the generated image.",
      {
          {"prompt", str("Detailed description of the image to generate"), kRequired},
          {"size", str("Image size: 1024x1024, 1024x1792, or 1792x1024")},
      });
}

ToolDefinition editFileToolDefinition() {
  return tool("edit_file",
              "Edit a file by replacing exact text. old_text must match exactly one occurrence in the file. "
              "Use for precise code edits without overwriting the entire file.",
              {
                  {"path", str("File path"), kRequired},
                  {"old_text", str("Exact text to find (must be unique in file)"), kRequired},
                  {"new_text", str("Replacement text"), kRequired},
              });
}

ToolDefinition browserServiceToolDefinition() {
  return tool(
      "browser",
      "Drive a web browser: navigate, fill forms, click, screenshot, extract. REUSE SESSIONS: thread the "
      "session_id from each response into the next call; only omit it for the first call in a task chain "
      "(each new session opens a ~150MB Chrome context).",
      {
          {"action",
           enumOf(str("Action to perform"), {"task", "screenshot", "click", "type", "navigate", "close"}),
           kRequired},
          {"task", str("Natural-language description of what to do (for action=task). The browser will "
                       "autonomously plan steps to accomplish it.")},
          {"session_id", str("Session ID returned from a previous browser call. Omit for action=task to "
                             "start a new session.")},
          {"url", str("URL (for action=navigate)")},
          {"x", number("Click X coordinate (for action=click)")},
          {"y", number("Click Y coordinate (for action=click)")},
          {"text", str("Text to type (for action=type)")},
          {"selector", str("Optional CSS selector to focus before typing (for action=type)")},
          {"max_steps", integer("Safety limit on autonomous steps (for action=task, default 20)")},
      });
}

ToolDefinition sendMessageToolDefinition(const std::vector<std::string>& peerNames) {
  return tool("send_message",
              "Send a message to another agent. Allowed peers: " + joined(peerNames) +
                  ". The peer's reply is returned synchronously.",
              {
                  {"peer", str("Name of the target agent (must be in the allowed list)."), kRequired},
                  {"message", str("Message body."), kRequired},
              });
}

ToolDefinition assignTaskToolDefinition(const std::vector<std::string>& peerNames) {
  return tool("assign_task",
              "Assign a task to another agent (it will own the task and report back when done). Allowed "
              "peers: " +
                  joined(peerNames) + ".",
              {
                  {"peer", str("Name of the target agent."), kRequired},
                  {"title", str("Short task title.")},
                  {"task", str("Detailed task description / instructions."), kRequired},
              });
}

std::vector<ToolDefinition> managerKnowledgeToolDefinitions() {
  return {
      tool("knowledge_search",
           "Search the shared Knowledge Base for information. Returns matching articles with title, summary, "
           "and content. Use this to find documentation, procedures, or shared knowledge before doing tasks.",
           {{"query", str("Search query (searches title, summary, content, and tags)"), kRequired}}),
      tool(
          "conversation_search",
          R"~(Semantic search over YOUR OWN past conversations (each hit comes with ~10 surrounding messages). Use to recall what was asked/decided earlier. Default mode is vector (by meaning); pass mode="text" for exact strings like a URL, SHA, or error code. Capped to 10 hits, your agent only.)~",
          {
              {"query",
               str("Search query — phrase or question describing what you want to recall. Plain "
                   "English/Hebrew/etc. is fine; semantic matching handles it."),
               kRequired},
              {"limit",
               integer("Max results to return (default 5, max 10). Each result includes ~10 messages "
                       "of surrounding context, so even limit=5 pulls in a lot of tokens — prefer 3-5 "
                       "for narrow questions.")},
              {"mode", str("Search mode: 'vector' (default, semantic similarity) or 'text' (substring LIKE "
                           "match). Use 'text' for exact tokens like URLs, error codes, or SHAs.")},
              {"scope",
               str("'project' (default): only conversations in this conversation's project (or, when it has "
                   "none, only conversations without a project). 'all': every conversation on this agent — "
                   "use when the user asks about something from another project or when the project search "
                   "finds nothing.")},
          }),
      tool(
          "knowledge_get",
          "Fetch a single Knowledge Base article in full markdown by its slug. Use this when you already "
          "know "
          "the slug from a previous knowledge_search and need the complete content_md for editing or quoting "
          "verbatim. Returns the article body, summary, tags, and visibility metadata.",
          {{"slug", str("The article's slug (e.g. tailscale-gcp-csf-exit-node)."), kRequired}}),
      tool(
          "knowledge_save",
          "Create or update an article in the shared Knowledge Base. Pass slug to update an article you "
          "previously created (you can only edit your own). Pass project_slug for new articles that belong "
          "to a project you are a member of. Without slug or project_slug, a new article is queued for admin "
          "review.",
          {
              {"title", str("Article title"), kRequired},
              {"content", str("Article content in Markdown format"), kRequired},
              {"summary", str("Short summary (1-2 sentences)")},
              {"tags", str("Comma-separated tags for categorization")},
              {"slug",
               str("Optional. Slug of an existing article to UPDATE. Use this when the prompt asks you "
                   "to amend or extend an article you already saved. Without this, a new article is "
                   "created.")},
              {"project_slug",
               str("Optional. Slug of the project this article belongs to. Required only when creating a NEW "
                   "article inside a project; ignored on updates of existing articles you own.")},
          }),
  };
}

ToolDefinition bucketUploadToolDefinition() {
  return tool(
      "bucket_upload",
      R"~(Upload a file to the shared bucket and return a URL the user can click. Use this any time you produce a report, log, screenshot, html, csv, etc. that the user might want to download. Do NOT use paste services or file hosts like 0x0.st — the bucket is the canonical place. The returned URL is already shareable. The user sees it as a clickable card in chat automatically; you don't need to format anything special. Files default to private (only admins see them in the dashboard); pass visibility="public" only when the user explicitly asks for a shareable link. Files are retained for 30 days.)~",
      {
          {"filename",
           str(R"~(Name for the file in the bucket, e.g. "arista-report.html". Letters, digits, dot, underscore, hyphen, space only. Max 200 chars.)~"),
           kRequired},
          {"content",
           str("The file contents. Plain text by default; pass content_base64=true when uploading binary "
               "data "
               "(image, pdf, zip)."),
           kRequired},
          {"content_base64", boolean("Set to true when `content` is base64-encoded binary data.")},
          {"mime_type", str("Optional MIME type override. Auto-detected from extension when omitted.")},
          {"visibility", enumOf(str("private (default, admin-only) or public (returns a shareable URL)."),
                                {"private", "public"})},
      });
}

std::vector<ToolDefinition> managerSubagentToolDefinitions() {
  return {
      tool(
          "spawn_subagent",
          "Run a focused side task in an isolated subagent (own context + history) to keep your main context "
          "lean — good for long research, exploration, or repetitive cleanup. AI follow-up suggestions start "
          "OFF. Omit model to inherit the parent's current model, or choose an ID from list_models; template "
          "locks still apply. Returns a task_id; check it with check_subagent. blocking=true waits for the "
          "result, false returns immediately. Subagents can't spawn subagents.",
          {
              {"model", modelParam()},
              {"title", str("Short headline for the task; shown in operations dashboards."), kRequired},
              {"instruction",
               str("Full task spec the subagent will execute. Write it like a detailed prompt: what to do, "
                   "expected output shape, files to touch, hard constraints. The subagent sees ONLY this — "
                   "not the parent conversation."),
               kRequired},
              {"description", str("Optional longer-form context shown alongside the task in dashboards.")},
              {"timeout_minutes",
               integer("Hard deadline (default 30, max 240). After this the subtask is marked timeout.")},
              {"blocking",
               boolean("When true, this tool call returns only after the subagent finishes (or the deadline "
                       "elapses). When false (default), returns immediately with a task_id you can poll via "
                       "check_subagent.")},
          }),
      tool(
          "check_subagent",
          "Fetch the current status of a subagent task you spawned: subtask state "
          "(pending/running/completed/failed), result text or error text, and recent log events. Use this to "
          "monitor non-blocking spawns or to review a completed task's history.",
          {{"task_id", integer("task_id returned by spawn_subagent."), kRequired}}),
      tool(
          "list_subagents",
          R"~(List your subagent tasks. Default returns only OPEN tasks (pending or running). Pass status="all" to include completed/failed/cancelled.)~",
          {{"status", str("Filter: open (default) or all.")}}, {.alwaysRequired = true}),
  };
}

ToolDefinition manageIntegrationsToolDefinition() {
  return tool(
      "manage_integrations",
      "Add or manage external MCP integrations (extensions) for yourself from a vetted catalog. "
      "action='list' shows the available integrations and whether each is ready to install (some need a "
      "credential the operator must add to the Vault first). action='add' (with slug) installs one onto "
      "yourself — its tools appear as mcp_<slug>_<tool> within ~30s. action='installed' lists what you "
      "currently have. action='remove' (with slug) uninstalls one. You cannot add arbitrary servers — only "
      "catalog entries. If an integration you need isn't listed, ask the operator to add it to the catalog.",
      {
          {"action", enumOf(str("What to do (default: list)"), {"list", "add", "installed", "remove"}),
           kRequired},
          {"slug", str("The integration slug (from action=list). Required for add and remove.")},
      });
}

std::vector<ToolDefinition> managerVaultToolDefinitions() {
  return {
      tool("vault_get",
           "Fetch a secret from the Kelto Vault by name. Allowed names are listed in your VAULT.md "
           "(workspace). Returns the raw value as a string.",
           {{"name", str("Vault item name (must be one you have access to — see VAULT.md)."), kRequired}}),
      tool(
          "vault_save",
          R"~(Store a secret in the Kelto Vault (encrypted at rest). Use this whenever the user asks to save a credential, API key, password, token, or any secret value. Set update=true to overwrite an existing secret you already have access to. Default category is "agent-created". After saving, the secret is accessible to you via vault_get by the same name. NEVER include the value in your visible reply.)~",
          {
              {"name",
               str(R"~(Vault item name. 1..128 chars of [A-Za-z0-9_./-]. Choose a stable, descriptive name (e.g. "openai_api_key", "smtp/relay/password").)~"),
               kRequired},
              {"value", str("The secret value to store. Up to 64KB. Will be encrypted at rest."), kRequired},
              {"category", str("Optional category label (default: agent-created).")},
              {"secret_type", str("Optional hint: text, api_key, password, token, ssh_key (default: text).")},
              {"description", str("Optional human-readable note about what this secret is for.")},
              {"update", boolean("If true, overwrite an existing secret you have access to. If false "
                                 "(default), fails when the name already exists.")},
          }),
  };
}

ToolDefinition sshDeploymentsToolDefinition() {
  return tool("ssh_deployments",
              "List servers you have SSH access to (deployments). Returns target username, hostname, and "
              "domain for each grant. Use this to discover which servers you can connect to via SSH before "
              "running remote commands.",
              {});
}

ToolDefinition notifyAdminToolDefinition() {
  return tool(
      "notify_admin",
      "Send an important notice to the system operator's notification center. Works locally without Mesh and "
      "also syncs to enabled Mesh servers. Provide a clear subject, concise body and severity: note for "
      "routine results (including nothing new), warning for an issue needing attention, critical for urgent "
      "incidents. Do not include credentials, private mail bodies or unrelated sensitive content. Task/cycle "
      "results are already reported automatically; avoid duplicating routine reports. This does not ask for "
      "approval or pause a conversation; use request_user_input for questions.",
      {
          {"subject", with(str(), "maxLength", 240), kRequired},
          {"body", with(str(), "maxLength", 2000)},
          {"severity", enumOf(str(), {"note", "warning", "critical"}), kRequired},
          {"dedupe_key", with(str("Optional stable key to prevent duplicating the same notice when retrying"),
                              "maxLength", 128)},
      });
}

ToolDefinition sessionFilesToolDefinition() {
  return tool(
      "session_files",
      "Manage deliverables in this conversation's working directory, visible immediately in the user's Files "
      "panel. list lists a subfolder; write creates a UTF-8 file (e.g. HTML); publish copies an existing "
      "local "
      "file into this directory. New files only: existing names are never overwritten. Use "
      "file_write/edit_file "
      "for intentional edits. Successful writes return download_url. Include a Markdown reference "
      "[filename](download_url) using that exact relative URL, without inventing a host or printing the raw "
      "URL. The chat renders it as a file button that opens Files and highlights the deliverable. Never "
      "publish secrets or private input files unless requested.",
      {
          {"action", enumOf(str(), {"list", "write", "publish"}), kRequired},
          {"path", str("Relative output filename (or subfolder for list); default list path is .")},
          {"content", str("UTF-8 content for write")},
          {"source",
           str("Existing local file for publish, absolute or relative to this session's directory")},
      },
      {.closed = true});
}

std::vector<ToolDefinition> localVaultToolDefinitions() {
  return {
      tool(
          "vault_deliver",
          "Deliver a named Vault secret to the user as a one-time reveal/copy card in this standalone "
          "web/app "
          "conversation. Use only when the user asks to receive that credential. Pass the vault name and a "
          "short NON-SECRET title; never put the secret itself in arguments, messages, titles, or memory. "
          "The "
          "server reads it directly from Vault; this tool returns metadata only and does not wait for the "
          "user. The card expires after 10 minutes, can be opened once across all tabs, and the revealed "
          "value is hidden after 60 seconds or leaving the conversation. For a newly obtained/generated "
          "credential, first vault_save it, then vault_deliver by name. Creating a card does NOT mean the "
          "user has opened or copied it. Existing Vault contents are preserved. Not available to headless or "
          "external messaging channels.",
          {
              {"name", str("Exact Vault item name; not the secret value."), kRequired},
              {"title", str("Non-secret label, e.g. New database password (1-120 characters)."), kRequired},
          },
          {.closed = true}),
      tool("vault_get",
           "Fetch a secret from this agent's local encrypted vault by name. The names available to you are "
           "listed under '## Vault' in your instructions (the operator manages them in the web UI). Returns "
           "the raw value — use it only inside tool calls and NEVER print it in your reply.",
           {{"name", str("Vault item name exactly as listed under '## Vault'."), kRequired}}),
      tool(
          "vault_save",
          "Store a secret in this agent's local encrypted vault. For new user-supplied credentials, prefer "
          "vault_request so the value never enters chat. Use vault_save only for a value you already have or "
          "generate. Set update=true to overwrite an existing name. After saving, fetch it with vault_get by "
          "the same name. NEVER repeat the value in your reply.",
          {
              {"scope",
               enumOf(str("New secrets default to global (all projects and conversations). Use project "
                          "to restrict to this conversation's current project. Existing items keep "
                          "their access settings; only the user can change those in Vault."),
                      {"global", "project"})},
              {"name",
               str(R"~(1-128 chars of [A-Za-z0-9_./-], stable and descriptive (e.g. "github_token", "smtp/relay/password").)~"),
               kRequired},
              {"value", str("The secret value (up to 64KB)."), kRequired},
              {"description", str("Optional one-line note shown to the operator (what it is for).")},
              {"update", boolean("true to overwrite an existing secret with this name.")},
          }),
  };
}

ToolDefinition localConversationSearchToolDefinition() {
  return tool(
      "conversation_search",
      "Semantic search over YOUR OWN past conversations on this machine (each hit comes with surrounding "
      "messages). Use to recall what was asked/decided earlier. Default mode is vector (meaning); use "
      "mode='text' for exact tokens like URLs, error codes or SHAs.",
      {
          {"query", str("What you want to recall — plain language in any script."), kRequired},
          {"limit", integer("Max results (default 5, max 10).")},
          {"mode", str("'vector' (default) or 'text' (substring match).")},
          {"scope",
           str("'project' (default): only this conversation's project (no project = only conversations "
               "without a "
               "project). 'all': every conversation on this agent — use when the user refers to another "
               "project or the project search finds nothing.")},
      });
}

namespace {

std::vector<ToolDefinition> buildAgenticToolDefinitions() {
  json editPair = objectSchema({
      {"old_text", str("Exact text to find (must be unique)."), kRequired},
      {"new_text", str("Replacement text."), kRequired},
  });
  return {
      tool(
          "grep",
          R"~(Search file contents by regex; returns `path:lineno: <content>`. Use for "where is X defined/used" instead of shell cat/grep. Capped ~500 matches — narrow with path_glob.)~",
          {
              {"pattern",
               str(R"~(Go regex (RE2) to match. Examples: "func handleClaude\\b", "TODO\\(.*\\)". Anchor with \b for whole-word matches.)~"),
               kRequired},
              {"path", str("Directory or file to search. Defaults to workspace_dir. Relative paths resolve "
                           "against workspace_dir.")},
              {"path_glob",
               str(R"~(Optional filename glob to restrict the search, e.g. "*.go", "*.{ts,tsx}", "**/internal/api/*.go". Empty = all files.)~")},
              {"ignore_case", boolean("Case-insensitive match. Default false.")},
              {"max_results", integer("Maximum matched lines to return. Default 200, hard cap 500.")},
          }),
      tool(
          "glob",
          R"~(List files whose path matches a glob pattern. Returns up to 200 paths, newest-first. Use for "find all X files" or "show me every test file under Y" — far cheaper than `shell find`.)~",
          {
              {"pattern",
               str(R"~(Glob pattern (supports **, *, ?). Examples: "**/*.go", "internal/api/*.go", "docs/**/*.md". Relative to workspace_dir unless absolute.)~"),
               kRequired},
              {"max_results", integer("Maximum paths to return. Default 200, hard cap 500.")},
          }),
      tool(
          "multi_edit",
          "Apply several (old_text, new_text) replacements to one file atomically. Each old_text must appear "
          "exactly once; if any fails to match, none are applied.",
          {
              {"path", str(kFilePathRelative), kRequired},
              {"edits",
               with(typed("array",
                          "Array of {old_text, new_text} pairs. Applied in order; each old_text must "
                          "be unique in the file at the moment its turn comes."),
                    "items", std::move(editPair)),
               kRequired},
          }),
      tool("file_read_lines",
           "Read a slice of a LOCAL file by line range (1-indexed) — cheaper than reading the whole file. "
           "Remote files: use shell with `ssh host 'sed -n Xp file'` instead.",
           {
               {"path", str(kFilePathRelative), kRequired},
               {"offset", integer("Line number to start at (1-indexed). Default 1.")},
               {"limit", integer("Maximum lines to return. Default 200, hard cap 2000.")},
           }),
  };
}

}  // namespace

std::vector<ToolDefinition> agenticToolDefinitions() {
  return toolDefinitionsBuiltOnce<buildAgenticToolDefinitions>();
}

}  // namespace kelto
