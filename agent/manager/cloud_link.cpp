// The cloud account link: the status the settings page shows, the device-code flow and the pasted
// token, the cloud engine, leaving the cloud, and the heartbeat.
#include "manager/cloud_link.hpp"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/build_info.hpp"
#include "core/config.hpp"
#include "core/config_commit.hpp"
#include "core/env.hpp"
#include "core/json_response.hpp"
#include "core/manager_address.hpp"
#include "core/manager_link.hpp"
#include "manager/checkin.hpp"
#include "manager/manager_client.hpp"
#include "manager/manager_services.hpp"
#include "manager/sync_config.hpp"
#include "models/model_catalog.hpp"
#include "models/model_services.hpp"
#include "models/openai_client.hpp"
#include "models/provider_identity.hpp"
#include "models/vision_switch.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kCloudAnswerMax = 1u << 20;
constexpr size_t kActionBodyMax = 65536;

// ---- timing and tasks ----

std::mutex& timingMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::optional<CloudTiming>& timingOverride() {
  static auto* t = new std::optional<CloudTiming>();
  return *t;
}

double cloudTimeScale() {
  const char* v = std::getenv("KELTO_CLOUD_TIME_SCALE");
  if (v == nullptr || *v == '\0') return 1.0;
  char* end = nullptr;
  const double f = std::strtod(v, &end);
  return end != v && *end == '\0' && f > 0 && f <= 1 ? f : 1.0;
}

std::mutex& starterMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
CloudTaskStarter& starter() {
  static auto* s = new CloudTaskStarter();
  return *s;
}

void startTask(std::string name, std::function<void(const Context&)> fn) {
  CloudTaskStarter start;
  {
    std::lock_guard lk(starterMu());
    start = starter();
  }
  if (start) return start(std::move(name), std::move(fn));
  std::thread([fn = std::move(fn)] { fn(Context::background()); }).detach();
}

// ---- state ----

// The link in progress, under its lock. `generation` names the poller that may act on it.
struct PendingLink {
  std::mutex mu;
  std::uint64_t generation = 0;
  std::string code, deviceSecret, verifyURL, base;
  SteadyClock::time_point expiry{};
  int interval = 0;
  std::string status, error, agentName;
  // The last approved answer, for "retry".
  std::string retryToken, retryHost, retryName;
  std::int64_t retryID = 0;
};
PendingLink& pending() {
  static auto* p = new PendingLink();
  return *p;
}

struct HeartbeatState {
  std::mutex mu;
  bool loopStarted = false;
  std::optional<SysTime> last{};
  std::string error, agentName;
  double balanceUSD = 0;
  bool balanceOK = false;
};
HeartbeatState& heartbeat() {
  static auto* h = new HeartbeatState();
  return *h;
}

// ---- small helpers ----

std::string cloudBase(const Config& cfg) {
  if (std::string base(trimBaseURL(cfg.cloudURL)); !base.empty()) return base;
  if (cfg.cloudLinked) {
    if (std::string host(trimBaseURL(cfg.managerHost)); !host.empty()) return host;
  }
  return std::string(kMakerAPIBase);
}

// The desktop app sets the parent's pid when it starts the agent.
std::string cloudAppName() { return prefixedEnv("PARENT_PID").empty() ? "kelto-agent" : "kelto-mac"; }

std::string osHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string cloudEngineDesc(const Config& cfg) {
  std::string out;
  if (cfg.agentType == "claude-code") {
    out = "Claude Code CLI";
  } else if (cfg.agentType == "gemini-cli") {
    out = "Gemini CLI";
  } else if (cfg.provider == "openai_compat" && isPlimboURL(cfg.openaiCompatURL)) {
    out = "Plimbo · " + cfg.anthropicModel;
  } else if (cfg.provider == "openai_compat") {
    out = "OpenAI-compatible " + cfg.openaiCompatURL + " · " + cfg.anthropicModel;
  } else if (!cfg.provider.empty()) {
    out = cfg.provider + " · " + cfg.anthropicModel;
  } else {
    out = "none";
  }
  return std::string(trimSpace(out));
}

