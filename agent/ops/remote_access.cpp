// Remote access: the /remote-access actions, the public-mode reply, the restart after a mode
// change and the cloud engine while remote access has no engine of its own.
#include "ops/remote_access.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "cli_engines/engine_labels.hpp"
#include "core/config.hpp"
#include "core/json_response.hpp"
#include "manager/cloud_link.hpp"
#include "manager/manager_services.hpp"
#include "manager/tunnel_dispatch.hpp"
#include "ops/binary_update.hpp"
#include "ops/network_access.hpp"
#include "ops/ops_services.hpp"
#include "ops/web_tls.hpp"

namespace kelto {

namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

constexpr size_t kRemoteAccessBodyLimit = 65536;
constexpr auto kRestartDelay = 1500ms;
constexpr size_t kMaxDeviceIPs = 100;
constexpr int kPasswordLength = 16;
constexpr int kEngineTries = 30;
constexpr std::string_view kAlreadyStandalone =
    "this agent is already standalone — it is managed on its own machine";

std::mutex& remoteAccessLock() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::mutex& restartMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::function<void()>& restartSlot() {
  static auto* fn = new std::function<void()>();
  return *fn;
}

void scheduleRestart() {
  std::function<void()> restart;
  {
    std::lock_guard lk(restartMu());
    restart = restartSlot();
  }
  if (!restart) restart = [] { restartSelf(); };
  std::thread t([restart = std::move(restart)] {
    std::this_thread::sleep_for(kRestartDelay);
    restart();
  });
  pthread_setname_np(t.native_handle(), "remote-restart");
  t.detach();
}

// The decoded body: members of the wrong type fail the whole body, as a typed decode would.
struct RemoteAccessRequest {
  std::string action;
  std::optional<std::vector<std::string>> ips;
  std::string publicURL;
};

std::optional<RemoteAccessRequest> decodeRequest(http::Request& r) {
  auto body = r.readBody(kRemoteAccessBodyLimit);
  if (!body) return std::nullopt;
  RemoteAccessRequest out;
  if (trimSpace(*body).empty()) return out;
  auto j = parseJSON(*body);
  if (!j || !j->is_object()) return std::nullopt;
  auto text = [&](const char* key, std::string& into) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  if (!text("action", out.action) || !text("public_url", out.publicURL)) return std::nullopt;
  if (auto it = j->find("ips"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    out.ips.emplace();
    for (const auto& e : *it) {
      if (!e.is_string()) return std::nullopt;
      out.ips->push_back(e.get<std::string>());
    }
  }
  return out;
}

void errorWithCode(http::ResponseWriter& w, int status, std::string_view error, std::string_view code) {
  jsonResponse(w, status, ojson{{"error", error}, {"code", code}});
}

bool webUIUsable(const Config& c) {
  return c.standalone && c.webuiEnabled && !c.webuiUser.empty() && !c.webuiPassword.empty();
}

std::string fingerprint() {
  const nlohmann::json info = tlsInfo();
  auto it = info.find("fingerprint");
  return it != info.end() && it->is_string() ? it->get<std::string>() : "";
}

// The values a manager delivered, which an unmanaged agent must not keep using.
void clearManagerValues(Config& c) {
  c.anthropicKey.clear();
  c.openaiKey.clear();
  c.tavilyKey.clear();
  c.hubURL.clear();
  c.hubToken.clear();
  c.hermesMCPToken.clear();
  c.gatewayModels.clear();
}

// What both enabling actions set: standalone with remote access, a web UI login of its own, and
// none of the manager's values.
void enterRemoteAccess(Config& c, const std::string& now, const std::string& password) {
  if (!c.remoteAccess) c.remoteAccessPrevTLS = c.webuiTLS;
  c.remoteAccess = true;
  c.remoteAccessSince = now;
  c.standalone = true;
  c.standaloneSince = now;
  if (c.webuiUser.empty()) c.webuiUser = "admin";
  c.webuiPassword = password;
  c.webuiEnabled = true;
  clearManagerValues(c);
}

// Copies the fields a mode change edits. The snapshot stays published after a failed save, and
// a mode the file does not hold must not show as live: these go back.
void copyModeFields(const Config& from, Config& to) {
  to.remoteAccess = from.remoteAccess;
  to.remoteAccessSince = from.remoteAccessSince;
  to.remoteAccessIps = from.remoteAccessIps;
  to.remoteAccessPrevTLS = from.remoteAccessPrevTLS;
  to.remoteAccessPublicURL = from.remoteAccessPublicURL;
  to.remoteAccessLoopback = from.remoteAccessLoopback;
  to.standalone = from.standalone;
  to.standaloneSince = from.standaloneSince;
  to.webuiTLS = from.webuiTLS;
  to.webuiEnabled = from.webuiEnabled;
  to.webuiUser = from.webuiUser;
  to.webuiPassword = from.webuiPassword;
  to.bindAddr = from.bindAddr;
  to.anthropicKey = from.anthropicKey;
  to.openaiKey = from.openaiKey;
  to.tavilyKey = from.tavilyKey;
  to.hubURL = from.hubURL;
  to.hubToken = from.hubToken;
  to.hermesMCPToken = from.hermesMCPToken;
  to.gatewayModels = from.gatewayModels;
}

// Saves the edit; when the save fails, the live mode goes back to what the file still says.
Status changeMode(const std::function<void(Config&)>& edit) {
  const auto before = config();
  Status saved = updateConfig(edit);
  if (!saved) {
    Config restored = *config();
    copyModeFields(*before, restored);
    publishConfig(std::move(restored));
  }
  return saved;
}

std::vector<std::string> allowedList() { return config()->allowedIps.value_or(std::vector<std::string>{}); }

std::string remoteAccessNowText() { return formatRFC3339(std::chrono::system_clock::now()); }

std::string listenAddress(const Config& c) {
  const std::string port = std::to_string(c.port);
  if (c.bindAddr.find(':') != std::string::npos) return "[" + c.bindAddr + "]:" + port;
  return c.bindAddr + ":" + port;
}

ojson publicAnswer(const Config& c, bool restarting) {
  return ojson{{"ok", true},
               {"restarting", restarting},
               {"public_url", c.remoteAccessPublicURL},
               {"listen", listenAddress(c)},
               {"tls", c.webuiTLS},
               {"webui_user", c.webuiUser},
               {"webui_password", c.webuiPassword},
               {"version", c.version}};
}

void remoteAccessEnable(http::ResponseWriter& w) {
  std::lock_guard lk(remoteAccessLock());
  const auto cfg = config();
  if (cfg->standalone && !cfg->remoteAccess) return errorWithCode(w, 409, kAlreadyStandalone, "standalone");
  if (auto [enforces, why] = fwSupported(); !enforces) return errorWithCode(w, 412, why, "firewall_helper");
  if (cfg->remoteAccess && webUIUsable(*cfg) && cfg->webuiTLS) {
    return jsonResponse(w, 200,
                        ojson{{"ok", true},
                              {"restarting", false},
                              {"tls_sha256", fingerprint()},
                              {"port", cfg->port},
                              {"version", cfg->version}});
  }
  if (!tlsCertPaths().configured) {
    if (auto made = ensureSelfSignedCert(false); !made) {
      return jsonError(w, 500, "cannot create the HTTPS certificate: " + made.error().text());
    }
  }
  const std::string sha = fingerprint();
  if (sha.empty()) return jsonError(w, 500, "the HTTPS certificate is not readable");

  const std::string now = remoteAccessNowText();
  const std::string password = randomPassword(kPasswordLength);
  Status saved = changeMode([&](Config& c) {
    enterRemoteAccess(c, now, password);
    c.webuiTLS = true;
  });
  if (!saved) return jsonError(w, 500, "cannot save the configuration: " + saved.error().text());
  const auto after = config();
  KLOG("[remote-access] enabled by the cloud — restarting as an unmanaged agent, HTTPS on :{}", after->port);
  jsonResponse(w, 200,
               ojson{{"ok", true},
                     {"restarting", true},
                     {"tls_sha256", sha},
                     {"port", after->port},
                     {"version", after->version}});
  scheduleRestart();
}

void remoteAccessEnablePublic(http::ResponseWriter& w, const http::Request& r, std::string_view publicURL) {
  if (!remoteAccessSecure(r))
    return jsonError(w, 403, "the web-UI login is only sent over HTTPS or the tunnel");
  auto normal = remoteAccessPublicURL(publicURL);
  if (!normal) return errorWithCode(w, 400, normal.error().text(), "public_url");
  std::lock_guard lk(remoteAccessLock());
  const auto cfg = config();
  if (cfg->standalone && !cfg->remoteAccess) return errorWithCode(w, 409, kAlreadyStandalone, "standalone");
  if (cfg->remoteAccess && webUIUsable(*cfg) && cfg->remoteAccessPublicURL == *normal) {
    return jsonResponse(w, 200, publicAnswer(*cfg, false));
  }
  const std::string now = remoteAccessNowText();
  const std::string password = randomPassword(kPasswordLength);
  Status saved = changeMode([&](Config& c) {
    enterRemoteAccess(c, now, password);
    c.remoteAccessPublicURL = *normal;
    // The public address forwards to a loopback listener; a chosen listen address stays.
    if (!c.listenInterfaces && c.bindAddr.empty()) {
      c.bindAddr = "127.0.0.1";
      c.remoteAccessLoopback = true;
    }
  });
  if (!saved) return jsonError(w, 500, "cannot save the configuration: " + saved.error().text());
  const auto after = config();
  KLOG("[remote-access] enabled by the cloud behind {} — restarting as an unmanaged agent on {}",
       after->remoteAccessPublicURL, listenAddress(*after));
  jsonResponse(w, 200, publicAnswer(*after, true));
  scheduleRestart();
}

void remoteAccessSetIPs(http::ResponseWriter& w, const std::optional<std::vector<std::string>>& ips) {
  if (!ips) return jsonError(w, 400, "ips required");
  auto normal = normalizeAllowedIPs(*ips);
  if (!normal) return jsonError(w, 400, normal.error().text());
  std::lock_guard lk(remoteAccessLock());
  const auto cfg = config();
  if (!cfg->remoteAccess) return jsonError(w, 409, "remote access is off");
  const std::vector<std::string> allowed = cfg->allowedIps.value_or(std::vector<std::string>{});
  size_t total = allowed.size();
  for (const std::string& a : *normal) {
    if (std::find(allowed.begin(), allowed.end(), a) == allowed.end()) ++total;
  }
  if (normal->size() > kMaxDeviceIPs || total > kMaxAllowedIPs)
    return jsonError(w, 400, "too many addresses");
  if (Status saved = updateConfig([&](Config& c) { c.remoteAccessIps = *normal; }); !saved) {
    KLOG("[remote-access] save config: {}", saved.error().text());
  }
  const NetworkAccessState state = applyNetworkAccess(allowedList());
  KLOG("[remote-access] {} app device address(es) open: enforced={} {}", normal->size(), state.enforced,
       state.reason);
  jsonResponse(w, 200, nlohmann::json(state));
}

void remoteAccessDisable(http::ResponseWriter& w) {
  std::lock_guard lk(remoteAccessLock());
  if (!config()->remoteAccess) return jsonResponse(w, 200, ojson{{"ok", true}, {"restarting", false}});
  const bool hadDevices = !config()->remoteAccessIps.empty();
  if (config()->cloudLinked) {
    if (Status left = cloudUnlink(); !left)
      KLOG("[remote-access] leaving the cloud engine: {}", left.error().text());
  }
  Status saved = changeMode([](Config& c) {
    c.remoteAccess = false;
    c.remoteAccessSince.clear();
    c.remoteAccessIps.clear();
    c.remoteAccessPublicURL.clear();
    if (c.remoteAccessLoopback) {
      c.bindAddr.clear();
      c.remoteAccessLoopback = false;
    }
    c.standalone = false;
    c.standaloneSince.clear();
    c.webuiEnabled = false;
    c.webuiPassword.clear();
    c.webuiTLS = c.remoteAccessPrevTLS;
    c.remoteAccessPrevTLS = false;
  });
  if (!saved) return jsonError(w, 500, "cannot save the configuration: " + saved.error().text());
  // Applied once the devices are gone from the saved list, so the firewall follows the file.
  if (hadDevices && fwSupported().first) (void)applyNetworkAccess(allowedList());
  KLOG("[remote-access] disabled by the cloud — restarting as a managed agent");
  jsonResponse(w, 200, ojson{{"ok", true}, {"restarting", true}});
  scheduleRestart();
}

void remoteAccessCredentials(http::ResponseWriter& w, const http::Request& r) {
  const auto cfg = config();
  if (!cfg->remoteAccess || !webUIUsable(*cfg)) return jsonError(w, 409, "remote access is off");
  if (!remoteAccessSecure(r)) return jsonError(w, 403, "the web-UI login is only sent over HTTPS");
  jsonResponse(w, 200, ojson{{"webui_user", cfg->webuiUser}, {"webui_password", cfg->webuiPassword}});
}

}  // namespace

bool remoteAccessSecure(const http::Request& r) { return r.tls || viaTunnel(r); }

nlohmann::json remoteAccessStatus() {
  const auto cfg = config();
  nlohmann::json s = {{"enabled", cfg->remoteAccess},
                      {"since", cfg->remoteAccessSince},
                      {"standalone", cfg->standalone},
                      {"webui", webUIUsable(*cfg)},
                      {"tls", cfg->webuiTLS},
                      {"port", cfg->port},
                      {"version", cfg->version},
                      {"ips", cfg->remoteAccessIps},
                      {"network", currentNetworkAccess()},
                      {"public_url", cfg->remoteAccessPublicURL}};
  if (cfg->webuiTLS) s["tls_sha256"] = fingerprint();
  return s;
}

Result<std::string> remoteAccessPublicURL(std::string_view text) {
  const auto notHTTPS = [] { return fail("public_url must be an https:// address"); };
  std::string_view t = trimSpace(text);
  const size_t sep = t.find("://");
  if (sep == std::string_view::npos || toLowerASCII(t.substr(0, sep)) != "https") return notHTTPS();
  std::string_view rest = t.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) return notHTTPS();
  const size_t slash = rest.find('/');
  const std::string_view host = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (host.find('@') != std::string_view::npos) return notHTTPS();
  if (std::any_of(host.begin(), host.end(), [](char c) {
        return static_cast<unsigned char>(c) <= ' ' || c == '\\' || c == '%' || c == '"' || c == '<' ||
               c == '>';
      })) {
    return notHTTPS();
  }
  // The host name without its port, brackets around an IPv6 address kept apart.
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return notHTTPS();
    name = host.substr(1, close - 1);
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return notHTTPS();
    if (!after.empty()) port = after.substr(1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (name.find(':') != std::string_view::npos) return notHTTPS();
  }
  if (name.empty()) return notHTTPS();
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      port.size() > 5) {
    return notHTTPS();
  }
  std::string_view trimmedPath = path;
  while (trimmedPath.ends_with('/')) trimmedPath.remove_suffix(1);
  if (!trimmedPath.empty()) return fail("public_url must be the site's root, without a path");
  return "https://" + std::string(host);
}

