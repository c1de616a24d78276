// The turn registry and the lifecycle of a live turn.
#include "turns/live_turn.hpp"

#include <thread>

#include "base/log.hpp"
#include "base/timer.hpp"
#include "core/session_write_gate.hpp"
#include "models/model_retry.hpp"
#include "turns/internal/turn_registry.hpp"
#include "turns/turn_control.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

constexpr auto kKeepFinished = 90s;

using RemovalTimer = std::function<void(std::chrono::nanoseconds, std::function<void()>)>;

struct RemovalSlot {
  std::mutex mu;
  RemovalTimer timer;
};

RemovalSlot& removalSlot() {
  static RemovalSlot* slot = new RemovalSlot();
  return *slot;
}

void scheduleRemoval(std::chrono::nanoseconds after, std::function<void()> fn) {
  RemovalTimer timer;
  {
    auto& slot = removalSlot();
    std::lock_guard lk(slot.mu);
    timer = slot.timer;
  }
  if (timer) {
    timer(after, std::move(fn));
    return;
  }
  auto at = std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(after);
  (void)TimerService::instance().schedule(at, std::move(fn));
}

}  // namespace

const Error& errSessionRunning() {
  static const Error* e = new Error("Session is already running");
  return *e;
}

TurnRegistry& turnRegistry() {
  static TurnRegistry* reg = new TurnRegistry();
  return *reg;
}

LiveTurn::LiveTurn(std::string key, CancelableContext turnCtx)
    : Key(std::move(key)),
      Started(std::chrono::system_clock::now()),
      ctx_(std::move(turnCtx.ctx)),
      cancel_(std::move(turnCtx.cancel)) {}

bool LiveTurn::isDone() const {
  std::lock_guard lk(mu_);
  return done_;
}

bool LiveTurn::failed() const {
  std::lock_guard lk(mu_);
  return failed_;
}

bool LiveTurn::successful() const {
  std::lock_guard lk(mu_);
  return successful_;
}

std::string LiveTurn::outcome() const {
  std::lock_guard lk(mu_);
  return outcome_;
}

std::optional<std::chrono::system_clock::time_point> LiveTurn::finished() const {
  std::lock_guard lk(mu_);
  return finished_;
}

std::string LiveTurn::meshTaskID() const {
  std::lock_guard lk(turnRegistry().mu);
  return meshTaskID_;
}

void LiveTurn::setMeshTaskID(std::string id) {
  std::lock_guard lk(turnRegistry().mu);
  meshTaskID_ = std::move(id);
}

void LiveTurn::finishWithExecution(RunHooks runHooks) {
  const auto hooks = turnControlHooks();
  const bool withHooks = runHooks == RunHooks::kYes;
  if (withHooks && hooks->touchSessionActivity) hooks->touchSessionActivity(Key);

  bool success = false;
  {
    std::lock_guard lk(mu_);
    // Finishing starts once; the flag stays apart from done_ so hooks still see a running turn.
    if (done_ || finishing_) return;
    finishing_ = true;
    success = successful_ && !failed_;
  }
  if (hooks->meshTurnFinished) hooks->meshTurnFinished(*this, success);
  // The hooks run while the turn still counts as running, so their own status checks see it so.
  if (withHooks) {
    if (hooks->finishMessageQueue) hooks->finishMessageQueue(*this, success);
    if (hooks->finishWorkTurn) hooks->finishWorkTurn(*this);
    if (hooks->finishCycleTurn) hooks->finishCycleTurn(*this);
    if (hooks->finishGoalTurn) hooks->finishGoalTurn(*this);
    if (hooks->finishLocalSubagent) hooks->finishLocalSubagent(*this);
  }
  {
    std::lock_guard lk(mu_);
    done_ = true;
    finished_ = std::chrono::system_clock::now();
  }
  cancel();

  std::weak_ptr<LiveTurn> weak = weak_from_this();
  const std::string key = Key;
  scheduleRemoval(kKeepFinished, [weak, key] {
    auto& reg = turnRegistry();
    std::lock_guard lk(reg.mu);
    auto it = reg.turns.find(key);
    if (it == reg.turns.end()) return;
    auto self = weak.lock();
    // A newer turn of the same conversation keeps its entry.
    if (self && it->second == self) reg.turns.erase(it);
  });
}