void cloudLogMasked(const std::string& line) { KLOG("{}", maskConfiguredSecrets(line, *config())); }

struct CloudAnswer {
  int status = 0;
  std::string body;
};

Result<CloudAnswer> cloudCall(const Context& ctx, std::string_view method, std::string_view base,
                              std::string_view path, const json* payload, std::string_view token) {
  http::ClientRequest req;
  req.method = std::string(method);
  std::string url(base);
  while (url.ends_with('/')) url.pop_back();
  req.url = url + std::string(path);
  if (payload != nullptr) req.body = dumpJSON(*payload);
  req.headers.set("Content-Type", "application/json");
  if (!token.empty()) req.headers.set("Authorization", "Bearer " + std::string(token));
  req.options.timeout = cloudTiming().requestTimeout;
  auto resp = http::defaultTransport()->roundTrip(ctx, std::move(req));
  if (!resp) return fail(http::withoutRequestURL(resp.error(), url + std::string(path)));
  CloudAnswer out{resp->status, resp->body->readUpTo(kCloudAnswerMax)};
  resp->body->close();
  return out;
}

std::string text(const json& obj, std::string_view key) {
  std::string out;
  (void)readField(obj, key, out);
  return out;
}
std::int64_t integer(const json& obj, std::string_view key) {
  std::int64_t out = 0;
  (void)readField(obj, key, out);
  return out;
}

// The cloud status of one snapshot, with the heartbeat and pending link read under their locks.
json statusOf(const Config& cfg) {
  json out = {{"linked", cfg.cloudLinked}, {"default_cloud", cloudBase(cfg)}, {"app", cloudAppName()}};
  if (cfg.remoteAccess) {
    out["remote_access"] = true;
    if (!cfg.cloudLinked) {
      out["engine_cloud"] = false;
      out["engine_desc"] = cloudEngineDesc(cfg);
    }
  }
  if (cfg.cloudLinked) {
    const bool engineCloud = cloudEngineActive(cfg);
    out["host"] = cfg.managerHost;
    out["agent_id"] = cfg.agentID;
    {
      HeartbeatState& h = heartbeat();
      std::lock_guard lk(h.mu);
      out["agent_name"] = h.agentName;
      out["balance_usd"] = h.balanceUSD;
      // Before a heartbeat answered, nothing says the balance is short.
      out["balance_ok"] = h.balanceOK || !h.last;
      out["last_heartbeat"] = h.last ? formatRFC3339Nano(*h.last) : "0001-01-01T00:00:00Z";
      out["heartbeat_error"] = h.error;
    }
    out["model"] = cfg.anthropicModel;
    out["engine_cloud"] = engineCloud;
    if (!engineCloud) out["engine_desc"] = cloudEngineDesc(cfg);
  }
  PendingLink& p = pending();
  std::lock_guard lk(p.mu);
  if (!p.status.empty()) {
    out["pending"] = {
        {"code", p.code},
        {"verify_url", p.verifyURL},
        {"status", p.status},
        {"error", p.error},
        {"agent_name", p.agentName},
        {"expires_in", std::chrono::duration_cast<std::chrono::seconds>(p.expiry - SteadyClock::now()).count()}};
  }
  return out;
}

void cloudSetLink(std::string status, std::string error) {
  PendingLink& p = pending();
  {
    std::lock_guard lk(p.mu);
    p.status = status;
    p.error = error;
  }
  cloudLogMasked(fmt::format("[cloud] link {} {}", status, error));
}

// ---- adopting a link ----

enum class Remember { kFirstTime, kAlways };

