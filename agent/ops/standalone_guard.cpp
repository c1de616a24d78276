// The standalone outbound guard and the daily update.
#include "ops/standalone_guard.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/wrapping_transport.hpp"
#include "core/config.hpp"
#include "ops/binary_update.hpp"
#include "ops/ops_services.hpp"
#include "ops/published_update.hpp"
#include "ops/self_update.hpp"
#include "ops/update_verify.hpp"

namespace kelto {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRefused = "standalone mode: manager communication is disabled";
// Paths with ids would grow the logged set without end; past this, refusals go unlogged.
constexpr size_t kSeenLimit = 4096;

struct Target {
  std::string scheme;
  std::string authority;  // as logged: lower case, without user info
  GuardedHost host;       // port: the one given, else the scheme's
  bool explicitPort = false;
  std::string path;
};

std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    int v = 0;
    if (s[i] == '%' && i + 2 < s.size() &&
        std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16).ptr == s.data() + i + 3) {
      out.push_back(static_cast<char>(v));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Scheme, host, port and path of a URL the way the transport will send it; a URL without a
// scheme counts as http, as curl takes it.
std::optional<Target> parseTarget(std::string_view url) {
  Target t;
  size_t sep = url.find("://");
  std::string_view rest = url;
  if (sep == std::string_view::npos) {
    t.scheme = "http";
  } else {
    t.scheme = toLowerASCII(url.substr(0, sep));
    rest = url.substr(sep + 3);
  }
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  t.authority = toLowerASCII(authority);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':')) port = after.substr(1);
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  std::string h = toLowerASCII(percentDecoded(host));
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty()) return std::nullopt;
  t.host.host = std::move(h);
  if (!port.empty()) {
    int p = 0;
    const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || ptr != port.data() + port.size() || p <= 0 || p > 65535) return std::nullopt;
    t.host.port = p;
    t.explicitPort = true;
  } else {
    t.host.port = t.scheme == "https" ? 443 : t.scheme == "http" ? 80 : 0;
  }
  t.path = std::string(tail.substr(0, tail.find_first_of("?#")));
  if (t.path.empty()) t.path.assign(1, '/');
  return t;
}

// A path the server could read as another one (encoded bytes, dot segments) gets no exception.
bool plainPath(std::string_view path) {
  if (path.find('%') != std::string_view::npos) return false;
  for (const auto& seg : split(path, "/")) {
    if (seg == "." || seg == "..") return false;
  }
  return true;
}

bool passesToManager(const http::ClientRequest& req, std::string_view path) {
  if (!plainPath(path)) return false;
  if (req.method == "GET" && path.starts_with("/binary-dir/") && !req.headers.has("Authorization"))
    return true;
  if (path.starts_with("/api/link/")) return true;
  const auto cfg = config();
  if (path == "/api/agent-heartbeat" && (cfg->remoteAccess || cfg->cloudLinked)) return true;
  return cfg->cloudLinked && path.starts_with("/v1/");
}

struct GuardState {
  std::vector<GuardedHost> hosts;
  std::mutex mu;
  std::unordered_set<std::string> seen;

  bool blocks(const GuardedHost& h) const {
    for (const auto& b : hosts) {
      if (b.host == h.host && (b.port == 0 || b.port == h.port)) return true;
    }
    return false;
  }
  bool firstTime(std::string key) {
    std::lock_guard lk(mu);
    if (seen.size() >= kSeenLimit) return false;
    return seen.insert(std::move(key)).second;
  }
};

// Refuses a request to a blocked host unless it is one a standalone agent still sends there.
Status judge(GuardState& state, const http::ClientRequest& request, std::string_view url) {
  const auto target = parseTarget(url);
  // What cannot be parsed here names no host curl could reach either.
  if (!target || !state.blocks(target->host) || passesToManager(request, target->path)) return {};
  if (state.firstTime(request.method + " " + target->path)) {
    KLOG("[standalone] blocked {} {}://{}{} — manager traffic is disabled", request.method, target->scheme,
         target->authority, target->path);
  }
  return fail(std::string(kRefused));
}

class StandaloneTransport final : public http::WrappingTransport {
 public:
  StandaloneTransport(std::shared_ptr<http::Transport> next, std::shared_ptr<GuardState> state)
      : next_(std::move(next)), state_(std::move(state)) {}

