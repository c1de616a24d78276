// Reconcile, connection attempts, the watchdog and the health report of the MCP servers.
#include "mcp/mcp_client_supervisor.hpp"

#include <thread>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "core/json_response.hpp"
#include "core/tool_catalog_generation.hpp"
#include "mcp/mcp_manage.hpp"
#include "mcp/mcp_tool_list.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

// A watchdog gives up once the failure count has reached this and its latest attempt began less
// than the window ago. The window runs from that one attempt, not across all five failures.
constexpr int kGiveUpFailures = 5;
constexpr auto kGiveUpWindow = 5min;
// Longer than the longest default back-off plus an attempt (30min + 30s), so a run of back-to-back
// failures keeps its count.
constexpr auto kFailureReset = 1h;

// registryMu guards both registry and autoApprove. The timing has its own mutex, so tasks can read
// it without touching the registry lock.
struct Shared {
  std::shared_mutex registryMu;
  MCPRegistry registry;
  bool autoApprove = false;
  std::mutex timingMu;
  MCPTiming timing;
  WaitGroup tasks;  // start tasks and watchdogs in flight
};

Shared& shared() {
  static Shared* s = new Shared();  // outlives the tasks that may still end during exit
  return *s;
}

// Returns a copy, so one watchdog round or connection attempt works with a single consistent set
// of values.
MCPTiming timing() {
  std::lock_guard lk(shared().timingMu);
  return shared().timing;
}

void runTask(std::function<void()> fn) {
  // Counted before the thread exists; otherwise a wait in stopMCPServers could see zero while a
  // task is about to begin.
  shared().tasks.add();
  std::thread([fn = std::move(fn)] {
    fn();
    shared().tasks.done();
  }).detach();
}

void watchdog(const std::shared_ptr<MCPServer>& s);

void startWatchdog(const std::shared_ptr<MCPServer>& s) {
  {
    std::unique_lock lk(s->mu);
    // Tested and set under one hold of the record lock, so a server has at most one watchdog, and
    // a server already shut down gets none.
    if (s->watchdogRunning || s->life.ctx.done()) return;
    s->watchdogRunning = true;
  }
  runTask([s] {
    watchdog(s);
    std::unique_lock lk(s->mu);
    // Cleared once the loop has returned, so that a later lost connection can start a new
    // watchdog.
    s->watchdogRunning = false;
  });
}

// The connection ended by itself: the server is unhealthy until the watchdog reconnects it.
void connectionLost(const std::weak_ptr<MCPServer>& weak, const MCPClient* client, const std::string& why) {
  // A weak reference, because the record owns the client and the client owns this handler; a
  // strong one would form a cycle and keep both alive.
  auto s = weak.lock();
  if (!s) return;
  {
    std::unique_lock lk(s->mu);
    // Ignores a client that has been replaced or taken out by a shutdown, and one whose attempt
    // has not yet installed it. A late report from an old connection therefore cannot mark its
    // successor unhealthy.
    if (s->client.get() != client || !s->healthy) return;
    s->healthy = false;
    s->lastError = why;
  }
  // Its tools leave the catalogue until it is back.
  bumpToolCatalogGeneration();
  KLOG("[mcp] {}: connection lost: {}", s->cfg.name, why);
  // Cuts short the healthy wait of a running watchdog; the call after it covers a server that has
  // none, such as an HTTP server that connected at the first try.
  s->wake.notify();
  startWatchdog(s);
}

// Takes the record lock itself, so the caller must not hold it.
std::size_t toolCount(const MCPServer& s) {
  std::shared_lock lk(s.mu);
  return s.tools.size();
}

bool sameMap(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if ((it == b.end() ? std::string() : it->second) != v) return false;
  }
  return true;
}

