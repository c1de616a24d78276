// The MCP card's routes: the configured servers with their state, edits that keep masked
// secrets, and the on-demand tool refresh of one running server.
#include "webui/mcp_settings.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "core/tool_catalog_generation.hpp"
#include "mcp/mcp_client_supervisor.hpp"
#include "mcp/mcp_manage.hpp"
#include "mcp/mcp_tool_list.hpp"

namespace kelto {
namespace {

using OJson = nlohmann::ordered_json;
using json = nlohmann::json;

constexpr size_t kServerBodyLimit = 65536;
constexpr size_t kRefreshBodyLimit = 4096;
// One budget for the whole refresh, including a reconnect if listing fails because the session has
// ended.
constexpr auto kRefreshLimit = std::chrono::seconds(30);

// Built afresh on each call, so an answer sent after an edit or a removal shows the list as it
// then stands.
OJson serverList() {
  OJson list = OJson::array();
  for (auto& view : mcpListLocalViews(true)) list.push_back(std::move(view));
  return list;
}

void servePost(http::ResponseWriter& w, http::Request& r) {
  auto body = r.readBody(kServerBodyLimit);
  // Parsing runs with exceptions off. An unreadable or oversized body becomes the same discarded
  // value as bad JSON, so one check covers both.
  const json doc = body ? json::parse(*body, nullptr, false) : json(json::value_t::discarded);
  if (doc.is_discarded() || !doc.is_object()) return jsonError(w, 400, "invalid JSON");
  auto edit = mcpServerEditFromJSON(doc);
  if (!edit) return jsonError(w, 400, "invalid JSON");
  auto view = mcpUpsertLocal(true, std::move(*edit));
  if (!view) return jsonError(w, 400, view.error().text());
  jsonResponse(w, 200, OJson{{"ok", true}, {"server", std::move(*view)}, {"servers", serverList()}});
}

// Returns a shared owner, so the server object stays alive after the registry lock is released,
// even if its entry is removed meanwhile.
std::shared_ptr<MCPServer> runningServer(std::string_view name) {
  std::shared_lock lk(mcpRegistryLock());
  auto it = mcpRegistry().find(std::string(name));
  return it == mcpRegistry().end() ? nullptr : it->second;
}

// The session is gone when the client reported its own end (the server forgot the session or
// the child exited): the record then no longer counts this client as healthy.
bool sessionEnded(const MCPServer& s, const std::shared_ptr<MCPClient>& client, const Error& err) {
  // Recognises these cases by the wording of the client's error, so the two phrases must stay in
  // step with the messages the client produces.
  const std::string& text = err.text();
  if (text.find("session expired") != std::string::npos ||
      text.find("connection closed") != std::string::npos)
    return true;
  // Otherwise the record decides: the session also counts as ended if another client has taken
  // this one's place or the server is marked unhealthy.
  std::shared_lock lk(s.mu);
  return s.client != client || !s.healthy;
}

// The caller must hold s->discovery, as refreshMCPTools does. A healthy client is asked for its
// list directly; a missing, unhealthy or ended one leads to a full reconnect, which does its own
// discovery.
Status listAgain(const Context& ctx, const std::shared_ptr<MCPServer>& s) {
  std::shared_ptr<MCPClient> client;
  bool healthy = false;
  {
    // Copies the client and its health under the lock and lets go before the remote call, so that
    // readers of the record don't wait on the server.
    std::shared_lock lk(s->mu);
    client = s->client;
    healthy = s->healthy;
  }
  if (!client || !healthy) return connectAndDiscoverLocked(ctx, s);
  auto listed = client->listTools(ctx);
  if (!listed) {
    // Checked before the error is examined, so that a cancel or timeout is reported as itself and
    // doesn't set off a reconnect.
    if (auto ended = ctx.err()) return fail(*ended);
    if (sessionEnded(*s, client, listed.error())) return connectAndDiscoverLocked(ctx, s);
    return fail(Error::wrapping("refresh tools: " + listed.error().text(), listed.error()));
  }
  MCPToolList kept = mcpKeepTools(s->cfg.name, std::move(*listed));
  std::unique_lock lk(s->mu);
  // Looked at again under the exclusive lock, since the server may have been stopped while the
  // list was on its way; a late result is then dropped.
  std::optional<Error> ended = s->life.ctx.err();
  if (!ended) ended = ctx.err();
  if (ended) return fail(*ended);
  // The three fields come from one listing and are replaced under one lock, so that readers
  // holding it never see tools from one listing with the notice of another.
  s->tools = std::move(kept.tools);
  s->offered = std::move(kept.offered);
  s->toolNotice = std::move(kept.notice);
  // Bumped after the new list is in place, so whoever reacts to the new generation finds the new
  // tools once the lock is free.
  bumpToolCatalogGeneration();
  return {};
}

}  // namespace

const Error& errMCPServerNotFound() {
  // Allocated once and never freed, so the reference stays valid even while the process shuts
  // down.
  static const Error* e = new Error("MCP server not found");
  return *e;
}

const Error& errMCPServerNotStarted() {
  static const Error* e = new Error("MCP server is disabled or not started");
  return *e;
}

const Error& errMCPDiscoveryInProgress() {
  static const Error* e = new Error("MCP connection or tool refresh is already in progress");
  return *e;
}

Result<size_t> refreshMCPTools(const Context& ctx, std::string_view name) {
  bool enabled = false;
  {
    std::shared_lock lk(mcpConfigLock());
    const auto cfg = config();
    auto it = std::ranges::find_if(cfg->mcpServers, [&](const MCPServerConfig& s) { return s.name == name; });
    if (it == cfg->mcpServers.end()) return fail(errMCPServerNotFound());
    enabled = it->enabled;
  }
  // A server disabled in the configuration is refused without a registry lookup, even if an entry
  // for it still exists.
  std::shared_ptr<MCPServer> s = enabled ? runningServer(name) : nullptr;
  if (!s) return fail(errMCPServerNotStarted());
  std::unique_lock discovery(s->discovery, std::try_to_lock);
  if (!discovery.owns_lock()) return fail(errMCPDiscoveryInProgress());

  // Ends at the limit, with the caller, or as soon as the server is stopped or reconfigured.
  auto attempt = withTimeout(ctx, kRefreshLimit);
  // If the server's stop was already requested, this callback runs at once, inside the
  // constructor. Being declared after attempt, it is also destroyed first, so it can't fire on a
  // finished attempt.
  std::stop_callback serverGone(s->life.ctx.stopToken(),
                                [cancel = attempt.cancel] { cancel(errCanceled()); });
  if (auto ended = s->life.ctx.err()) return fail(*ended);
  TRY(listAgain(attempt.ctx, s));

  size_t exposed = 0;
  {
    // Counts through the exposure filter, so the number can be lower than the number of tools the
    // server listed.
    std::shared_lock lk(s->mu);
    for (const MCPToolInfo& t : s->tools) exposed += mcpToolExposed(s->cfg, t.name) ? 1 : 0;
  }
  KLOG("[mcp] {}: tools refreshed, {} exposed", std::string(name), exposed);
  return exposed;
}

void uiHandleMCP(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") return jsonResponse(w, 200, OJson{{"servers", serverList()}});
  if (r.method == "POST") return servePost(w, r);
  if (r.method == "DELETE") {
    if (auto st = mcpRemoveLocal(r.query("name")); !st) return jsonError(w, 400, st.error().text());
    return jsonResponse(w, 200, OJson{{"ok", true}, {"servers", serverList()}});
  }
  jsonError(w, 405, "method not allowed");
}

void uiHandleMCPRefresh(http::ResponseWriter& w, http::Request& r) {
  // Set before any check, so that the refusals carry it too.
  w.header().set("Cache-Control", "no-store");
  if (r.method != "POST") return jsonError(w, 405, "method not allowed");
  // The sign-in wrapper checks this too; the route keeps its own promise when mounted elsewhere.
  if (!geminiLiveSameOrigin(r) || !r.headers.get("Content-Type").starts_with("application/json"))
    return jsonError(w, 403, "same-origin JSON request required");
  auto body = r.readBody(kRefreshBodyLimit);
  const json doc = body ? json::parse(*body, nullptr, false) : json(json::value_t::discarded);
  std::string name;
  // A discarded document is not an object, so bad JSON, a missing name and a blank name all end in
  // the same 400 below.
  if (doc.is_object()) {
    if (auto it = doc.find("name"); it != doc.end() && it->is_string())
      name = std::string(trimSpace(it->get<std::string>()));
  }
  if (name.empty()) return jsonError(w, 400, "MCP server name is required");
  auto count = refreshMCPTools(r.ctx(), name);
  if (count)
    return jsonResponse(w, 200, OJson{{"ok", true}, {"tool_count", *count}, {"servers", serverList()}});
  const Error& err = count.error();
  // A failure not matched below counts as the MCP server's own and is answered as a bad gateway. A
  // cancel shares 409 with the busy and not-started cases, since a server stopped or reconfigured
  // during the refresh ends it that way.
  int status = 502;
  if (errorIs(err, errMCPServerNotFound())) {
    status = 404;
  } else if (errorIs(err, errMCPServerNotStarted()) || errorIs(err, errMCPDiscoveryInProgress()) ||
             errorIs(err, errCanceled())) {
    status = 409;
  } else if (errorIs(err, errDeadlineExceeded())) {
    status = 504;
  }
  jsonError(w, status, err.text());
}

}  // namespace kelto