Result<RegisteredTurn> registerTurnLocked(const std::string& key, RefuseRunning refuse) {
  auto& reg = turnRegistry();
  std::lock_guard lk(reg.mu);
  auto it = reg.turns.find(key);
  const bool running = it != reg.turns.end() && !it->second->isDone();
  if (refuse == RefuseRunning::kYes && running) return fail(errSessionRunning());

  auto turnCtx = withCancel(withModelRecovery(Context::background(), true));
  auto turn = std::make_shared<LiveTurn>(key, turnCtx);
  if (running) {
    KLOG("[chat] {}: preempting the in-flight turn for a new message", key);
    it->second->cancel();
  }
  reg.turns[key] = turn;
  return RegisteredTurn{turn, turnCtx.ctx};
}

Result<RegisteredTurn> registerTurn(const std::string& key, RefuseRunning refuse) {
  auto gate = sessionWriteGate().read();
  auto registered = registerTurnLocked(key, refuse);
  if (registered) {
    if (const auto hooks = turnControlHooks(); hooks->meshTurnStarted)
      hooks->meshTurnStarted(*registered->turn);
  }
  return registered;
}

LiveTurnPtr liveTurnFor(const std::string& key) {
  auto& reg = turnRegistry();
  std::lock_guard lk(reg.mu);
  auto it = reg.turns.find(key);
  return it == reg.turns.end() ? nullptr : it->second;
}

bool liveTurnRunning(const std::string& key) {
  auto turn = liveTurnFor(key);
  return turn && !turn->isDone();
}

void forgetLiveTurn(const std::string& key) {
  auto& reg = turnRegistry();
  std::lock_guard lk(reg.mu);
  reg.turns.erase(key);
}

void waitIdleThenRestart(const Clock& clock, const std::string& reason, std::chrono::nanoseconds delay,
                         std::chrono::nanoseconds waitLimit) {
  const auto hooks = turnControlHooks();
  // The restart must happen even if nobody can cancel this wait, so it runs on the background.
  const Context ctx = Context::background();
  (void)clock.sleep(ctx, delay);
  const auto deadline =
      clock.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(waitLimit);
  std::optional<std::chrono::steady_clock::time_point> lastLog;
  for (;;) {
    const int turns = liveTurnCount();
    const int live = hooks->geminiLiveCount ? hooks->geminiLiveCount() : 0;
    if ((turns == 0 && live == 0) || clock.now() >= deadline) break;
    if (!lastLog || clock.now() - *lastLog > 60s) {
      KLOG("[restart] {}: waiting for {} chat turn(s) and {} Live session(s) before restarting", reason,
           turns, live);
      lastLog = clock.now();
    }
    (void)clock.sleep(ctx, 2s);
  }
  KLOG("[restart] {}: restarting now", reason);
  if (hooks->restartSelf) hooks->restartSelf();
}

void restartWhenIdle(std::string reason, std::chrono::nanoseconds delay, std::chrono::nanoseconds waitLimit) {
  std::thread([reason = std::move(reason), delay, waitLimit] {
    waitIdleThenRestart(realClock(), reason, delay, waitLimit);
  }).detach();
}

void setTurnRemovalTimerForTesting(RemovalTimer schedule) {
  auto& slot = removalSlot();
  std::lock_guard lk(slot.mu);
  slot.timer = std::move(schedule);
}

void resetTurnRegistryForTesting() {
  auto& reg = turnRegistry();
  std::lock_guard lk(reg.mu);
  reg.turns.clear();
}

}  // namespace kelto