// Each round waits a back-off, then either idles while the server is healthy or makes one attempt.
// With the default timing and a failed initial connect, the waits are 5s, 5s, 30s, 5min and 30min:
// the first round resets the count because no restart is recorded yet, and after the fifth failed
// attempt the loop gives up.
void watchdog(const std::shared_ptr<MCPServer>& s) {
  const Context& life = s->life.ctx;
  const std::string& name = s->cfg.name;
  while (!life.done()) {
    const MCPTiming t = timing();
    int failures = 0;
    std::optional<std::chrono::steady_clock::time_point> lastRestart;
    {
      std::shared_lock lk(s->mu);
      failures = s->failures;
      lastRestart = s->lastRestart;
    }
    if (failures >= kGiveUpFailures && lastRestart && t.clock->now() - *lastRestart < kGiveUpWindow) {
      KLOG("[mcp] {}: 5 failures within 5min — giving up", name);
      std::unique_lock lk(s->mu);
      s->healthy = false;
      return;
    }
    // The index stops at 4, the last of the five back-off entries. A sleep cut short by the end of
    // the server's life ends the watchdog.
    if (!t.clock->sleep(life, t.backoff[static_cast<std::size_t>(std::min(failures, 4))])) return;
    bool healthy = false;
    {
      std::unique_lock lk(s->mu);
      // Compares with the restart time read at the top of the round, before this round's own
      // attempt is recorded.
      if (!lastRestart || t.clock->now() - *lastRestart > kFailureReset) s->failures = 0;
      healthy = s->healthy;
    }
    if (healthy) {
      (void)s->wake.waitFor(life, t.healthyPoll);  // woken early when the connection ends
      // Back to the top rather than straight to an attempt: after a lost connection the zero
      // failure count gives the first back-off, 1s by default, before reconnecting.
      continue;
    }
    KLOG("[mcp] {}: watchdog reconnect attempt", name);
    {
      std::unique_lock lk(s->mu);
      // Stamped before the attempt, so the time an attempt takes counts towards the give-up and
      // reset windows. The steady time serves those comparisons, the wall time the health report.
      s->lastRestart = t.clock->now();
      s->lastRestartWall = t.clock->wallNow();
    }
    if (auto st = connectAndDiscover(life, s); !st) {
      {
        std::unique_lock lk(s->mu);
        s->lastError = st.error().text();
        ++s->failures;
      }
      KLOG("[mcp] {}: reconnect failed: {}", name, st.error().text());
    } else {
      KLOG("[mcp] {}: reconnected, {} tools", name, toolCount(*s));
    }
  }
}

}  // namespace

std::shared_mutex& mcpRegistryLock() { return shared().registryMu; }
MCPRegistry& mcpRegistry() { return shared().registry; }
// For callers that already hold the registry lock; locking a shared_mutex twice on one thread is
// undefined behaviour.
bool mcpAutoApproveLocked() { return shared().autoApprove; }
bool mcpAutoApprove() {
  std::shared_lock lk(mcpRegistryLock());
  return shared().autoApprove;
}

void setMCPTimingForTesting(MCPTiming t) {
  std::lock_guard lk(shared().timingMu);
  shared().timing = t;
}

// True when a running server must be restarted. The name and the enabled flag are not compared,
// since applyMCPServers matches by name and deals with enabled first. The order of args counts:
// swapping two of them is a change.
bool mcpConfigChanged(const MCPServerConfig& a, const MCPServerConfig& b) {
  return a.transport != b.transport || a.command != b.command || a.url != b.url ||
         a.timeoutSeconds != b.timeoutSeconds || a.args != b.args || !sameMap(a.headers, b.headers) ||
         !sameMap(a.env, b.env) || a.toolsInclude != b.toolsInclude || a.toolsExclude != b.toolsExclude ||
         a.access != b.access || a.projectIds != b.projectIds;
}

std::vector<std::string> mcpChildEnvironment(const std::vector<std::string>& agentEnv,
                                             const std::map<std::string, std::string>& extra) {
  static constexpr std::array<std::string_view, 9> kKept = {"PATH", "HOME",   "USER", "LOGNAME", "SHELL",
                                                            "TERM", "TMPDIR", "TZ",   "LANG"};
  std::vector<std::string> env;
  for (const std::string& entry : agentEnv) {
    // The name is matched whole: "PATH=/bin" is kept and "PATHX=1" dropped, while "LC_ALL=C"
    // passes by its prefix. An entry without '=' is taken as a name in full.
    const std::string_view key = std::string_view(entry).substr(0, entry.find('='));
    if (std::ranges::find(kKept, key) != kKept.end() || key.starts_with("LC_")) env.push_back(entry);
  }
  std::vector<std::string> set;
  for (const auto& [k, v] : extra) set.push_back(k + "=" + v);
  return editEnvironment(std::move(env), set);
}

Status connectAndDiscover(const Context& ctx, const std::shared_ptr<MCPServer>& s) {
  // Lock order is discovery before record. Health is checked after the wait for discovery, so a
  // caller queued behind a successful attempt returns without opening a second connection.
  std::lock_guard discovery(s->discovery);
  {
    std::shared_lock lk(s->mu);
    if (s->healthy) return {};
  }
  return connectAndDiscoverLocked(ctx, s);
}

