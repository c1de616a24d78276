// The check-in, the push and the standalone MCP list.
#include "manager/checkin.hpp"

#include <mutex>
#include <pwd.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/outside_errors.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "core/build_info.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/env.hpp"
#include "core/json_response.hpp"
#include "core/manager_address.hpp"
#include "core/manager_link.hpp"
#include "core/store.hpp"
#include "manager/manager_paths.hpp"
#include "manager/sync_config.hpp"
#include "manager/tunnel_client.hpp"
#include "manager/workspace_push.hpp"
#include "models/openai_client.hpp"
#include "models/vision_switch.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

constexpr auto kRetryWait = 30s;
constexpr size_t kAnswerLimit = 32u << 20;
constexpr size_t kPushLimit = 32u << 20;

std::mutex& hooksMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
CheckinHooks& hooksSlot() {
  static auto* h = new CheckinHooks();
  return *h;
}
CheckinHooks currentHooks() {
  std::lock_guard lk(hooksMu());
  return hooksSlot();
}

// The name of the operating-system user; empty when it cannot be read.
std::string osUser() {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr) {
    return {};
  }
  return found->pw_name;
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown";
  return buf;
}

// The check-in's own client, apart from the process transport and its wrappers.
std::shared_ptr<http::Transport> checkinTransport() {
  static auto* t = new std::shared_ptr<http::Transport>(http::newCurlTransport());
  return *t;
}

void logMasked(const std::string& line) { KLOG("{}", maskConfiguredSecrets(line, *config())); }

void runEffects(const AdoptionEffects& fx, const CheckinHooks& h) {
  for (const std::string& line : fx.logs) logMasked(line);
  if (fx.systemPromptSetting) setSetting(Context::background(), "system_prompt", *fx.systemPromptSetting);
  if (fx.allowedIps) {
    if (h.applyAllowedIPs) {
      h.applyAllowedIPs(*fx.allowedIps);
    } else {
      KLOG("[network-access] the allowed-address list is not applied in this build yet");
    }
  }
  if (fx.forgetModelRefusals) {
    clearReasoningRejected();
    reEnableVision();
  }
}

void startParlowickIfReady(const CheckinHooks& h, std::string_view tag) {
  auto cfg = config();
  if (cfg->parlowickURL.empty() || cfg->parlowickBotToken.empty() || !h.startParlowick) return;
  if (h.parlowickRunning && h.parlowickRunning()) return;
  KLOG("[{}] starting Parlowick connector now that config has token+url", tag);
  h.startParlowick();
}

void reloadMailboxes(const CheckinHooks& h) {
  if (h.reloadMailboxes) h.reloadMailboxes();
}

Error decodeError(const Error& cause) { return Error::wrapping("decode: " + cause.text(), cause); }

}  // namespace

void setCheckinHooks(CheckinHooks hooks) {
  std::lock_guard lk(hooksMu());
  hooksSlot() = std::move(hooks);
}

nlohmann::ordered_json checkinRequest(const Config& cfg) {
  return {{"gateway_token", cfg.gatewayToken}, {"agent_username", osUser()}, {"hostname", hostName()},
          {"version", cfg.version},            {"machine_id", readMachineID()}, {"agent_port", cfg.port},
          {"os", kBuildOS},                    {"arch", kBuildArch}};
}

Status checkin(const Context& ctx) {
  auto cfg = config();
  if (cfg->managerHost.empty()) return fail("manager_host not configured");
  if (cfg->gatewayToken.empty()) return fail("gateway_token not configured");
  std::string url = cfg->managerHost;
  while (url.ends_with('/')) url.pop_back();
  url += kManagerCheckinPath;
  // Never guessed: a host without a scheme fails here and the loop tries again.
  if (!hasHTTPScheme(url)) {
    const auto colon = url.find(':');
    const bool named = colon != std::string::npos && url.compare(colon, 3, "://") == 0;
    return failf("unsupported protocol scheme {}", quote(named ? url.substr(0, colon) : ""));
  }
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Authorization", "Bearer " + cfg->gatewayToken);
  req.body = dumpJSON(checkinRequest(*cfg));
  req.options.ipv4Only = true;
  req.options.connectTimeout = 8s;
  req.options.timeout = 15s;
  auto resp = http::fetch(ctx, std::move(req), kAnswerLimit, checkinTransport());
  if (!resp) return fail(http::withoutRequestURL(resp.error(), url));
  if (resp->status >= 400) return failf("manager {}: {}", resp->status, bodyExcerpt(resp->body));
  auto parsed = parseJSON(resp->body);
  if (!parsed) return fail(decodeError(parsed.error()));
  auto answer = decodeCheckinResponse(*parsed);
  if (!answer) return fail(decodeError(answer.error()));

  const CheckinHooks h = currentHooks();
  if (answer->agentID > 0 || answer->config) {
    AdoptionEffects fx;
    Status saved = updateConfig([&](Config& c) {
      if (answer->agentID > 0) c.agentID = answer->agentID;
      if (!answer->config) return;
      adoptCheckinConfig(c, *answer->config, fx);
      if (answer->config->cloudEngine) applyManagedCloudEngine(c, *answer->config->cloudEngine, fx);
    });
    runEffects(fx, h);
    if (!saved) logMasked(fmt::format("[checkin] could not save configuration: {}", saved.error()));
    if (answer->config) {
      startParlowickIfReady(h, "checkin");
      if (config()->agentType == "hermes") {
        if (h.hermesStep) {
          h.hermesStep();
        } else {
          KLOG("[hermes] the Hermes integration is not available in this build yet");
        }
      }
    }
  }
  if (answer->permissions && agentDB()) (void)writePermissions(ctx, *answer->permissions);  // failures are skipped
  if (answer->workspace && !answer->workspace->empty()) (void)applyWorkspaceFiles(*answer->workspace);
  if (h.applyMCPServers) h.applyMCPServers(answer->mcpServers, answer->mcpAutoApprove);
  reloadMailboxes(h);
  return {};
}

