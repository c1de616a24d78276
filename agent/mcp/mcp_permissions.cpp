// MCP tools offered to conversations and run for them.
#include "mcp/mcp_permissions.hpp"

#include <algorithm>
#include <optional>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/request_context.hpp"
#include "mcp/mcp_client_supervisor.hpp"
#include "mcp/mcp_content.hpp"
#include "mcp/mcp_manage.hpp"
#include "mcp/mcp_project_access.hpp"
#include "mcp/mcp_services.hpp"
#include "mcp/mcp_tool_list.hpp"
#include "models/context_window.hpp"
#include "projects/project_store.hpp"
#include "session/session_prefs.hpp"
#include "turns/token_estimates.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Decides which MCP tools a conversation is offered and whether a call is denied, asked about or
// allowed, and runs the call. Servers are found in the shared registry: mcpRegistryLock is taken
// first, then the server's mu, and both are released before a tool is called. Tool names come in
// two forms, the offered name the model sees and the server's own; offered[i] belongs to tools[i].
// executeMCPToolCtx repeats the project, exposure and health checks made when the list was built,
// while classifying a call is a separate step.
constexpr std::string_view kPrefix = "mcp_";

// ok is false for a malformed class; next is the index after its closing bracket.
struct ClassMatch {
  bool ok = false;
  bool matched = false;
  std::size_t next = 0;
};

// The class starting at p[i] == '[' against c.
ClassMatch matchClass(std::string_view p, std::size_t i, char c) {
  std::size_t j = i + 1;
  bool negate = false;
  if (j < p.size() && p[j] == '^') {
    negate = true;
    ++j;
  }
  auto take = [&](char& out) {
    // A bare - or ] cannot be a bound; escaped with a backslash it can.
    if (j >= p.size() || p[j] == '-' || p[j] == ']') return false;
    if (p[j] == '\\') {
      if (++j >= p.size()) return false;
    }
    out = p[j++];
    return true;
  };
  bool matched = false;
  int ranges = 0;
  while (true) {
    if (j >= p.size()) return {};
    // A ] closes the class once it holds a range, so [] is malformed. For [^a-c] against d,
    // matched is false and negate true, which gives a match.
    if (p[j] == ']' && ranges > 0) return {.ok = true, .matched = matched != negate, .next = j + 1};
    char lo = 0;
    if (!take(lo)) return {};
    char hi = lo;
    if (j < p.size() && p[j] == '-') {
      ++j;
      if (!take(hi) || hi < lo) return {};
    }
    if (lo <= c && c <= hi) matched = true;
    ++ranges;
  }
}

bool wellFormed(std::string_view p) {
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      i += 2;
    } else if (p[i] == '[') {
      // The character is arbitrary: ok and next do not depend on it.
      const ClassMatch m = matchClass(p, i, 'a');
      if (!m.ok) return false;
      i = m.next;
    } else {
      ++i;
    }
  }
  return true;
}

// Needs a pattern that passed wellFormed, since p[pi + 1] after a backslash is read unchecked. The
// whole name must match: mcp_git does not match mcp_git_list.
bool matchFrom(std::string_view p, std::size_t pi, std::string_view s, std::size_t si) {
  while (pi < p.size()) {
    const char c = p[pi];
    if (c == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      if (pi == p.size()) return s.find('/', si) == std::string_view::npos;
      for (std::size_t k = si; k <= s.size(); ++k) {
        if (matchFrom(p, pi, s, k)) return true;
        if (k < s.size() && s[k] == '/') return false;
      }
      return false;
    }
    if (si >= s.size()) return false;
    if (c == '?') {
      if (s[si] == '/') return false;
      ++pi;
    } else if (c == '[') {
      const ClassMatch m = matchClass(p, pi, s[si]);
      if (!m.matched) return false;
      pi = m.next;
    } else if (c == '\\') {
      if (p[pi + 1] != s[si]) return false;
      pi += 2;
    } else {
      if (c != s[si]) return false;
      ++pi;
    }
    ++si;
  }
  return si == s.size();
}

bool anyMatch(const std::vector<std::string>& patterns, std::string_view name) {
  return std::ranges::any_of(patterns, [&](const std::string& p) { return mcpPatternMatch(p, name); });
}

struct Target {
  std::string server;
  std::string tool;  // the server's own name
};

// For server git, mcp_git_list gives the tool list; with no server found, what follows mcp_ is
// kept whole. The caller must have checked the prefix.
Target splitTool(std::string_view name) {
  Target t{.server = mcpServerOfTool(name), .tool = {}};
  std::string_view rest = name.substr(kPrefix.size());
  if (!t.server.empty() && rest.starts_with(t.server + "_")) rest.remove_prefix(t.server.size() + 1);
  t.tool = std::string(rest);
  return t;
}

}  // namespace