// On failure the record is left as it was and the error returned; counting it and storing
// lastError is up to the caller.
Status connectAndDiscoverLocked(const Context& ctx, const std::shared_ptr<MCPServer>& s) {
  const MCPTiming t = timing();
  // One limit for the whole attempt: initialize and the tool listing share it, they do not get 30s
  // each.
  auto attempt = withTimeout(ctx, t.attemptLimit);
  const Context& actx = attempt.ctx;
  if (auto err = actx.err()) return fail(*err);
  MCPServerConfig cfg;
  {
    std::shared_lock lk(s->mu);
    // Copied so that the record lock is not held while the server is being talked to.
    cfg = s->cfg;
  }
  // The handler identifies the client by address; it is set before the client exists.
  auto holder = std::make_shared<const MCPClient*>(nullptr);
  auto lost = [weak = std::weak_ptr<MCPServer>(s), holder](const std::string& why) {
    connectionLost(weak, *holder, why);
  };
  std::shared_ptr<MCPClient> client;
  if (cfg.transport == "http") {
    auto made = newHTTPMCPClient({.url = cfg.url, .headers = cfg.headers, .transport = {}, .onClosed = lost});
    if (!made) return failWrap("http transport", made.error());
    client = std::move(*made);
  } else if (cfg.transport == "stdio") {
    auto made = startStdioMCPClient({.name = cfg.name,
                                     .command = cfg.command,
                                     .args = cfg.args,
                                     .env = mcpChildEnvironment(currentEnvironment(), cfg.env),
                                     .onClosed = lost});
    if (!made) return failWrap("stdio start", made.error());
    client = std::move(*made);
  } else {
    return failf("unknown transport: {}", cfg.transport);
  }
  *holder = client.get();
  auto version = client->initialize(actx, "kelto-agent", config()->version);
  if (!version) {
    // The record does not know this client yet, so no shutdown would close it; each failure from
    // here on has to do so itself.
    client->close();
    return failWrap("initialize", version.error());
  }
  auto tools = client->listTools(actx);
  if (!tools) {
    client->close();
    return failWrap("list tools", tools.error());
  }
  MCPToolList kept = mcpKeepTools(cfg.name, std::move(*tools));
  if (!kept.notice.empty()) KLOG("[mcp] {}: {}", cfg.name, kept.notice);
  std::shared_ptr<MCPClient> previous;
  {
    std::unique_lock lk(s->mu);
    // Checked again under the record lock because shutdownMCPServerLocked cancels the life first
    // and takes the client out under this lock afterwards. Either the cancel is seen here, or the
    // shutdown finds the client installed below; in both cases it gets closed.
    std::optional<Error> ended = actx.err();
    if (!ended) ended = s->life.ctx.err();
    if (ended) {
      // Released before closing, since the closed handler takes the same lock.
      lk.unlock();
      client->close();
      return fail(*ended);
    }
    // Client, tools and offered names change under one hold of the lock, because offered runs
    // parallel to tools and readers must not see a mix of two listings.
    previous = std::exchange(s->client, client);
    s->tools = std::move(kept.tools);
    s->offered = std::move(kept.offered);
    s->toolNotice = std::move(kept.notice);
    s->budgetNotice.clear();
    s->healthy = true;
    s->lastError.clear();
    s->failures = 0;
    bumpToolCatalogGeneration();
  }
  // By now the record holds the new client, so an end reported by the old one is ignored in
  // connectionLost.
  if (previous) previous->close();
  return {};
}

// The caller holds the write side of the registry lock. The record is registered before anything
// connects, so the health report shows the server while it is still connecting or when it cannot
// start.
void startMCPServerLocked(const MCPServerConfig& cfg) {
  auto s = std::make_shared<MCPServer>();
  s->cfg = cfg;
  mcpRegistry()[cfg.name] = s;
  // A record nobody validated may be unusable: it is shown with its problem, never started.
  if (auto problem = mcpStartProblem(cfg)) {
    s->lastError = *problem;
    KLOG("[mcp] {}: not started: {}", cfg.name, *problem);
    return;
  }
  // Connecting on a task of its own keeps a slow server from holding up the reconcile and the
  // registry lock. The lambda's shared pointer keeps the record alive even after it leaves the
  // registry.
  runTask([s] {
    const std::string& name = s->cfg.name;
    auto st = connectAndDiscover(s->life.ctx, s);
    if (!st) {
      {
        std::unique_lock lk(s->mu);
        s->lastError = st.error().text();
        ++s->failures;
      }
      KLOG("[mcp] {}: initial connect failed: {}", name, st.error().text());
      startWatchdog(s);
      return;
    }
    KLOG("[mcp] {}: connected, discovered {} tools", name, toolCount(*s));
    // A stdio server is watched from its first connection; an HTTP server gets its watchdog when a
    // connection is lost.
    if (s->cfg.transport == "stdio") startWatchdog(s);
  });
}

// Does not wait for the server's tasks and does not remove the record from the registry; both are
// left to the caller.
void shutdownMCPServerLocked(MCPServer& s) {
  // Must come before the client is taken out: an attempt finishing in between then sees the cancel
  // and closes its own client.
  s.life.cancel();
  std::shared_ptr<MCPClient> client;
  {
    std::unique_lock lk(s.mu);
    client = std::exchange(s.client, nullptr);
    s.healthy = false;
  }
  // Closed outside the record lock: a closing child's reader may be reporting its end under it.
  if (client) client->close();
}