void checkinLoop(const Context& ctx) { checkinLoop(ctx, realClock()); }

void checkinLoop(const Context& ctx, const Clock& clock) {
  if (config()->standalone) {
    KLOG("[kelto] standalone mode — skipping manager checkin loop");
    applyStandaloneMCPServers();
    return;
  }
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kRetryWait * managerTimeScale());
  // A manager that stays down answers the same every 30 s, for as long as it is down.
  RepeatedFailureLog failures;
  for (int attempt = 1;; ++attempt) {
    Status st = checkin(ctx);
    if (st) break;
    if (ctx.done()) return;
    if (auto shown = failures.next(st.error().text())) {
      logMasked(fmt::format("[checkin] attempt {} failed: {} — retrying in {}", attempt, *shown,
                            formatDuration(wait)));
    }
    if (!clock.sleep(ctx, wait)) return;
  }
  KLOG("[checkin] handshake OK — keys loaded in memory");
  if (const CheckinHooks h = currentHooks(); h.startHistoryBootstrap) h.startHistoryBootstrap();
}

void handleSync(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return jsonError(w, 405, "method not allowed");
  auto body = r.readBody(kPushLimit);
  if (!body) return jsonError(w, 400, "invalid JSON");
  auto parsed = parseJSON(*body);
  if (!parsed) return jsonError(w, 400, "invalid JSON");
  auto payload = decodeSyncPayload(*parsed);
  if (!payload) return jsonError(w, 400, "invalid JSON");

  const CheckinHooks h = currentHooks();
  bool saveFailed = false;
  if (payload->config) {
    AdoptionEffects fx;
    AdoptionEffects engine;
    // One edit, so no reader sees half a push and the switch reaches config.json with it.
    Status saved = updateConfig([&](Config& c) {
      adoptPushConfig(c, *payload->config, fx);
      if (payload->config->cloudEngine) applyManagedCloudEngine(c, *payload->config->cloudEngine, engine);
    });
    runEffects(fx, h);
    if (saved) {
      KLOG("[sync] Config updated");
    } else {
      // The push goes on in memory, but the manager must not believe its keys are stored.
      saveFailed = true;
      logMasked(fmt::format("[sync] could not save configuration: {}", saved.error()));
    }
    startParlowickIfReady(h, "sync");
    runEffects(engine, h);
  }
  if (payload->permissions && agentDB()) {
    (void)writePermissions(r.ctx(), *payload->permissions);  // failures are skipped
    KLOG("[sync] Permissions updated: {} tools", payload->permissions->size());
  }
  if (payload->workspace) {
    (void)applyWorkspaceFiles(*payload->workspace, WorkspaceFailureLog::kQuiet);
    KLOG("[sync] Workspace updated: {} files", payload->workspace->size());
    reloadMailboxes(h);
  }
  if (saveFailed) return jsonError(w, 500, "could not save configuration");
  jsonResponse(w, 200, nlohmann::ordered_json{{"status", "ok"}});
}

void applyStandaloneMCPServers() {
  const CheckinHooks h = currentHooks();
  std::shared_lock<std::shared_mutex> lk;
  if (h.mcpListLock) lk = std::shared_lock(h.mcpListLock());
  std::vector<MCPServerConfig> list = config()->mcpServers;
  const std::string env(trimSpace(prefixedEnv("MCP_SERVERS")));
  if (!env.empty()) {
    std::optional<Error> bad;
    Config holder{};
    if (auto parsed = parseJSON(env); !parsed) {
      bad = parsed.error();
    } else if (!parsed->is_array()) {
      bad = Error(fmt::format("json: cannot unmarshal {} into Go value of type []mcpServerConfig", jsonKind(*parsed)));
    } else {
      nlohmann::json file = nlohmann::json::object();
      file["mcp_servers"] = std::move(*parsed);
      (void)applyConfigFile(holder, dumpJSON(file));  // an object, so it always applies
    }
    if (bad) {
      KLOG("[mcp] KELTO_MCP_SERVERS: invalid JSON: {}", *bad);
    } else {
      for (MCPServerConfig& s : holder.mcpServers) {
        const bool known =
            std::ranges::any_of(list, [&](const MCPServerConfig& c) { return trimSpace(c.name) == trimSpace(s.name); });
        if (!known) list.push_back(std::move(s));
      }
    }
  }
  if (list.empty()) return;
  KLOG("[mcp] standalone: applying {} MCP server(s) (config.json + env)", list.size());
  if (h.applyMCPServers) h.applyMCPServers(list, false);
}

std::string readMachineID() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (auto text = readFileLimited(path, 4096)) return std::string(trimSpace(*text));
  }
  return {};
}

void applyManagedCloudEngine(bool on) {
  AdoptionEffects fx;
  Status saved = updateConfig([&](Config& c) { applyManagedCloudEngine(c, on, fx); });
  runEffects(fx, currentHooks());
  if (!saved) logMasked(fmt::format("[cloud-engine] could not save configuration: {}", saved.error()));
}

bool managedCloudEngineActive() { return managedCloudEngineActive(*config()); }

void verifyAgentUsername() {
  const std::string expected = config()->agentUsername;
  if (expected.empty()) return;
  const std::string actual = osUser();
  if (actual.empty()) {
    KLOG("[security] WARNING: cannot determine OS user — skipping verification");
    return;
  }
  if (actual != expected) {
    KLOG("[security] expected user {}, running as {} — aborting", quote(expected), quote(actual));
    exitProcess(1);
  }
}

}  // namespace kelto
