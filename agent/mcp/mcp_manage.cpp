// MCP server records and their local management.
#include "mcp/mcp_manage.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "mcp/mcp_client_supervisor.hpp"
#include "projects/project_store.hpp"
#include "session/session_prefs.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

// Keeps the configured MCP server records: checks and normalises them, decides which projects and
// tools they are open to, masks their secrets for display, and adds, replaces, removes and lists
// them. An edit runs under mcpConfigLock from reading the stored record through validation and
// saving to handing the new list to applyMCPServers; an upsert of an enabled server then polls the
// registry until it is ready. Locks are taken in the order mcpConfigLock, mcpRegistryLock, server
// mu. The functions here ending in Locked leave mcpConfigLock to the caller, as a
// std::shared_mutex must not be locked twice by one thread.
constexpr auto kReadyWait = 12s;
constexpr auto kReadyPoll = 300ms;
constexpr std::string_view kBullets = "••••";
constexpr std::string_view kEllipsis = "…";

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::ranges::find(list, v) != list.end();
}

std::optional<std::string> nameProblem(std::string_view name) {
  if (name.empty()) return "name is required";
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return "name may only contain letters, digits, - and _ (tools are exposed as mcp_<name>_<tool>)";
  }
  return std::nullopt;
}

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

// The exposed discovered tool names of a running server, in discovery order.
std::vector<std::string> exposedTools(const MCPServer& s) {
  std::vector<std::string> out;
  for (const MCPToolInfo& t : s.tools) {
    if (mcpToolExposed(s.cfg, t.name)) out.push_back(t.name);
  }
  return out;
}

// The shared_ptr keeps the server alive after the registry lock is gone; its fields still need its
// own mu.
std::shared_ptr<MCPServer> findRunning(std::string_view name) {
  std::shared_lock lk(mcpRegistryLock());
  auto it = mcpRegistry().find(std::string(name));
  return it == mcpRegistry().end() ? nullptr : it->second;
}

// A failed save returns before applyMCPServers, so the running servers stay as they were.
Status saveAndApply(const std::function<void(Config&)>& edit) {
  TRY(updateConfig(edit));
  applyMCPServers(config()->mcpServers, mcpAutoApprove());
  return {};
}

}  // namespace

bool mcpRestricted(const MCPServerConfig& s) {
  return (!s.access.empty() && s.access != "global") || !s.projectIds.empty();
}

// A restricted server is closed to a conversation with no project, and access "projects" with no
// ids is open to none. Empty access with ids counts as "projects"; an unknown access word closes
// the server whatever ids are listed.
bool mcpOpenToProject(const MCPServerConfig& s, std::string_view projectID) {
  if (!mcpRestricted(s)) return true;
  return (s.access.empty() || s.access == "projects") && !projectID.empty() && contains(s.projectIds, projectID);
}

// A non-empty include list decides alone and the exclude list is then ignored. Names are compared
// exactly, not as patterns.
bool mcpToolExposed(const MCPServerConfig& s, std::string_view tool) {
  if (!s.toolsInclude.empty()) return contains(s.toolsInclude, tool);
  return !contains(s.toolsExclude, tool);
}

std::optional<std::string> mcpValidate(MCPServerConfig& s) {
  s.name = trimmed(s.name);
  if (auto p = nameProblem(s.name)) return p;
  s.transport = toLowerASCII(trimSpace(s.transport));
  if (s.transport == "streamable-http") s.transport = "http";
  const bool hasURL = !trimSpace(s.url).empty();
  const bool hasCommand = !trimSpace(s.command).empty();
  if (s.transport.empty()) {
    if (hasURL) {
      s.transport = "http";
    } else if (hasCommand) {
      s.transport = "stdio";
    } else {
      return "give a url (http) or a command (stdio)";
    }
  }
  if (s.transport == "http") {
    if (!hasURL) return "url is required for transport " + s.transport;
  } else if (s.transport == "stdio") {
    if (!hasCommand) return "command is required for transport stdio";
  } else {
    // The old HTTP+SSE transport is not spoken, so it is refused rather than stored.
    return "transport must be http or stdio";
  }
  if (s.timeoutSeconds <= 0) s.timeoutSeconds = 60;
  return validateMCPAccess(s);
}