// A malformed pattern matches nothing, even where its bad part would not be reached.
bool mcpPatternMatch(std::string_view pattern, std::string_view name) {
  return wellFormed(pattern) && matchFrom(pattern, 0, name, 0);
}

json mcpInputSchemaToMap(const json& schema) {
  const json fallback = {{"type", "object"}};
  if (!schema.is_object()) return fallback;
  json out = json::object();
  for (const char* key : {"type", "properties", "required", "additionalProperties", "definitions", "$defs"}) {
    if (schema.contains(key)) out[key] = schema[key];
  }
  // Encoded and decoded again, so what goes to the model is plain JSON of ours.
  auto round = parseJSON(dumpJSON(out));
  if (!round || !round->is_object()) return fallback;
  // A schema with no type, such as one with just properties, is made an object schema.
  if (!round->contains("type")) (*round)["type"] = "object";
  return *round;
}

namespace {

// The window the conversation's turns are budgeted with.
std::int64_t conversationWindow(const std::string& session) {
  std::string model = session.empty() ? std::string() : getSessionPrefs(session).model;
  if (model.empty()) model = config()->anthropicModel;
  return modelContextWindow(model);
}

// Said once: the notice changes only when the window or the server's tools do.
void leftOutOfConversation(MCPServer& s, const std::string& name, std::int64_t window, std::int64_t tokens,
                           std::int64_t room) {
  std::string notice = fmt::format(
      "left out of conversations with a {}-token context window: its tools take about {} tokens, more than the {} "
      "left there for outside tools",
      window, tokens, room);
  {
    // The caller must not hold s.mu, which is locked for writing here; the log line waits until it
    // is released.
    std::unique_lock lk(s.mu);
    if (s.budgetNotice == notice) return;
    s.budgetNotice = notice;
  }
  KLOG("[mcp] {}: {}; turns go on without them", name, notice);
}

}  // namespace

void appendMCPToolDefinitionsForSession(std::vector<ToolDefinition>& list, const std::string& session) {
  const std::string project = existingSessionProjectID(session);
  // Outside tools together keep within a share of the window, so that however many a server
  // lists, compacting the history can always bring a turn back under its budget.
  const std::int64_t window = conversationWindow(session);
  const auto share = static_cast<std::int64_t>(static_cast<double>(window) * kMCPToolsWindowShare);
  std::int64_t used = 0;
  std::vector<ToolDefinition> added;
  {
    std::shared_lock lk(mcpRegistryLock());
    for (const auto& [name, s] : mcpRegistry()) {
      std::vector<ToolDefinition> own;
      std::size_t bytes = 0;
      {
        std::shared_lock rl(s->mu);
        if (!s->healthy || !mcpOpenToProject(s->cfg, project)) continue;
        for (std::size_t i = 0; i < s->tools.size() && i < s->offered.size(); ++i) {
          const MCPToolInfo& t = s->tools[i];
          if (s->offered[i].empty() || !mcpToolExposed(s->cfg, t.name)) continue;
          ToolDefinition def{.name = s->offered[i],
                             .description = fmt::format("[{}] {}", name, t.description),
                             .inputSchema = mcpInputSchemaToMap(t.inputSchema)};
          bytes += def.name.size() + def.description.size() + dumpJSON(def.inputSchema).size();
          own.push_back(std::move(def));
        }
      }
      const std::int64_t tokens = tokensFromChars(static_cast<std::int64_t>(bytes));
      // A server is taken whole or left out. With a share of 10000 and 7000 used, one of 4000
      // tokens is left out, and a later one of 2500 still fits. A share of 0 means no limit.
      if (share > 0 && used + tokens > share) {
        // The read lock on s->mu ended with the block above; leftOutOfConversation needs the mutex
        // for writing.
        leftOutOfConversation(*s, name, window, tokens, share - used);
        continue;
      }
      used += tokens;
      for (ToolDefinition& def : own) added.push_back(std::move(def));
    }
  }
  // Sorting the added tools alone leaves the definitions already in list in their place, ahead of
  // these.
  std::ranges::stable_sort(added, [](const ToolDefinition& a, const ToolDefinition& b) { return a.name < b.name; });
  for (ToolDefinition& t : added) list.push_back(std::move(t));
}

bool mcpToolAvailableForSession(std::string_view sessionKey, std::string_view tool) {
  // mcp_servers carries the prefix but is treated like a tool outside MCP and not looked up in the
  // registry.
  if (!tool.starts_with(kPrefix) || tool == "mcp_servers") return true;
  const std::string server = mcpServerOfTool(tool);
  const std::string project = existingSessionProjectID(sessionKey);
  std::shared_lock lk(mcpRegistryLock());
  auto it = mcpRegistry().find(server);
  if (it == mcpRegistry().end()) return false;
  std::shared_lock rl(it->second->mu);
  // Health and the include and exclude lists are not looked at here; executeMCPToolCtx checks
  // them.
  return mcpOpenToProject(it->second->cfg, project);
}