CloudEngineConfig engineOf(const Config& c) {
  return {c.provider,
          c.agentType,
          c.anthropicModel,
          c.openaiCompatURL,
          c.openaiCompatKey,
          c.openaiCompatInsecureTLS,
          c.openaiCompatNoTools,
          c.openaiCompatClaudeCache};
}

Status applyCloudLink(std::string_view hostIn, std::string_view tokenIn, std::int64_t agentID,
                      const std::string& agentName, Remember remember) {
  const std::string host(trimBaseURL(hostIn));
  const std::string token(trimSpace(tokenIn));
  if (host.empty() || token.empty()) return fail("the cloud sent no host or token");

  // The outbound guard lets /v1/ through to a manager host only while linked, so the probe runs
  // with the new values live; they are put back when it fails.
  bool wasLinked = false;
  std::string oldHost, oldToken;
  std::int64_t oldID = 0;
  publishConfigEdit([&](Config& c) {
    wasLinked = c.cloudLinked;
    oldHost = c.managerHost;
    oldToken = c.gatewayToken;
    oldID = c.agentID;
    c.cloudLinked = true;
    c.managerHost = host;
    c.gatewayToken = token;
    c.agentID = agentID;
  });
  const std::string v1 = host + "/v1";
  auto catalog = compatCatalog(v1, token, false);
  if (!catalog) {
    publishConfigEdit([&](Config& c) {
      c.cloudLinked = wasLinked;
      c.managerHost = oldHost;
      c.gatewayToken = oldToken;
      c.agentID = oldID;
    });
    return failf("the cloud did not answer {}/models: {}", v1, catalog.error().text());
  }
  std::string model;
  for (const std::string& id : catalog->ids) {
    auto it = catalog->entries.find(id);
    if (it != catalog->entries.end() && it->second.is_object() &&
        it->second.value("default", json()) == json(true)) {
      model = id;
      break;
    }
  }
  if (model.empty() && !catalog->ids.empty()) model = catalog->ids.front();

  Status saved = updateConfig([&](Config& c) {
    if (remember == Remember::kAlways || (!c.cloudPrevEngine && !wasLinked)) c.cloudPrevEngine = engineOf(c);
    c.cloudLinked = true;
    c.standalone = true;
    c.managerHost = host;
    c.gatewayToken = token;
    c.agentID = agentID;
    useCloudEngineSettings(c, v1, token);
    if (!model.empty()) c.anthropicModel = model;
  });
  clearReasoningRejected();
  reEnableVision();
  if (!saved) return saved;
  if (!model.empty()) refreshCatalogForModel(model, std::chrono::milliseconds(0));
  cloudLogMasked(fmt::format("[cloud] linked to {} as agent {} {} — engine {}, {} models offered",
                        hostForLog(host, *config()), agentID, quote(agentName), model, catalog->ids.size()));
  cloudStartHeartbeat();
  return {};
}

// ---- the device-code flow ----

void cloudLinkPoll(const Context& ctx, std::uint64_t generation, std::string base, std::string code,
                   std::string secret, int interval) {
  PendingLink& p = pending();
  const json request = {{"code", code}, {"device_secret", secret}};
  while (!ctx.waitDone(cloudTiming().pollSecond * interval)) {
    SteadyClock::time_point expiry;
    {
      std::lock_guard lk(p.mu);
      if (p.generation != generation) return;
      expiry = p.expiry;
    }
    auto answer = cloudCall(ctx, "POST", base, "/api/link/poll", &request, "");
    if (answer && answer->status == 200) {
      auto parsed = parseJSON(answer->body);
      const json body = parsed && parsed->is_object() ? *parsed : json::object();
      const std::string status = text(body, "status");
      if (status == "approved") {
        std::string token = text(body, "gateway_token"), host = text(body, "manager_host"),
                    name = text(body, "agent_name");
        const std::int64_t id = integer(body, "agent_id");
        if (host.empty()) host = base;
        {
          std::lock_guard lk(p.mu);
          if (p.generation != generation) return;
          p.retryToken = token;
          p.retryHost = host;
          p.retryID = id;
          p.retryName = name;
          p.agentName = name;
        }
        Status linked = applyCloudLink(host, token, id, name, Remember::kFirstTime);
        if (!linked) return cloudSetLink("error", linked.error().text());
        return cloudSetLink("approved", "");
      }
      if (status == "denied" || status == "expired" || status == "claimed") return cloudSetLink(status, "");
    }
    if (SteadyClock::now() > expiry) return cloudSetLink("expired", "");
  }
}

