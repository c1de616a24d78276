// The request goes through the app's one libsoup session, so a certificate is checked against
// its approval exactly as the agent's window checks it.
#include "desktop/core/agent_probe.hpp"

#include <glib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/core/agent_trust.hpp"
#include "desktop/core/window_logic.hpp"

namespace keltomac {
namespace {

// Turns one agent entry into a coloured status line. probe first asks probeWithoutRequest for a
// verdict; if there is none it sends a request to the health address, and after a transport
// failure adds the host's certificate fingerprints before probeOutcome picks the text. Verdicts
// reached without a request go through deliver, so they too arrive from the main loop.
Probe made(std::string text, ProbeColor color) { return {std::move(text), color, std::chrono::system_clock::now()}; }

// Always after the caller has returned, as a network answer would be.
void deliver(std::function<void(Probe)> done, Probe p) {
  // The pair belongs to the idle source: G_SOURCE_REMOVE ends the source after one run, and its
  // destroy function then deletes the pair.
  auto* call = new std::pair<std::function<void(Probe)>, Probe>(std::move(done), std::move(p));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<std::pair<std::function<void(Probe)>, Probe>*>(data);
        // Stamped again here, so the time is that of delivery and not of the moment the verdict
        // was made.
        c->second.at = std::chrono::system_clock::now();
        c->first(c->second);
        return G_SOURCE_REMOVE;
      },
      call, [](gpointer data) { delete static_cast<std::pair<std::function<void(Probe)>, Probe>*>(data); });
}

}  // namespace

std::string uptimeText(long long s) {
  // Divisions round down: 59 s gives 0 and is raised to "1 min", 7199 s gives "1 h", 86400 s gives
  // "1 d".
  if (s < 3600) return fmt::format("{} min", std::max(1LL, s / 60));
  if (s < 86400) return fmt::format("{} h", s / 3600);
  return fmt::format("{} d", s / 86400);
}

std::string hostPort(std::string_view url) {
  auto p = parseURL(url);
  if (!p || p->host.empty()) return std::string(url);
  // A colon inside the host means an IPv6 address, which needs brackets to keep its port apart:
  // "::1" with port 8080 becomes "[::1]:8080".
  std::string host = p->host.find(':') != std::string::npos ? "[" + p->host + "]" : p->host;
  return p->port > 0 ? host + ":" + std::to_string(p->port) : host;
}

std::optional<Probe> probeWithoutRequest(const AgentEntry& entry, bool isLocal, const LocalAgent::State& state) {
  if (entry.url.empty()) return made("No address", ProbeColor::kSecondary);
  if (isLocal && state.kind != LocalAgent::State::Kind::kRunning) {
    return made("Local agent " + stateWord(state), ProbeColor::kOrange);
  }
  // probe dereferences healthURL without a test of its own and relies on this check having
  // returned a verdict first.
  if (!healthURL(entry.url)) return made("Bad address", ProbeColor::kRed);
  return std::nullopt;
}

Probe probeOutcome(const ProbeAnswer& a) {
  const AgentReply& r = a.reply;
  if (!r.transportOK) {
    // A rejected certificate also ends as a transport failure, so a waiting fingerprint is looked
    // at before the failure kind; otherwise the user would see a plain connection error.
    if (a.pendingFingerprint) {
      // Red needs an earlier approval that differs from the waiting certificate. With no pinned
      // fingerprint the host is merely new, which is the orange case below.
      if (a.pinnedFingerprint && *a.pinnedFingerprint != *a.pendingFingerprint) {
        return made("Certificate CHANGED — not the one you approved", ProbeColor::kRed);
      }
      return made("Certificate not approved yet — Connect to review it", ProbeColor::kOrange);
    }
    switch (r.failure) {
      case TransportFailure::kNoInternet: return made("No internet connection", ProbeColor::kRed);
      case TransportFailure::kHostNotFound: return made("Offline — host not found", ProbeColor::kRed);
      case TransportFailure::kRefused: return made("Offline — connection refused", ProbeColor::kRed);
      case TransportFailure::kTimedOut: return made("Offline — no answer in 8 s", ProbeColor::kRed);
      case TransportFailure::kNone:
      case TransportFailure::kOther: break;
    }
    return made(r.error, ProbeColor::kRed);
  }
  // Parsing without exceptions yields a discarded value for bad JSON, and another status yields
  // null. Neither is an object, so both end in the "Reachable" text, as does a JSON array.
  auto j = r.status == 200 ? nlohmann::json::parse(r.body, nullptr, false) : nlohmann::json();
  if (!j.is_object()) {
    return made(fmt::format("Reachable, but /health answered HTTP {}", r.status), ProbeColor::kOrange);
  }
  auto v = j.find("version");
  std::string text = fmt::format("Online · v{} · {} ms", v != j.end() && v->is_string() ? v->get<std::string>() : "?",
                                 a.elapsedMs);
  // Left out when the field is absent or not an integer; the agent still counts as online.
  if (auto up = j.find("uptime_seconds"); up != j.end() && up->is_number_integer()) {
    text += " · up " + uptimeText(up->get<long long>());
  }
  return made(std::move(text), ProbeColor::kGreen);
}

void probe(const AgentEntry& entry, std::function<void(Probe)> done, std::chrono::milliseconds limit) {
  if (auto known = probeWithoutRequest(entry, isLocalAgent(entry), LocalAgent::shared().state())) {
    deliver(std::move(done), std::move(*known));
    return;
  }
  AgentCall call;
  call.url = *healthURL(entry.url);
  call.timeoutMs = static_cast<int>(limit.count());
  auto started = std::chrono::steady_clock::now();
  // done is copied into the callback, not moved, because the branch for a request that could not
  // be sent still needs it.
  auto sent = agentSend(call, [done, started, url = call.url](const AgentReply& reply, bool cancelled) {
    // A cancelled probe ends silently: done is not called.
    if (cancelled) return;
    ProbeAnswer a{reply,
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count(),
                  std::nullopt, std::nullopt};
    if (!reply.transportOK) {
      auto p = parseURL(url);
      if (p) {
        if (auto pending = AgentTrust::shared().takePending(p->host, p->effectivePort())) {
          a.pendingFingerprint = pending->fingerprint;
        }
        a.pinnedFingerprint = Settings::pinnedFingerprint(p->host, p->effectivePort());
      }
    }
    done(probeOutcome(a));
  });
  // No request object means the callback above will not run, so the verdict is delivered here
  // instead.
  if (!sent) deliver(std::move(done), made("Bad address", ProbeColor::kRed));
}

}  // namespace keltomac