MCPPermission classifyMCPToolCall(std::string_view tool) {
  const auto cfg = config();
  // The order matters: deny beats ask, and an always-approve pattern still asks when auto-approve
  // is on.
  if (anyMatch(cfg->mcpDenyPatterns, tool)) return MCPPermission::kDeny;
  if (anyMatch(cfg->mcpAlwaysApprovePatterns, tool)) return MCPPermission::kAsk;
  return mcpAutoApprove() ? MCPPermission::kAllow : MCPPermission::kAsk;
}

MCPPermission classifySessionMCPToolCall(std::string_view sessionKey, std::string_view tool) {
  const MCPPermission p = classifyMCPToolCall(tool);
  // With the conversation's gate off, an ask becomes an allow whichever rule gave it; a deny
  // stays.
  if (p == MCPPermission::kAsk && !sessionKey.empty() && !effectivePermissionGate(sessionKey)) {
    return MCPPermission::kAllow;
  }
  return p;
}

Result<std::string> executeMCPToolCtx(const Context& ctx, std::string_view tool, std::string_view input) {
  if (!tool.starts_with(kPrefix)) return failf("not an MCP tool: {}", tool);
  Target target = splitTool(tool);
  std::shared_ptr<MCPServer> server;
  {
    std::shared_lock lk(mcpRegistryLock());
    auto it = mcpRegistry().find(target.server);
    if (it == mcpRegistry().end()) return failf("MCP server not found: {}", target.server);
    server = it->second;
  }
  std::shared_ptr<MCPClient> client;
  bool healthy = false;
  MCPServerConfig cfg;
  {
    std::shared_lock lk(server->mu);
    // Copied under the lock, so that the call below, which can take as long as the timeout, holds
    // none.
    client = server->client;
    healthy = server->healthy;
    cfg = server->cfg;
    // A tool offered under a name of ours is called under the server's own.
    for (std::size_t i = 0; i < server->offered.size() && i < server->tools.size(); ++i) {
      if (server->offered[i] == tool) {
        target.tool = server->tools[i].name;
        break;
      }
    }
  }
  const std::string session = sessionKeyFromCtx(ctx);
  // Operator access skips the project and tool policy checks, but not the exposure and health
  // checks below.
  if (!mcpOperatorAccess(ctx)) {
    const bool open = mcpOpenToProject(cfg, existingSessionProjectID(session));
    if (!open || !sessionToolPolicy(session).allows(tool)) return fail("MCP tool is unavailable in this conversation");
  }
  // Comes after the lookup in offered, because the include and exclude lists hold the server's own
  // tool names.
  if (!mcpToolExposed(cfg, target.tool)) return fail("MCP tool is disabled");
  if (!healthy || !client) return failf("MCP server {} is unhealthy", target.server);

  json args = json::object();
  // No input and a bare null both mean a call without arguments.
  if (const std::string_view text = trimSpace(input); !text.empty() && text != "null") {
    auto parsed = parseJSON(text);
    if (!parsed) return failWrap("decode args", parsed.error());
    if (!parsed->is_object()) return failWrap("decode args", Error("arguments must be a JSON object, not " +
                                                                   std::string(jsonKind(*parsed))));
    args = std::move(*parsed);
  }
  std::string scope;
  if (const MCPScope scopes = projectMCPScope(session); scopes.contains(target.server)) scope = scopes.at(target.server);
  // Set after the arguments are parsed, so the scope overrides a project_id that came with the
  // input.
  if (!scope.empty() && target.tool == "list_repositories") args["project_id"] = scope;

  // mcpValidate stores a positive timeout; 30s is for records that did not pass through it.
  const auto timeout = cfg.timeoutSeconds > 0 ? std::chrono::seconds(cfg.timeoutSeconds) : 30s;
  auto call = withTimeout(ctx, timeout);
  auto result = client->callTool(call.ctx, target.tool, args);
  if (!result) return fail(Error::wrapping(fmt::format("call {}.{}: {}", target.server, target.tool,
                                                       result.error().text()),
                                           result.error()));
  if (!scope.empty() && target.tool == "list_projects") {
    // The filter works on text, so the result is flattened without images and none is saved to the
    // workspace.
    return filterProjectsToID(flattenMCPContent(*result, false), scope);
  }
  return flattenMCPContent(*result, true);
}

}  // namespace kelto