void applyMCPServers(const std::vector<MCPServerConfig>& desired, bool autoApprove) {
  std::unique_lock lk(mcpRegistryLock());
  shared().autoApprove = autoApprove;
  std::map<std::string, const MCPServerConfig*> byName;
  // When a name occurs twice in the list, the later entry wins.
  for (const MCPServerConfig& c : desired) byName[c.name] = &c;
  MCPRegistry& reg = mcpRegistry();
  for (auto it = reg.begin(); it != reg.end();) {
    // A copy, because the key is destroyed by erase and the name is still needed.
    const std::string name = it->first;
    auto want = byName.find(name);
    if (want != byName.end() && want->second->enabled) {
      MCPServerConfig running;
      {
        std::shared_lock rl(it->second->mu);
        running = it->second->cfg;
      }
      if (mcpConfigChanged(running, *want->second)) {
        KLOG("[mcp] {}: config changed, restarting", name);
        shutdownMCPServerLocked(*it->second);
        // Erased before the start, which stores a new record under the same name. That record
        // sorts before the iterator returned here, so this loop does not visit it again.
        it = reg.erase(it);
        startMCPServerLocked(*want->second);
        continue;
      }
      ++it;
      continue;
    }
    KLOG("[mcp] {}: shutting down (removed or disabled)", name);
    shutdownMCPServerLocked(*it->second);
    it = reg.erase(it);
  }
  for (const auto& [name, cfg] : byName) {
    // Servers kept or restarted above are in the registry already. So is an unchanged one that
    // could not be started; it is tried again when its configuration changes.
    if (!cfg->enabled || reg.contains(name)) continue;
    KLOG("[mcp] {}: starting (transport={})", name, cfg->transport);
    startMCPServerLocked(*cfg);
  }
  bumpToolCatalogGeneration();
}

// The lock is released before the wait, so readers of the registry are not blocked until the
// deadline. Tasks still running then are logged and left to end on their own.
void stopMCPServers(std::chrono::steady_clock::time_point deadline) {
  {
    std::unique_lock lk(mcpRegistryLock());
    for (auto& [name, s] : mcpRegistry()) shutdownMCPServerLocked(*s);
    mcpRegistry().clear();
    bumpToolCatalogGeneration();
  }
  auto wait = withDeadline(Context::background(), deadline);
  if (!shared().tasks.wait(wait.ctx)) KLOG("[mcp] some server tasks were still running at stop");
}

std::string mcpToolNoticeLocked(const MCPServer& s) {
  // With at least one notice empty, joining them needs no separator: "a" and "" give "a", while
  // "a" and "b" give "a; b".
  if (s.toolNotice.empty() || s.budgetNotice.empty()) return s.toolNotice + s.budgetNotice;
  return s.toolNotice + "; " + s.budgetNotice;
}

std::vector<std::string> runningMCPServerNames() {
  std::shared_lock lk(mcpRegistryLock());
  std::vector<std::string> names;
  for (const auto& [name, s] : mcpRegistry()) names.push_back(name);
  return names;
}

// Takes the registry lock, then each record lock in turn, the same order as the reconcile. The
// last_error, tool_notice and last_restart keys are left out when there is nothing to report.
nlohmann::ordered_json MCPHealth() {
  std::shared_lock lk(mcpRegistryLock());
  nlohmann::ordered_json servers = nlohmann::ordered_json::array();
  for (const auto& [name, s] : mcpRegistry()) {
    std::shared_lock rl(s->mu);
    nlohmann::ordered_json tools = nlohmann::ordered_json::array();
    for (const MCPToolInfo& t : s->tools) tools.push_back(t.name);
    nlohmann::ordered_json v = {{"name", name},           {"transport", s->cfg.transport},
                                {"healthy", s->healthy},  {"failures", s->failures},
                                {"tools", std::move(tools)}};
    if (!s->lastError.empty()) v["last_error"] = s->lastError;
    if (std::string notice = mcpToolNoticeLocked(*s); !notice.empty()) v["tool_notice"] = std::move(notice);
    if (s->lastRestartWall) v["last_restart"] = formatRFC3339Local(*s->lastRestartWall);
    servers.push_back(std::move(v));
  }
  // Read before the array is moved into the answer, after which its size would no longer be the
  // count.
  const std::size_t count = servers.size();
  return {{"servers", std::move(servers)}, {"mcp_auto_approve", shared().autoApprove}, {"count", count}};
}

void handleMCPHealth(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    jsonError(w, 405, "method not allowed");
    return;
  }
  jsonResponse(w, 200, MCPHealth());
}

}  // namespace kelto