  Result<http::ClientResponse> roundTrip(const Context& ctx, http::ClientRequest request) override {
    TRY(judge(*state_, request, request.url));
    if (request.options.followRedirects) {
      // Each hop a redirect leads to is judged as a request of its own, before it is sent.
      auto prior = std::move(request.options.checkRedirect);
      request.options.checkRedirect = [state = state_, method = request.method, headers = request.headers,
                                       prior = std::move(prior)](std::string_view url) -> Status {
        http::ClientRequest hop;
        hop.method = method;
        hop.headers = headers;
        TRY(judge(*state, hop, url));
        return prior ? prior(url) : Status{};
      };
    }
    return next_->roundTrip(ctx, std::move(request));
  }

  std::shared_ptr<http::Transport> inner() const override { return next_; }
  // The copy shares the host set and what was logged.
  std::shared_ptr<http::Transport> rewrap(std::shared_ptr<http::Transport> next) const override {
    return std::make_shared<StandaloneTransport>(std::move(next), state_);
  }

 private:
  std::shared_ptr<http::Transport> next_;
  std::shared_ptr<GuardState> state_;
};

std::chrono::seconds randomSeconds(int maxSeconds) {
  return std::chrono::seconds(static_cast<int64_t>(randomUint64() % static_cast<uint64_t>(maxSeconds + 1)));
}

}  // namespace

std::vector<GuardedHost> managerHosts() {
  const auto cfg = config();
  std::vector<GuardedHost> out;
  for (const std::string* field : {&cfg->managerHost, &cfg->tunnelHost, &cfg->publicURL}) {
    std::string text(trimSpace(*field));
    if (text.empty()) continue;
    if (text.find("://") == std::string::npos) text = "https://" + text;
    auto t = parseTarget(text);
    if (!t) continue;
    GuardedHost h{t->host.host, t->explicitPort ? t->host.port : 0};
    if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(std::move(h));
  }
  return out;
}

std::string guardedHostText(const GuardedHost& h) {
  const std::string host = h.host.find(':') != std::string::npos ? "[" + h.host + "]" : h.host;
  return h.port == 0 ? host : host + ":" + std::to_string(h.port);
}

std::shared_ptr<http::Transport> standaloneGuardTransport(std::shared_ptr<http::Transport> next,
                                                          std::vector<GuardedHost> hosts) {
  auto state = std::make_shared<GuardState>();
  state->hosts = std::move(hosts);
  return std::make_shared<StandaloneTransport>(std::move(next), std::move(state));
}

void installStandaloneGuard() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto hosts = managerHosts();
    if (hosts.empty()) return;
    std::vector<std::string> names;
    for (const auto& h : hosts) names.push_back(guardedHostText(h));
    http::setDefaultTransport(standaloneGuardTransport(http::defaultTransport(), std::move(hosts)));
    KLOG("[standalone] outbound guard active — blocked hosts: {} (except anonymous GET /binary-dir/*)",
         join(names, ", "));
  });
}

bool checkAndApplyUpdate(const Context& ctx, const std::string& base) {
  const std::string version = publishedVersion(ctx, base);
  if (version.empty() || !versionLess(config()->version, version)) return false;
  auto installed = installPublishedUpdate(ctx, base, version, {});
  if (!installed) {
    const Error& e = installed.error();
    if (updateFailureKind(e) == UpdateFailureKind::kSignature) {
      KLOG("[auto-update] signature check failed — discarded ({})", updateFailureReason(e));
    } else {
      KLOG("[auto-update] {}", e.text());
    }
    return false;
  }
  if (!*installed) return false;
  restartAfterUpdate("auto-update v" + version, 2s, 20min);
  return true;
}

void standaloneAutoUpdateLoop(const Context& ctx, const AutoUpdateLoopDeps& deps) {
  if (config()->disableAutoUpdate) {
    KLOG("[auto-update] disabled (disable_auto_update=true)");
    return;
  }
  const Clock& clock = deps.clock ? *deps.clock : realClock();
  auto jitter = deps.jitter ? deps.jitter : randomSeconds;
  auto check = deps.check ? deps.check : checkAndApplyUpdate;
  const std::string base = updateBase();
  // KELTO_UPDATE_TIME_SCALE shortens the waits for black-box tests.
  const double scale = envTimeScale("KELTO_UPDATE_TIME_SCALE");
  auto scaled = [scale](std::chrono::seconds d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(d) * scale);
  };
  KLOG("[auto-update] daily check enabled — {}/binary-dir (first check in a few minutes)", base);
  if (!clock.sleep(ctx, scaled(180s + jitter(119)))) return;
  while (!check(ctx, base)) {
    if (!clock.sleep(ctx, scaled(86400s + jitter(3599)))) return;
  }
}

void standaloneAutoUpdateLoop(const Context& ctx) { standaloneAutoUpdateLoop(ctx, AutoUpdateLoopDeps{}); }

}  // namespace kelto