std::optional<std::string> validateMCPAccess(MCPServerConfig& s) {
  s.access = trimmed(s.access);
  // An omitted access follows from the ids: none means global, some means projects.
  if (s.access.empty()) s.access = s.projectIds.empty() ? "global" : "projects";
  if (s.access != "global" && s.access != "projects") return "MCP access must be global or projects";
  if (s.access == "global" && !s.projectIds.empty()) return "global MCP access cannot include project_ids";
  std::vector<std::string> ids;
  for (const std::string& raw : s.projectIds) {
    std::string id = trimmed(raw);
    // The length 3 is given so that the NUL counts as one of the characters; a plain literal would
    // end before it.
    if (id.empty() || id.size() > 256 || id.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return "invalid MCP project ID";
    }
    ids.push_back(std::move(id));
  }
  // std::unique drops equal neighbours and no others, so the ids are sorted first: b, a, b becomes
  // a, b.
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  s.projectIds = std::move(ids);
  return std::nullopt;
}

// Changes nothing, so the transport must already be in its normal form: "HTTP" is refused here
// until mcpNormalizeTransport has made it "http".
std::optional<std::string> mcpStartProblem(const MCPServerConfig& s) {
  if (auto p = nameProblem(s.name)) return p;
  if (s.transport == "http") {
    if (trimSpace(s.url).empty()) return "url is required for transport http";
  } else if (s.transport == "stdio") {
    if (trimSpace(s.command).empty()) return "command is required for transport stdio";
  } else {
    return "unknown transport: " + s.transport;
  }
  return std::nullopt;
}

// Unlike mcpValidate it reports nothing: an unknown transport, or an empty one with neither url
// nor command, is left for mcpStartProblem to refuse.
void mcpNormalizeTransport(MCPServerConfig& s) {
  s.name = trimmed(s.name);
  s.transport = toLowerASCII(trimSpace(s.transport));
  if (s.transport == "streamable-http") s.transport = "http";
  if (s.transport.empty()) {
    if (!trimSpace(s.url).empty()) {
      s.transport = "http";
    } else if (!trimSpace(s.command).empty()) {
      s.transport = "stdio";
    }
  }
}

std::map<std::string, std::string> mcpMaskValues(const std::map<std::string, std::string>& values) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : values) {
    if (v.empty()) continue;
    // For example "abcdefghijk" (11 bytes) shows as "abcde…hijk"; with 10 bytes that form would
    // hide a single one, so bullets are shown instead.
    out[k] = v.size() <= 10 ? std::string(kBullets) : v.substr(0, 5) + std::string(kEllipsis) + v.substr(v.size() - 4);
  }
  return out;
}

std::map<std::string, std::string> mergeSecrets(const std::map<std::string, std::string>& stored,
                                                const std::optional<std::map<std::string, std::string>>& incoming) {
  if (!incoming) return stored;
  std::map<std::string, std::string> out;
  // The incoming keys decide what remains: a stored key that is absent from them is dropped.
  for (const auto& [k, v] : *incoming) {
    // A masked or empty value means unchanged: with A stored as k1, an incoming A of "••••" keeps
    // k1 and an incoming "k2" replaces it. A masked value without a stored one is kept as it came.
    const bool masked = v.empty() || v.find(kEllipsis) != std::string::npos || v == kBullets;
    auto old = stored.find(k);
    out[k] = masked && old != stored.end() && !old->second.empty() ? old->second : v;
  }
  return out;
}