void handleRemoteAccess(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return jsonError(w, 405, "POST only");
  auto req = decodeRequest(r);
  if (!req) return jsonError(w, 400, "invalid JSON");
  const std::string& action = req->action;
  if (action.empty() || action == "status") return jsonResponse(w, 200, remoteAccessStatus());
  if (action == "enable") return remoteAccessEnable(w);
  if (action == "enable_public") return remoteAccessEnablePublic(w, r, req->publicURL);
  if (action == "disable") return remoteAccessDisable(w);
  if (action == "ips") return remoteAccessSetIPs(w, req->ips);
  if (action == "credentials") return remoteAccessCredentials(w, r);
  jsonError(w, 400, "unknown action");
}

bool remoteAccessWantsCloudEngine() {
  const auto cfg = config();
  return cfg->remoteAccess && !cfg->cloudLinked && !engineReady() && !cfg->gatewayToken.empty() &&
         !trimSpace(cfg->managerHost).empty();
}

void remoteAccessCloudEngineLoop(const Context& ctx, const Clock& clock,
                                 const std::function<Status()>& cloudUse) {
  auto delay = std::chrono::seconds(5);
  for (int attempt = 1; attempt <= kEngineTries && remoteAccessWantsCloudEngine(); ++attempt) {
    Status used = cloudUse();
    if (used) {
      const auto cfg = config();
      KLOG("[remote-access] engine: the cloud's /v1 at {}, model {}", cfg->managerHost, cfg->anthropicModel);
      return;
    }
    if (attempt == 1 || attempt % 5 == 0) {
      KLOG("[remote-access] no engine yet — the cloud's /v1 did not answer ({}); retrying",
           used.error().text());
    }
    if (attempt == kEngineTries) return;
    if (!clock.sleep(ctx, delay)) return;
    if (delay < std::chrono::seconds(300)) delay *= 2;
  }
}

void remoteAccessCloudEngineLoop(const Context& ctx) {
  remoteAccessCloudEngineLoop(ctx, realClock(), cloudUseEngine);
}

void setRemoteAccessRestartForTesting(std::function<void()> restart) {
  std::lock_guard lk(restartMu());
  restartSlot() = std::move(restart);
}

}  // namespace kelto
