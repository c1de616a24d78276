// The tunnel client: the reconnect loop with its host alternation and back-off, and one
// connection's read loop, ping task and request tasks.
#include "manager/tunnel_client.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/outside_errors.hpp"
#include "base/text.hpp"
#include "base/worker_pool.hpp"
#include "base/ws_client.hpp"
#include "core/config.hpp"
#include "core/manager_link.hpp"
#include "manager/manager_client.hpp"
#include "manager/manager_paths.hpp"
#include "manager/manager_services.hpp"
#include "manager/tunnel_dispatch.hpp"
#include "manager/tunnel_envelope.hpp"

namespace kelto {
namespace {

using Steady = std::chrono::steady_clock;

// The largest frame read: a chat with images (up to 30 MiB at /chat) still fits.
constexpr size_t kReadMessageMax = 32u << 20;

std::mutex& tunnelClientTimingMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::optional<TunnelTiming>& tunnelClientTimingOverride() {
  static auto* t = new std::optional<TunnelTiming>();
  return *t;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds d, double factor) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(d.count()) * factor));
}

// The request tasks of every connection: a long chat holds its thread, the others run beside it.
WorkerPool& requestWorkers() {
  static auto* pool = new WorkerPool("tunnel-request");
  return *pool;
}

std::string forLog(std::string_view text) { return maskConfiguredSecrets(text, *config()); }

bool schemeChar(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return letter || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

// A dial that the server answered with an HTTP status carries it and the body.
Error dialError(const Error& err) {
  if (const auto* refusal = errorAs<ws::HandshakeRefusal>(err)) {
    return Error::wrapping(
        fmt::format("dial: {} (status={} body={})", err.text(), refusal->status, bodyExcerpt(refusal->body)),
        err);
  }
  return Error::wrap("dial", err);
}

// One connection's send function: frames leave one after another, each within the write limit.
class Sender {
 public:
  Sender(std::shared_ptr<ws::Conn> conn, std::chrono::milliseconds limit) : conn_(std::move(conn)), limit_(limit) {}
  Status send(const TunnelEnvelope& e) const { return conn_->writeText(encodeTunnelEnvelope(e), limit_); }
  // A response: its task ends once the frame is queued, and a failure is logged when it comes.
  void sendResponse(const TunnelEnvelope& e) const {
    conn_->writeTextAsync(encodeTunnelEnvelope(e), limit_, [](Status st) {
      if (!st) KLOG("[tunnel] response write failed: {}", forLog(st.error().text()));
    });
  }

 private:
  std::shared_ptr<ws::Conn> conn_;
  std::chrono::milliseconds limit_;
};

// Pings every interval until ctx ends or a ping cannot be sent.
void pingLoop(const Context& ctx, const Sender& sender, std::chrono::milliseconds every) {
  auto next = Steady::now() + every;
  while (!ctx.waitDone(next - Steady::now())) {
    next += every;
    const auto unix = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    if (auto st = sender.send({.type = "ping", .id = fmt::format("p{}", unix)}); !st) {
      KLOG("[tunnel] ping send failed: {}", forLog(st.error().text()));
      return;
    }
  }
}

}  // namespace

double managerTimeScale() {
  static const double factor = [] {
    const char* v = std::getenv("KELTO_TUNNEL_TIME_SCALE");
    if (v == nullptr || *v == '\0') return 1.0;
    char* end = nullptr;
    const double f = std::strtod(v, &end);
    return end != v && *end == '\0' && f > 0 && f <= 1 ? f : 1.0;
  }();
  return factor;
}

TunnelTiming tunnelTiming() {
  {
    std::lock_guard lk(tunnelClientTimingMu());
    if (tunnelClientTimingOverride()) return *tunnelClientTimingOverride();
  }
  TunnelTiming t;
  const double factor = managerTimeScale();
  if (factor == 1.0) return t;
  for (auto* d : {&t.handshake, &t.silence, &t.writeLimit, &t.pingEvery, &t.notConfigured}) *d = scaled(*d, factor);
  return t;
}

void setTunnelTimingForTesting(std::optional<TunnelTiming> timing) {
  std::lock_guard lk(tunnelClientTimingMu());
  tunnelClientTimingOverride() = timing;
}

Result<std::string> tunnelURL(std::string_view host) {
  std::string s(host);
  while (s.ends_with('/')) s.pop_back();
  const auto bad = [&](std::string_view why) { return failf("bad tunnel host: parse {}: {}", quote(s), why); };
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return bad("net/url: invalid control character in URL");
  }
  std::string scheme;
  std::string_view rest = s;
  for (size_t i = 0; i < s.size(); ++i) {
    if (schemeChar(s[i], i == 0)) continue;
    if (s[i] == ':') {
      if (i == 0) return bad("missing protocol scheme");
      scheme = toLowerASCII(std::string_view(s).substr(0, i));
      rest = std::string_view(s).substr(i + 1);
    }
    break;
  }
  std::string_view authority;
  std::string_view query;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?#");
    authority = rest.substr(0, end);
    if (end != std::string_view::npos) {
      std::string_view tail = rest.substr(end);
      tail = tail.substr(0, tail.find('#'));
      if (auto q = tail.find('?'); q != std::string_view::npos) query = tail.substr(q + 1);
    }
    std::string_view hostPort = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
    const auto colon = hostPort.rfind(':');
    if (colon != std::string_view::npos && hostPort.find(']', colon) == std::string_view::npos) {
      const std::string_view port = hostPort.substr(colon + 1);
      for (char c : port) {
        if (c < '0' || c > '9') return bad(fmt::format("invalid port {} after host", quote(hostPort.substr(colon))));
      }
    }
  }
  if (scheme != "http" && scheme != "https") return failf("unsupported host scheme: {}", scheme);
  if (authority.empty()) return bad("missing host");
  std::string url(scheme == "https" ? "wss://" : "ws://");
  url.append(authority).append(kManagerTunnelPath);
  if (!query.empty()) url.append("?").append(query);
  return url;
}