ojson mcpRecordView(const MCPServerConfig& s) {
  ojson v;
  v["name"] = s.name;
  v["transport"] = s.transport;
  if (!s.command.empty()) v["command"] = s.command;
  if (!s.args.empty()) v["args"] = s.args;
  if (!s.url.empty()) v["url"] = s.url;
  if (auto h = mcpMaskValues(s.headers); !h.empty()) v["headers"] = h;
  if (auto e = mcpMaskValues(s.env); !e.empty()) v["env"] = e;
  if (!s.toolsInclude.empty()) v["tools_include"] = s.toolsInclude;
  if (!s.toolsExclude.empty()) v["tools_exclude"] = s.toolsExclude;
  v["timeout_seconds"] = s.timeoutSeconds;
  v["enabled"] = s.enabled;
  if (!s.access.empty()) v["access"] = s.access;
  if (!s.projectIds.empty()) v["project_ids"] = s.projectIds;
  return v;
}

Result<MCPServerEdit> mcpServerEditFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return fail("an MCP server must be a JSON object");
  Config c{};
  // Wrapped as a one-entry config file, so the record is decoded by the same code as config.json.
  if (!applyConfigFile(c, dumpJSON(nlohmann::json{{"mcp_servers", nlohmann::json::array({j})}})) ||
      c.mcpServers.size() != 1) {
    return fail("the MCP server record does not decode");
  }
  auto given = [&](const char* key) { return j.contains(key) && !j[key].is_null(); };
  return MCPServerEdit{.record = c.mcpServers.front(),
                       .headersGiven = given("headers"),
                       .envGiven = given("env"),
                       .projectIDsGiven = given("project_ids")};
}

std::shared_mutex& mcpConfigLock() {
  static auto* mu = new std::shared_mutex();  // lives as long as the threads that take it
  return *mu;
}

// An id whose project is not found reads as no project, so it opens no restricted server.
std::string existingSessionProjectID(std::string_view sessionKey) {
  if (sessionKey.empty()) return {};
  std::string id = getSessionPrefs(sessionKey).project;
  if (id.empty() || !getProject(id)) return {};
  return id;
}

bool mcpHasProjectRestrictionsLocked() {
  for (const MCPServerConfig& s : config()->mcpServers) {
    if (mcpRestricted(s)) return true;
  }
  std::shared_lock lk(mcpRegistryLock());
  for (const auto& [name, s] : mcpRegistry()) {
    std::shared_lock rl(s->mu);
    if (mcpRestricted(s->cfg)) return true;
  }
  return false;
}

MCPReady mcpWaitReady(std::string_view name, std::chrono::nanoseconds wait) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + wait;
  MCPReady out;
  while (true) {
    if (auto s = findRunning(name)) {
      std::shared_lock lk(s->mu);
      out = {.healthy = s->healthy, .tools = exposedTools(*s), .lastError = s->lastError};
    }
    const auto now = std::chrono::steady_clock::now();
    if (out.healthy) return out;
    // An error is not final at first: it ends the wait once half the time has passed. With a wait
    // of 12s, a healthy server returns at the next poll, an error after 6s and silence after 12s.
    if (!out.lastError.empty() && now > deadline - wait / 2) return out;
    if (now > deadline) return out;
    std::this_thread::sleep_for(kReadyPoll);
  }
}

Result<ojson> mcpUpsertLocal(bool merge, MCPServerEdit edit) {
  std::unique_lock lk(mcpConfigLock());
  return mcpUpsertLocalLocked(merge, std::move(edit));
}

