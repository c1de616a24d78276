// The turn registry and the live turn: one running (or recently finished) turn per conversation.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

// The refusal of a registration while the conversation's turn still runs (compare with errorIs).
const Error& errSessionRunning();

class LiveTurn : public std::enable_shared_from_this<LiveTurn> {
 public:
  LiveTurn(std::string key, CancelableContext turnCtx);
  LiveTurn(const LiveTurn&) = delete;
  LiveTurn& operator=(const LiveTurn&) = delete;

  const std::string Key;
  const std::chrono::system_clock::time_point Started;

  // The turn context; it never descends from an HTTP request.
  const Context& ctx() const { return ctx_; }
  // Cancels the turn context with the plain cause; safe from any thread, any number of times.
  void cancel() const { cancel_(); }
  // Cancels with the given cause (none: the plain cause).
  void cancelCause(std::optional<Error> cause) const { cancel_.cancel(std::move(cause)); }

  bool isDone() const;
  bool failed() const;
  bool successful() const;
  std::string outcome() const;
  std::optional<std::chrono::system_clock::time_point> finished() const;

  // Stamped by the mesh link under the registry mutex.
  std::string meshTaskID() const;
  void setMeshTaskID(std::string id);

  // Ends the turn: runs the end hooks (when asked) while it still counts as running, then marks it
  // done and schedules its removal from the registry. A second call does nothing.
  enum class RunHooks { kNo, kYes };
  void finishWithExecution(RunHooks runHooks);
  void finish() { finishWithExecution(RunHooks::kYes); }

 private:
  Context ctx_;
  CancelFunc cancel_;

  mutable std::mutex mu_;
  bool successful_ = false;
  std::string outcome_;
  bool failed_ = false;
  bool finishing_ = false;
  bool done_ = false;
  std::optional<std::chrono::system_clock::time_point> finished_;
  std::string meshTaskID_;  // guarded by the registry mutex
};

using LiveTurnPtr = std::shared_ptr<LiveTurn>;

struct RegisteredTurn {
  LiveTurnPtr turn;
  Context ctx;
};

enum class RefuseRunning { kNo, kYes };

// The caller holds the read side of the session write gate. With kYes a running turn of the key
// refuses with errSessionRunning(); otherwise it is cancelled and replaced.
[[nodiscard]] Result<RegisteredTurn> registerTurnLocked(const std::string& key, RefuseRunning refuse);
// Takes the read side of the session write gate itself and reports the start to the mesh.
[[nodiscard]] Result<RegisteredTurn> registerTurn(const std::string& key, RefuseRunning refuse);

// The registered turn of the key, also a finished one during its last 90 seconds.
LiveTurnPtr liveTurnFor(const std::string& key);
bool liveTurnRunning(const std::string& key);
// Drops the key's entry at once (a conversation removed by retention).
void forgetLiveTurn(const std::string& key);

// Restarts the process once no chat turn and no live voice session runs, or after waitLimit
// anyway; runs in a task of its own.
void restartWhenIdle(std::string reason, std::chrono::nanoseconds delay, std::chrono::nanoseconds waitLimit);
// The body of that task, on the given clock.
void waitIdleThenRestart(const Clock& clock, const std::string& reason, std::chrono::nanoseconds delay,
                         std::chrono::nanoseconds waitLimit);

// Tests: run the removal of finished turns through `schedule` instead of a 90-second timer, and
// empty the registry.
void setTurnRemovalTimerForTesting(
    std::function<void(std::chrono::nanoseconds, std::function<void()>)> schedule);
void resetTurnRegistryForTesting();

}  // namespace kelto