Result<json> cloudLinkStart() {
  const auto cfg = config();
  if (cfg->cloudLinked) return fail("already linked — disconnect first");
  if (cfg->remoteAccess) {
    return fail(
        "this agent already belongs to a Kelto Cloud account (remote access from the Kelto app) — manage it "
        "from the cloud dashboard");
  }
  const std::string base = cloudBase(*cfg);
  const json request = {{"name", cfg->agentName}, {"hostname", osHostName()}, {"os", kBuildOS},
                        {"arch", kBuildArch},     {"version", cfg->version},  {"machine_id", readMachineID()},
                        {"app", cloudAppName()}};
  auto answer = cloudCall(Context::background(), "POST", base, "/api/link/start", &request, "");
  if (!answer) return failf("cannot reach {}: {}", base, answer.error().text());
  if (answer->status != 200) return fail(cloudErr(answer->status, answer->body));
  auto parsed = parseJSON(answer->body);
  if (!parsed || !parsed->is_object()) return fail("unexpected answer from the cloud");
  const std::string code = text(*parsed, "code"), secret = text(*parsed, "device_secret");
  if (code.empty() || secret.empty()) return fail("unexpected answer from the cloud");
  const std::string verifyURL = text(*parsed, "verify_url");
  const std::int64_t expiresIn = integer(*parsed, "expires_in");
  std::int64_t interval = integer(*parsed, "interval");
  if (interval < 2) interval = 3;

  std::uint64_t generation = 0;
  {
    PendingLink& p = pending();
    std::lock_guard lk(p.mu);
    generation = ++p.generation;
    p.code = code;
    p.deviceSecret = secret;
    p.verifyURL = verifyURL;
    p.base = base;
    p.expiry = SteadyClock::now() + std::chrono::seconds(expiresIn);
    p.interval = static_cast<int>(interval);
    p.status = "pending";
    p.error.clear();
    p.agentName.clear();
  }
  KLOG("[cloud] link started: code {} — approve at {}", code, verifyURL);
  startTask("cloud-link-poll", [=](const Context& ctx) {
    cloudLinkPoll(ctx, generation, base, code, secret, static_cast<int>(interval));
  });
  return statusOf(*config());
}

void cloudLinkCancel() {
  PendingLink& p = pending();
  std::lock_guard lk(p.mu);
  ++p.generation;
  p.code.clear();
  p.deviceSecret.clear();
  p.status.clear();
}

// A pending link whose time ran out ends now rather than at the poller's next wake-up.
void expireIfDue() {
  PendingLink& p = pending();
  {
    std::lock_guard lk(p.mu);
    if (p.status != "pending" || SteadyClock::now() <= p.expiry) return;
    ++p.generation;
  }
  cloudSetLink("expired", "");
}

