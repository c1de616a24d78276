// The mcp_servers tool. Changing actions hold the write side of the configuration lock through
// save, apply and the readiness wait, so they serialise with the settings page's edits.
#include "mcp/mcp_servers_tool.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/request_context.hpp"
#include "mcp/mcp_manage.hpp"
#include "projects/project_store.hpp"

namespace kelto {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kRestricted =
    "MCP configuration is managed in Settings while project access restrictions are in use. The agent "
    "cannot change or bypass these restrictions";

Json described(const char* type, const char* description) {
  return {{"type", type}, {"description", description}};
}

Json stringList() { return {{"type", "array"}, {"items", {{"type", "string"}}}}; }

std::string viewText(const nlohmann::ordered_json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> viewList(const nlohmann::ordered_json& v, const char* key) {
  std::vector<std::string> out;
  if (auto it = v.find(key); it != v.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

// The exposed tool names in alphabetical order, as the model reads them back.
std::vector<std::string> toolNames(const nlohmann::ordered_json& v) {
  std::vector<std::string> names = viewList(v, "tools");
  std::ranges::sort(names);
  return names;
}

std::string serverLine(const nlohmann::ordered_json& v) {
  const std::string transport = viewText(v, "transport");
  std::string target = viewText(v, "url");
  if (transport == "stdio") target = viewText(v, "command") + " " + join(viewList(v, "args"), " ");
  target = std::string(trimSpace(target));
  const std::vector<std::string> tools = toolNames(v);
  std::string state;
  if (!v.value("enabled", false)) {
    state = "disabled";
  } else if (v.value("healthy", false)) {
    state = "healthy";
  } else if (const std::string err = viewText(v, "last_error"); !err.empty()) {
    state = "error: " + err;
  } else {
    state = "connecting";
  }
  std::string line = fmt::format("- {} ({}) {} — {}, {} tool(s)", viewText(v, "name"), transport, target, state,
                                 v.value("tool_count", 0));
  if (!tools.empty()) line += ": " + join(tools, ", ");
  return line + "\n";
}

std::string listText(const Context& ctx) {
  const std::string session = sessionKeyFromCtx(ctx);
  const std::string project = existingSessionProjectID(session);
  const ToolPolicy policy = sessionToolPolicy(session);
  const auto cfg = config();
  std::string lines;
  int kept = 0;
  for (const auto& v : mcpListLocalViews(true)) {
    const std::string name = viewText(v, "name");
    auto rec = std::ranges::find_if(cfg->mcpServers, [&](const MCPServerConfig& s) { return s.name == name; });
    if (rec == cfg->mcpServers.end() || !mcpOpenToProject(*rec, project)) continue;
    if (!policy.allows("mcp_" + name + "_list")) continue;
    lines += serverLine(v);
    ++kept;
  }
  if (kept == 0) {
    return "No MCP servers available to this conversation. Configure servers and project access in Settings.";
  }
  return fmt::format("{} MCP server(s):\n", kept) + lines;
}

bool asksRestrictedAccess(const Json& args) {
  if (auto it = args.find("access"); it != args.end() && it->is_string()) {
    const std::string access(trimSpace(it->get<std::string>()));
    if (!access.empty() && access != "global") return true;
  }
  auto ids = args.find("project_ids");
  return ids != args.end() && ids->is_array() && !ids->empty();
}

bool configured(std::string_view name) {
  const auto cfg = config();
  return std::ranges::any_of(cfg->mcpServers, [&](const MCPServerConfig& s) { return s.name == name; });
}

Result<std::string> upsert(const Json& args, const std::string& action, const std::string& name) {
  auto decoded = mcpServerEditFromJSON(args);
  if (!decoded) return std::unexpected(Error::wrap("invalid params", decoded.error()));
  MCPServerEdit edit = std::move(*decoded);
  auto enabled = args.find("enabled");
  edit.record.enabled = enabled == args.end() || enabled->is_null() || enabled->get<bool>();
  edit.record.name = name;
  if (action == "update" && !configured(name)) return failf("no MCP server named {} — use action=add", quote(name));
  if (action == "add" && configured(name)) return failf("MCP server {} already exists — use action=update", quote(name));
  const nlohmann::ordered_json view = TRY(mcpUpsertLocalLocked(false, std::move(edit)));
  KLOG("[mcp] {}: added by the model (transport={})", name, viewText(view, "transport"));
  if (!view.value("enabled", false)) return fmt::format("Saved {} (disabled).", name);
  if (view.value("healthy", false)) {
    return fmt::format("{} is connected — {} tool(s) available right now as mcp_{}_<tool>: {}", name,
                       view.value("tool_count", 0), name, join(toolNames(view), ", "));
  }
  std::string err = viewText(view, "last_error");
  if (err.empty()) err = "no error reported yet";
  return fmt::format("Saved {} but it is not healthy yet: {}. It keeps retrying in the background; check with "
                     "action=list.",
                     name, err);
}

}  // namespace

ToolDefinition mcpServersToolDefinition() {
  Json props = {
      {"action", {{"type", "string"}, {"enum", {"list", "add", "update", "remove", "reload"}}}},
      {"name", described("string", "Server name (letters, digits, - _). Tools appear as mcp_<name>_<tool>.")},
      {"transport", described("string", "http (default when url is given) or stdio (when command is given)")},
      {"url", described("string", "MCP endpoint URL for http transport")},
      {"headers", described("object", "Extra HTTP headers, e.g. {\"Authorization\":\"Bearer …\"}")},
      {"command", described("string", "Executable for stdio transport")},
      {"args", stringList()},
      {"env", described("object", "Environment variables for a stdio server")},
      {"tools_include", stringList()},
      {"tools_exclude", stringList()},
      {"timeout_seconds", {{"type", "integer"}}},
      {"enabled", described("boolean", "default true")},
  };
  props["tools_include"]["description"] = "Only expose these tools";
  return ToolDefinition{
      .name = "mcp_servers",
      .description =
          "Manage this agent's MCP servers (standalone mode). Actions: list (show configured servers with status "
          "and their tools), add / update (register an MCP server — http transport needs url, stdio needs "
          "command+args; optional headers/env for auth, tools_include/exclude filters; the server is started "
          "immediately and its tools become available in your NEXT tool call, no restart), remove, reload. "
          "Adding/updating/removing is a configuration change and goes through the permission gate. Project "
          "access is managed only in Settings. When any server is project-restricted, this tool is read-only and "
          "lists only servers available to this conversation.",
      .inputSchema = {{"type", "object"}, {"properties", std::move(props)}, {"required", {"action"}}},
  };
}

Result<std::string> executeMCPServersToolCtx(const Context& ctx, std::string_view input) {
  auto parsed = parseJSON(input);
  if (!parsed) return failf("invalid params: {}", parsed.error().what());
  const Json& args = *parsed;
  if (!args.is_object()) return fail("invalid params: the arguments must be a JSON object");
  auto textArg = [&](const char* key) -> Result<std::string> {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return std::string();
    if (!it->is_string()) return failf("invalid params: {} must be a string", key);
    return std::string(trimSpace(it->get<std::string>()));
  };
  const std::string action = toLowerASCII(TRY(textArg("action")));
  const std::string name = TRY(textArg("name"));
  if (auto enabled = args.find("enabled"); enabled != args.end() && !enabled->is_null() && !enabled->is_boolean()) {
    return fail("invalid params: enabled must be a boolean");
  }

  if (action.empty() || action == "list") return listText(ctx);

  std::unique_lock lk(mcpConfigLock());
  if (mcpHasProjectRestrictionsLocked() || asksRestrictedAccess(args)) return fail(std::string(kRestricted));
  if (action == "reload") {
    TRY(mcpApplyLocal());
    return std::string("MCP servers re-applied.");
  }
  if (action == "remove") {
    TRY(mcpRemoveLocalLocked(name));
    return fmt::format("Removed {}; its tools are gone.", name);
  }
  if (action == "add" || action == "update") return upsert(args, action, name);
  return failf("unknown action {}", quote(action));
}

}  // namespace kelto
