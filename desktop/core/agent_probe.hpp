// The Manage Agents window's test of one agent: a GET of its /health through the trust session,
// and the status text and colour of every outcome.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/core/agent_session.hpp"
#include "desktop/core/local_agent/local_agent.hpp"
#include "desktop/core/settings.hpp"

namespace keltomac {

enum class ProbeColor { kSecondary, kTertiary, kOrange, kRed, kGreen };

struct Probe {
  std::string text;
  ProbeColor color = ProbeColor::kSecondary;
  std::chrono::system_clock::time_point at;
  bool operator==(const Probe& o) const { return text == o.text && color == o.color; }
};

// "<s / 60> min" (at least 1) below an hour, "<h> h" below a day, else "<d> d".
std::string uptimeText(long long seconds);
// "host:port", the host alone without a port, the url itself when it has no host.
std::string hostPort(std::string_view url);

// The outcomes known before any request: no address, this computer's agent not running, an
// address with no health address. None: the request is sent.
std::optional<Probe> probeWithoutRequest(const AgentEntry& entry, bool isLocal, const LocalAgent::State& state);

// What the request brought, with what the agent trust knew of the host afterwards.
struct ProbeAnswer {
  AgentReply reply;
  long long elapsedMs = 0;
  std::optional<std::string> pendingFingerprint;  // a certificate of the host waiting for approval
  std::optional<std::string> pinnedFingerprint;
};
Probe probeOutcome(const ProbeAnswer& answer);

inline constexpr std::chrono::milliseconds kProbeLimit{8000};
// Tests the entry; done runs once on the main loop, always after probe has returned. limit is
// the request's time-out (tests shorten it; the text still says 8 s).
void probe(const AgentEntry& entry, std::function<void(Probe)> done, std::chrono::milliseconds limit = kProbeLimit);

}  // namespace keltomac