// Scheme and authority in lower case, the path as written, no trailing "/".
std::string comparableBase(std::string_view url) {
  std::string s(trimBaseURL(url));
  const size_t scheme = s.find("://");
  const size_t pathAt = s.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  const size_t end = pathAt == std::string::npos ? s.size() : pathAt;
  for (size_t i = 0; i < end; ++i) s[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  return s;
}

// A pasted token goes only to the cloud the link started with (else the configured one), and
// only over https or to loopback: any signed-in page may post here, and the host it names
// becomes the engine of every later conversation.
Status checkClaimHost(const std::string& host, const std::string& trusted) {
  const std::string lower = toLowerASCII(host);
  const bool https = lower.starts_with("https://");
  const bool loopHTTP = lower.starts_with("http://") && isLoopbackName(hostOfAuthority(authorityOf(host)));
  if (!https && !loopHTTP) return failf("claim refused: {} is not an https address", host);
  if (comparableBase(host) != comparableBase(trusted)) {
    return failf("claim refused: {} is not the cloud this link started with ({})", host, trusted);
  }
  return {};
}

Status cloudClaimToken(std::string_view hostIn, std::string_view tokenIn) {
  std::string trusted;
  {
    PendingLink& p = pending();
    std::lock_guard lk(p.mu);
    trusted = p.base;
  }
  if (trusted.empty()) trusted = cloudBase(*config());
  std::string host(trimBaseURL(hostIn));
  if (host.empty()) host = trusted;
  const std::string token(trimSpace(tokenIn));
  if (token.empty()) return fail("token is required");
  TRY(checkClaimHost(host, trusted));
  TRY(applyCloudLink(trusted, token, 0, "", Remember::kFirstTime));
  cloudHeartbeat(Context::background());
  return {};
}

Status cloudRetry() {
  std::string token, host, name;
  std::int64_t id = 0;
  {
    PendingLink& p = pending();
    std::lock_guard lk(p.mu);
    token = p.retryToken;
    host = p.retryHost;
    name = p.retryName;
    id = p.retryID;
  }
  if (token.empty()) return fail("nothing to retry — start the link again");
  TRY(applyCloudLink(host, token, id, name, Remember::kFirstTime));
  cloudSetLink("approved", "");
  return {};
}

bool attached(const Config& c) { return c.cloudLinked || c.remoteAccess; }

void cloudHeartbeatLoop(const Context& ctx, bool startedHere) {
  const auto cfg = config();
  if (!attached(*cfg)) {
    if (startedHere) {
      HeartbeatState& h = heartbeat();
      std::lock_guard lk(h.mu);
      h.loopStarted = false;
    }
    return;
  }
  {
    HeartbeatState& h = heartbeat();
    std::lock_guard lk(h.mu);
    h.loopStarted = true;
  }
  if (cfg->cloudLinked && !cloudEngineActive(*cfg)) {
    cloudLogMasked(
        fmt::format("[cloud] linked to {} as agent {}, but the engine is {} — requests do NOT go through the "
                    "cloud (Settings → Kelto Cloud → use the cloud engine)",
                    hostForLog(cfg->managerHost, *cfg), cfg->agentID, cloudEngineDesc(*cfg)));
  }
  cloudHeartbeat(ctx);
  while (!ctx.waitDone(cloudTiming().heartbeatEvery)) {
    if (attached(*config())) cloudHeartbeat(ctx);
  }
}

}  // namespace

// ---- public ----

CloudTiming cloudTiming() {
  {
    std::lock_guard lk(timingMu());
    if (timingOverride()) return *timingOverride();
  }
  CloudTiming t;
  const double factor = cloudTimeScale();
  if (factor == 1.0) return t;
  for (auto* d : {&t.heartbeatEvery, &t.pollSecond}) {
    *d = std::max(
        std::chrono::milliseconds(1),
        std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(d->count()) * factor)));
  }
  return t;
}

void setCloudTimingForTesting(std::optional<CloudTiming> timing) {
  std::lock_guard lk(timingMu());
  timingOverride() = timing;
}

void setCloudTaskStarter(CloudTaskStarter start) {
  std::lock_guard lk(starterMu());
  starter() = std::move(start);
}