Result<ojson> mcpUpsertLocalLocked(bool merge, MCPServerEdit edit) {
  MCPServerConfig& rec = edit.record;
  rec.name = trimmed(rec.name);
  const auto cfg = config();
  const MCPServerConfig* existing = nullptr;
  for (const MCPServerConfig& s : cfg->mcpServers) {
    if (s.name == rec.name) existing = &s;
  }
  // An edit without access inherits the stored rule. This must come before mcpValidate, which
  // would turn an empty access without ids into "global" and so open a server restricted to, say,
  // project p1 to every conversation.
  if (existing != nullptr && trimSpace(rec.access).empty()) {
    rec.access = existing->access;
    if (rec.access.empty() && !existing->projectIds.empty()) rec.access = "projects";
    if (!edit.projectIDsGiven) rec.projectIds = existing->projectIds;
  }
  if (auto problem = mcpValidate(rec)) return fail(*problem);
  if (existing != nullptr && merge) {
    // Masked values are replaced by the stored ones before saving; without merge the maps are
    // stored just as given.
    rec.headers = mergeSecrets(existing->headers, edit.headersGiven ? std::optional(rec.headers) : std::nullopt);
    rec.env = mergeSecrets(existing->env, edit.envGiven ? std::optional(rec.env) : std::nullopt);
  }
  TRY(saveAndApply([&](Config& c) {
    // Looked up again by name, since existing points into the cfg snapshot and not into the Config
    // being edited. Replacing in place keeps the order of the list.
    auto it = std::ranges::find_if(c.mcpServers, [&](const MCPServerConfig& s) { return s.name == rec.name; });
    if (it == c.mcpServers.end()) {
      c.mcpServers.push_back(rec);
    } else {
      *it = rec;
    }
  }));
  MCPReady ready;
  // A disabled server is not waited for and shows as unhealthy with no tools. One that does not
  // get ready is no error either: the record stays saved and the view carries its last error, if
  // there is one.
  if (rec.enabled) {
    ready = mcpWaitReady(rec.name, kReadyWait);
    KLOG("[mcp] {}: {} by operator/agent — healthy={} tools={} err={}", rec.name, "upserted", ready.healthy,
         ready.tools.size(), quote(ready.lastError));
  }
  ojson view = mcpRecordView(rec);
  view["healthy"] = ready.healthy;
  view["tool_count"] = ready.tools.size();
  if (!ready.tools.empty()) view["tools"] = ready.tools;
  if (!ready.lastError.empty()) view["last_error"] = ready.lastError;
  return view;
}

Status mcpRemoveLocal(std::string_view name) {
  std::unique_lock lk(mcpConfigLock());
  return mcpRemoveLocalLocked(name);
}

Status mcpRemoveLocalLocked(std::string_view name) {
  const auto cfg = config();
  // Checked first, so an unknown name is an error and causes no save. The name is compared
  // untrimmed.
  if (std::ranges::none_of(cfg->mcpServers, [&](const MCPServerConfig& s) { return s.name == name; })) {
    return failf("no MCP server named {}", quote(name));
  }
  std::size_t left = 0;
  return saveAndApply([&](Config& c) {
    std::erase_if(c.mcpServers, [&](const MCPServerConfig& s) { return s.name == name; });
    left = c.mcpServers.size();
    KLOG("[mcp] removed server {} ({} still configured)", quote(name), left);
  });
}

Status mcpApplyLocal() {
  TRY(saveConfig());
  applyMCPServers(config()->mcpServers, mcpAutoApprove());
  return {};
}

std::vector<ojson> mcpListLocalViews(bool withTools) {
  std::shared_lock lk(mcpConfigLock());
  std::vector<ojson> views;
  for (const MCPServerConfig& s : config()->mcpServers) {
    ojson v = mcpRecordView(s);
    bool healthy = false;
    std::string lastError;
    std::string notice;
    std::vector<std::string> tools;
    // A configured server that is not in the registry is still listed, as unhealthy with no tools.
    if (auto running = findRunning(s.name)) {
      std::shared_lock rl(running->mu);
      healthy = running->healthy;
      lastError = running->lastError;
      notice = mcpToolNoticeLocked(*running);
      tools = exposedTools(*running);
    }
    v["healthy"] = healthy;
    v["tool_count"] = tools.size();
    if (withTools && !tools.empty()) v["tools"] = tools;
    if (!lastError.empty()) v["last_error"] = lastError;
    if (!notice.empty()) v["tool_notice"] = notice;
    views.push_back(std::move(v));
  }
  std::ranges::stable_sort(views, [](const ojson& a, const ojson& b) {
    return a["name"].get<std::string>() < b["name"].get<std::string>();
  });
  return views;
}

}  // namespace kelto
