// Turn control: stopping conversations, the active-turn counter and the subsystem hooks.
#include "turns/turn_control.hpp"

#include <set>
#include <thread>
#include <unordered_map>

#include "base/log.hpp"
#include "core/database.hpp"
#include "core/session_write_gate.hpp"
#include "subagents/subagent_services.hpp"
#include "turns/internal/turn_registry.hpp"
#include "turns/live_turn.hpp"
#include "turns/message_queue.hpp"

namespace kelto {
namespace {

// The hooks pointer starts at an empty set, so readers can dereference it unchecked and need to
// test just the single hook they call.
struct TurnControlHookSlot {
  std::mutex mu;
  std::shared_ptr<const TurnControlHooks> hooks = std::make_shared<TurnControlHooks>();
};

TurnControlHookSlot& turnControlHookSlot() {
  // Allocated once and never deleted, so threads still running during process exit can lock it
  // after static destructors have begun.
  static TurnControlHookSlot* slot = new TurnControlHookSlot();
  return *slot;
}

// Counts rather than flags, because marks for one session may overlap; a key leaves the map when
// its last mark ends.
struct ActiveTurns {
  std::mutex mu;
  std::unordered_map<std::string, int> counts;
};

ActiveTurns& activeTurns() {
  static ActiveTurns* a = new ActiveTurns();
  return *a;
}

constexpr const char* kStoppedByUser = "Stopped by the user";

}  // namespace

void setTurnControlHooks(TurnControlHooks hooks) {
  auto& slot = turnControlHookSlot();
  std::lock_guard lk(slot.mu);
  slot.hooks = std::make_shared<const TurnControlHooks>(std::move(hooks));
}

// Hands out a shared snapshot, so hooks run without the slot's mutex, and a set replaced meanwhile
// lives on until its last holder lets go.
std::shared_ptr<const TurnControlHooks> turnControlHooks() {
  auto& slot = turnControlHookSlot();
  std::lock_guard lk(slot.mu);
  return slot.hooks;
}

int liveTurnCount() {
  auto& reg = turnRegistry();
  std::lock_guard lk(reg.mu);
  int n = 0;
  for (const auto& [key, turn] : reg.turns) {
    if (!turn->isDone()) ++n;
  }
  return n;
}

std::vector<std::string> runningTurnKeys() {
  auto& reg = turnRegistry();
  std::lock_guard lk(reg.mu);
  std::vector<std::string> keys;
  for (const auto& [key, turn] : reg.turns) {
    if (!turn->isDone()) keys.push_back(key);
  }
  return keys;
}

// Stops what drives the session before the live turn itself, and returns true when a goal, a child
// or a turn was stopped.
bool cancelTurnWithCause(const std::string& sessionKey, std::optional<Error> cause) {
  const auto hooks = turnControlHooks();
  const std::string reason = cause ? cause->text() : std::string(kStoppedByUser);
  // The destructor runs on both return paths, after the turn's cancellation; declared after hooks,
  // it is destroyed before the set it refers to.
  struct CancelInputsOnExit {
    const TurnControlHooks& hooks;
    const std::string& key;
    ~CancelInputsOnExit() {
      if (hooks.cancelPendingUserInputs) hooks.cancelPendingUserInputs(key);
    }
  } cancelInputs{*hooks, sessionKey};

  if (hooks->pauseWork) hooks->pauseWork(sessionKey, reason);
  bool stoppedGoal = false;
  bool stoppedChild = false;
  if (databaseOpen()) {
    if (hooks->pauseCycleLoop) hooks->pauseCycleLoop(sessionKey, reason);
    // Read before the stop below, since afterwards the mode may no longer show as active; a failed
    // stop resets it to false.
    stoppedGoal = hooks->goalModeActive && hooks->goalModeActive(sessionKey);
    if (hooks->stopGoalMode) {
      if (auto s = hooks->stopGoalMode(sessionKey, reason); !s) {
        KLOG("[goal] could not stop session={}: {}", sessionKey, s.error().text());
        stoppedGoal = false;
      }
    }
    // A subagent's own key pauses its queue and marks that child stopped; any other key stops the
    // session's children instead.
    if (isSubagentKey(sessionKey)) {
      pauseMessageQueue(sessionKey, "stopped");
      stoppedChild = hooks->markChildStopped && hooks->markChildStopped(sessionKey);
    } else {
      stoppedChild = hooks->stopChildren && hooks->stopChildren(sessionKey);
    }
  }

  auto turn = liveTurnFor(sessionKey);
  if (!turn || turn->isDone()) return stoppedGoal || stoppedChild;
  turn->cancelCause(std::move(cause));
  return true;
}

int cancelAllTurns() {
  const auto hooks = turnControlHooks();
  // A set, so a session with both a goal and a live turn counts once: goals stopped on A and B
  // plus turns on B and C return 3.
  std::set<std::string> stopped;
  if (databaseOpen() && hooks->activeGoalModes) {
    for (const auto& key : hooks->activeGoalModes()) {
      Status s = hooks->stopGoalMode ? hooks->stopGoalMode(key, kStoppedByUser) : Status{};
      if (!s) {
        KLOG("[goal] could not stop session={}: {}", key, s.error().text());
        // Skips only the count for this goal; a live turn of the same session is still cancelled
        // and counted below.
        continue;
      }
      stopped.insert(key);
    }
  }
  {
    auto& reg = turnRegistry();
    std::lock_guard lk(reg.mu);
    for (const auto& [key, turn] : reg.turns) {
      if (turn->isDone()) continue;
      turn->cancel();
      stopped.insert(key);
    }
  }
  if (hooks->cancelPendingUserInputs) hooks->cancelPendingUserInputs("");
  return static_cast<int>(stopped.size());
}

std::mutex& dispatchLock() {
  static std::mutex* m = new std::mutex();
  return *m;
}

void markTurnActive(const std::string& sessionKey) {
  // Taken before the counter's mutex and held until return; keep that order.
  auto gate = sessionWriteGate().read();
  auto& a = activeTurns();
  std::lock_guard lk(a.mu);
  a.counts[sessionKey] += 1;
}

void markTurnDone(const std::string& sessionKey) {
  // Runs before the counter's mutex is taken, so the hook may call isTurnActive, which still sees
  // this turn as active.
  if (const auto hooks = turnControlHooks(); hooks->touchSessionActivity) {
    hooks->touchSessionActivity(sessionKey);
  }
  auto& a = activeTurns();
  std::lock_guard lk(a.mu);
  auto it = a.counts.find(sessionKey);
  // A done without a matching mark is ignored, so counts never go negative.
  if (it == a.counts.end()) return;
  if (it->second <= 1) {
    a.counts.erase(it);
  } else {
    it->second -= 1;
  }
}

// Polls about every 10 ms and tests before looking at the deadline, so a zero bound still checks
// once. True describes that moment only: no lock is held, and a new turn may start right after.
bool waitForTurnEnd(const std::string& sessionKey, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (!isTurnActive(sessionKey) && !liveTurnRunning(sessionKey)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool isTurnActive(const std::string& sessionKey) {
  auto& a = activeTurns();
  std::lock_guard lk(a.mu);
  auto it = a.counts.find(sessionKey);
  return it != a.counts.end() && it->second > 0;
}

}  // namespace kelto