std::string cloudErr(int status, std::string_view body) {
  if (auto parsed = parseJSON(body); parsed && parsed->is_object() && parsed->contains("error")) {
    const json& e = (*parsed)["error"];
    if (e.is_object()) {
      if (auto m = e.find("message");
          m != e.end() && m->is_string() && !m->get_ref<const std::string&>().empty())
        return fmt::format("cloud answered {}: {}", status, m->get<std::string>());
    } else if (e.is_string()) {
      return fmt::format("cloud answered {}: {}", status, e.get<std::string>());
    }
  }
  std::string trimmed(trimSpace(body));
  if (trimmed.size() > 200) trimmed.resize(200);
  return fmt::format("cloud answered {}: {}", status, trimmed);
}

bool cloudEngineActive() { return cloudEngineActive(*config()); }

bool cloudEngineActive(const Config& cfg) {
  if (!cfg.cloudLinked || cfg.provider != "openai_compat" || cfg.agentType != "standard") return false;
  std::string_view host = trimBaseURL(cfg.managerHost);
  if (host.empty()) return false;
  if (trimBaseURL(cfg.openaiCompatURL) != std::string(host) + "/v1") return false;
  return !cfg.openaiCompatKey.empty() && cfg.openaiCompatKey == cfg.gatewayToken;
}

nlohmann::json cloudStatus() { return statusOf(*config()); }

void unlinkCloudIn(Config& cfg) {
  const std::string oldToken = cfg.gatewayToken;
  cfg.cloudLinked = false;
  if (!cfg.remoteAccess) {
    cfg.gatewayToken.clear();
    cfg.managerHost.clear();
    cfg.agentID = 0;
  }
  if (!oldToken.empty() && cfg.openaiCompatKey == oldToken) {
    cfg.openaiCompatKey.clear();
    cfg.openaiCompatURL.clear();
    cfg.openaiCompatClaudeCache = false;
  }
  if (cfg.cloudPrevEngine) {
    const CloudEngineConfig& prev = *cfg.cloudPrevEngine;
    cfg.provider = prev.provider;
    cfg.agentType = prev.agentType.empty() ? "standard" : prev.agentType;
    cfg.anthropicModel = prev.model;
    cfg.openaiCompatURL = prev.compatURL;
    cfg.openaiCompatKey = prev.compatKey;
    cfg.openaiCompatInsecureTLS = prev.insecure;
    cfg.openaiCompatNoTools = prev.noTools;
    cfg.openaiCompatClaudeCache = prev.claudeCache;
    cfg.cloudPrevEngine.reset();
  }
}

void cloudUnlinked() {
  // Under remote access the agent still belongs to the account, and its heartbeat goes on.
  if (!config()->remoteAccess) {
    HeartbeatState& h = heartbeat();
    std::lock_guard lk(h.mu);
    h.agentName.clear();
    h.error.clear();
    h.last.reset();
  }
  KLOG("[cloud] unlinked");
}

Status cloudUnlink() {
  Status saved = updateConfig(unlinkCloudIn);
  cloudUnlinked();
  return saved;
}

Status cloudUseEngine() {
  const auto cfg = config();
  if (!attached(*cfg) || trimSpace(cfg->gatewayToken).empty() || trimBaseURL(cfg->managerHost).empty()) {
    return fail("not linked to Kelto Cloud");
  }
  if (cloudEngineActive(*cfg)) return {};
  std::string name;
  {
    HeartbeatState& h = heartbeat();
    std::lock_guard lk(h.mu);
    name = h.agentName;
  }
  return applyCloudLink(cfg->managerHost, cfg->gatewayToken, cfg->agentID, name, Remember::kAlways);
}

void cloudStartHeartbeat() {
  {
    HeartbeatState& h = heartbeat();
    std::lock_guard lk(h.mu);
    if (h.loopStarted) return;
    h.loopStarted = true;
  }
  startTask("cloud-heartbeat", [](const Context& ctx) { cloudHeartbeatLoop(ctx, true); });
}

void cloudHeartbeatLoop(const Context& ctx) { cloudHeartbeatLoop(ctx, false); }