const std::string& tunnelHostFor(const Config& cfg, int failures) {
  return !cfg.tunnelHost.empty() && failures % 2 == 0 ? cfg.tunnelHost : cfg.managerHost;
}

std::chrono::milliseconds nextTunnelBackoff(std::chrono::milliseconds wait, const TunnelTiming& timing) {
  return std::min(wait * 2, timing.maxBackoff);
}

TunnelRun dialAndServe(const Context& ctx, const std::string& host) {
  auto url = tunnelURL(host);
  if (!url) return {.connected = false, .error = url.error()};
  const auto cfg = config();
  const TunnelTiming timing = tunnelTiming();
  KLOG("[tunnel] dialing {}", hostForLog(*url, *cfg));

  // The pong callback runs on the connection's thread, before the connection is handed back.
  struct PongTarget {
    std::atomic<ws::Conn*> conn{nullptr};
  };
  auto pongs = std::make_shared<PongTarget>();
  ws::DialOptions options;
  options.headers.set("Authorization", "Bearer " + cfg->gatewayToken);
  options.headers.set("User-Agent", "kelto-agent/" + cfg->version);
  options.handshakeTimeout = timing.handshake;
  options.readMessageMax = kReadMessageMax;
  options.onPong = [pongs, silence = timing.silence] {
    if (ws::Conn* c = pongs->conn.load()) c->setReadDeadline(Steady::now() + silence);
  };
  auto dialled = ws::Conn::dial(ctx, *url, std::move(options));
  if (!dialled) return {.connected = false, .error = dialError(dialled.error())};
  std::shared_ptr<ws::Conn> conn = std::move(*dialled);
  pongs->conn = conn.get();
  KLOG("[tunnel] ✅ connected to {}", hostForLog(*url, *cfg));
  conn->setReadDeadline(Steady::now() + timing.silence);
  const Sender sender(conn, timing.writeLimit);
  const TunnelLink link = url->starts_with("wss://") ? TunnelLink::kTLS : TunnelLink::kPlain;

  CancelableContext pingCtx = withCancel(ctx);
  std::thread pinger([&] { pingLoop(pingCtx.ctx, sender, timing.pingEvery); });

  Error ended("");
  for (;;) {
    auto message = conn->read(ctx);
    if (!message) {
      ended = message.error();
      break;
    }
    conn->setReadDeadline(Steady::now() + timing.silence);
    // A large request keeps only its body from here on.
    auto envelope = decodeTunnelEnvelope(std::move(*message));
    if (!envelope) {
      ended = envelope.error();
      break;
    }
    if (envelope->type == "ping") {
      // A lost pong shows as the manager's own silence; the read loop goes on either way.
      (void)sender.send({.type = "pong", .id = envelope->id});
    } else if (envelope->type == "pong") {
      // The read deadline has moved; nothing else to do.
    } else if (envelope->type == "request") {
      // Requests never wait for each other, nor for the reads.
      requestWorkers().run([request = std::move(*envelope), sender, link]() mutable {
        sender.sendResponse(dispatchTunnelMethod(std::move(request), link));
      });
    } else {
      KLOG("[tunnel] unknown msg type={} id={}", quote(forLog(envelope->type)), forLog(envelope->id));
    }
  }
  pingCtx.cancel();
  pinger.join();
  conn->close(timing.closeLimit);
  return {.connected = true, .error = ended};
}

void runTunnelLoop(const Context& ctx, const Clock& clock, const TunnelDialer& dial) {
  if (config()->standalone) return;
  int failures = 0;
  const TunnelTiming timing = tunnelTiming();
  std::chrono::milliseconds backoff = timing.firstBackoff;
  while (!ctx.done()) {
    const auto cfg = config();
    if (cfg->managerHost.empty() || cfg->gatewayToken.empty()) {
      KLOG("[tunnel] not configured (manager_host / gateway_token empty) — retrying in {}",
           formatDuration(timing.notConfigured));
      if (!clock.sleep(ctx, timing.notConfigured)) return;
      continue;
    }
    const std::string host = tunnelHostFor(*cfg, failures);
    const TunnelRun run = dial(ctx, host);
    if (ctx.done()) return;
    const std::chrono::milliseconds wait = run.connected ? timing.afterConnected : backoff;
    KLOG("[tunnel] disconnected (host={}): {} — reconnecting in {}", hostForLog(host, *config()),
         forLog(run.error.text()), formatDuration(wait));
    if (!clock.sleep(ctx, wait)) return;
    failures = run.connected ? 0 : failures + 1;
    backoff = nextTunnelBackoff(wait, timing);
  }
}

void runTunnelClient(const Context& ctx) { runTunnelLoop(ctx, realClock(), dialAndServe); }

}  // namespace kelto
