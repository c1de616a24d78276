// Per-model adaptive concurrency gates, one per exact model name, never removed.
#include "models/model_gate.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/log.hpp"
#include "base/text.hpp"
#include "models/model_retry.hpp"
#include "core/request_context.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// Caps how many calls to one model run at once and adjusts the cap from the outcomes callers
// report. A caller takes a slot with acquireModelSlot, makes its call and hands the slot back with
// releaseModelSlot, whose busy flag shrinks the limit or counts towards growing it; markModelBusy
// feeds in the same signal without a slot. Gates are shared by the whole process through a
// registry: its mutex covers just the lookup, while each gate's own mutex guards the counters.
constexpr auto kShrinkSpacing = 10s;
constexpr auto kGrowQuiet = 30s;

struct ModelGate {
  std::mutex mu;
  int limit = 0;  // 0: unlimited
  int inflight = 0;
  int okStreak = 0;
  std::optional<TimePoint> lastBusy;
  std::optional<TimePoint> lastShrink;

  // The caller must hold mu. The busy time and the streak are updated before the spacing check, so
  // a busy answer that does not shrink the limit still delays growth.
  void noteBusyLocked(const std::string& model, TimePoint now) {
    lastBusy = now;
    okStreak = 0;
    // A burst of busy answers shrinks the limit once.
    if (lastShrink && now - *lastShrink < kShrinkSpacing) return;
    lastShrink = now;
    // The first shrink starts from the load at that moment: a busy release that leaves 5 calls in
    // flight sets the limit to 5, and with none in flight it becomes 1. Later shrinks take off one
    // and stop at 1, since 0 would mean unlimited.
    if (limit == 0)
      limit = std::max(inflight, 1);
    else if (limit > 1)
      --limit;
    KLOG("[model-gate] model={} at capacity: limit={} in_flight={}", quote(model), limit, inflight);
  }
};

struct GateRegistry {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<ModelGate>> gates;
};

GateRegistry& registry() {
  static GateRegistry* r = new GateRegistry();  // never destroyed: used by detached threads
  return *r;
}

std::shared_ptr<ModelGate> gateFor(const std::string& model) {
  GateRegistry& r = registry();
  std::lock_guard lk(r.mu);
  auto& g = r.gates[model];
  if (!g) g = std::make_shared<ModelGate>();
  return g;
}

std::shared_ptr<ModelGate> findGate(const std::string& model) {
  GateRegistry& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.gates.find(model);
  return it == r.gates.end() ? nullptr : it->second;
}

}  // namespace

bool acquireModelSlot(const Context& ctx, const std::string& model) {
  std::shared_ptr<ModelGate> g = gateFor(model);
  const Clock& clock = modelClock();
  const TimePoint deadline = clock.now() + kModelSlotMaxWait;
  bool logged = false;
  for (;;) {
    int limit = 0;
    int inflight = 0;
    {
      std::lock_guard lk(g->mu);
      // Past the deadline a waiter gets in regardless, so inflight can exceed limit; newer callers
      // then wait until it drops below the limit again.
      if (g->limit == 0 || g->inflight < g->limit || clock.now() >= deadline) {
        ++g->inflight;
        return true;
      }
      limit = g->limit;
      inflight = g->inflight;
    }
    if (!logged) {
      logged = true;
      KLOG("[model-gate] session={} model={} waiting for a slot (limit={} in_flight={})",
           quote(sessionKeyFromCtx(ctx)), quote(model), limit, inflight);
    }
    // No queue and no wake-up on release: whichever waiter polls first takes a freed slot.
    if (!clock.sleep(ctx, kModelSlotPoll)) return false;
  }
}

void releaseModelSlot(const std::string& model, bool busy) {
  std::shared_ptr<ModelGate> g = gateFor(model);
  const TimePoint now = modelClock().now();
  std::lock_guard lk(g->mu);
  if (g->inflight > 0) --g->inflight;
  if (busy) {
    g->noteBusyLocked(model, now);
    return;
  }
  ++g->okStreak;
  // With limit 3, growth to 4 needs 6 releases in a row that were not busy and 30 seconds since
  // the last busy answer. The streak then restarts, so each step has to be earned anew.
  if (g->limit > 0 && g->okStreak >= 2 * g->limit && (!g->lastBusy || now - *g->lastBusy >= kGrowQuiet)) {
    ++g->limit;
    g->okStreak = 0;
    // Growing from 23 gives 24, which passes the maximum and lifts the limit altogether.
    if (g->limit > kModelGateMaxLimit) g->limit = 0;
    KLOG("[model-gate] model={} capacity recovered: limit={} (0 = unlimited)", quote(model), g->limit);
  }
}

void markModelBusy(const std::string& model) {
  std::shared_ptr<ModelGate> g = gateFor(model);
  const TimePoint now = modelClock().now();
  std::lock_guard lk(g->mu);
  g->noteBusyLocked(model, now);
}

bool modelRecentlyBusy(const std::string& model, std::chrono::nanoseconds window) {
  std::shared_ptr<ModelGate> g = findGate(model);
  if (!g) return false;
  const TimePoint now = modelClock().now();
  std::lock_guard lk(g->mu);
  return g->lastBusy && now - *g->lastBusy < window;
}

ModelGateSnapshot modelGateSnapshot(const std::string& model) {
  std::shared_ptr<ModelGate> g = findGate(model);
  if (!g) return {};
  std::lock_guard lk(g->mu);
  return {g->limit, g->inflight, g->okStreak};
}

}  // namespace kelto