void cloudHeartbeat(const Context& ctx) {
  const auto cfg = config();
  if (!attached(*cfg) || cfg->gatewayToken.empty() || cfg->managerHost.empty()) return;
  const json request = {{"version", cfg->version}, {"hostname", osHostName()},
                        {"os", kBuildOS},          {"arch", kBuildArch},
                        {"app", cloudAppName()},   {"model", cfg->anthropicModel}};
  auto answer = cloudCall(ctx, "POST", cfg->managerHost, "/api/agent-heartbeat", &request, cfg->gatewayToken);
  std::int64_t adoptID = 0;
  {
    HeartbeatState& h = heartbeat();
    std::lock_guard lk(h.mu);
    if (!answer) {
      h.error = maskConfiguredSecrets(answer.error().text(), *cfg);
    } else if (answer->status == 200) {
      auto parsed = parseJSON(answer->body);
      const json body = parsed && parsed->is_object() ? *parsed : json::object();
      h.last = std::chrono::system_clock::now();
      h.error.clear();
      h.agentName = text(body, "name");
      h.balanceUSD = 0;
      (void)readField(body, "balance_usd", h.balanceUSD);
      h.balanceOK = false;
      (void)readField(body, "balance_ok", h.balanceOK);
      const std::int64_t id = integer(body, "agent_id");
      if (id > 0 && id != cfg->agentID) adoptID = id;
    } else {
      h.error = cloudErr(answer->status, answer->body);
    }
  }
  if (adoptID > 0) (void)updateConfig([&](Config& c) { c.agentID = adoptID; });
}

void uiHandleCloud(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") return jsonResponse(w, 200, cloudStatus());
  if (r.method != "POST") return jsonError(w, 405, "method not allowed");
  std::string action, token, host;
  // A body that does not decode leaves every member empty.
  if (auto body = r.readBody(kActionBodyMax)) {
    if (auto parsed = parseJSON(*body); parsed && parsed->is_object()) {
      std::string a, t, h;
      if (readField(*parsed, "action", a, KeyMatch::kFoldCase) &&
          readField(*parsed, "token", t, KeyMatch::kFoldCase) &&
          readField(*parsed, "host", h, KeyMatch::kFoldCase)) {
        action = std::move(a);
        token = std::move(t);
        host = std::move(h);
      }
    }
  }
  Status done;
  if (action == "link") {
    auto started = cloudLinkStart();
    if (started) return jsonResponse(w, 200, *started);
    done = fail(started.error());
  } else if (action == "status" || action == "poll") {
    // A poll after the link's time ran out sees it expired at once.
    if (action == "poll") expireIfDue();
  } else if (action == "claim") {
    done = cloudClaimToken(host, token);
  } else if (action == "retry") {
    done = cloudRetry();
  } else if (action == "cancel") {
    cloudLinkCancel();
  } else if (action == "unlink") {
    done = cloudUnlink();
  } else if (action == "use_cloud_engine") {
    done = cloudUseEngine();
  } else {
    done = fail("unknown action");
  }
  if (!done) return jsonResponse(w, 400, json{{"error", done.error().text()}, {"status", cloudStatus()}});
  jsonResponse(w, 200, cloudStatus());
}

void resetCloudLinkForTesting() {
  {
    PendingLink& p = pending();
    std::lock_guard lk(p.mu);
    ++p.generation;
    p.code.clear();
    p.deviceSecret.clear();
    p.verifyURL.clear();
    p.base.clear();
    p.status.clear();
    p.error.clear();
    p.agentName.clear();
    p.retryToken.clear();
    p.retryHost.clear();
    p.retryName.clear();
    p.retryID = 0;
  }
  HeartbeatState& h = heartbeat();
  std::lock_guard lk(h.mu);
  h.loopStarted = false;
  h.last.reset();
  h.error.clear();
  h.agentName.clear();
  h.balanceUSD = 0;
  h.balanceOK = false;
}

}  // namespace kelto
