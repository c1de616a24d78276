// One process-wide timer thread: callbacks at a point in time, cancellable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace kelto {

class TimerService {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using TimerID = std::uint64_t;

  // The process-wide instance; its thread starts on first use and is never joined.
  static TimerService& instance();

  // Runs fn on the timer thread at (or soon after) `at`. Callbacks must be short.
  TimerID schedule(TimePoint at, std::function<void()> fn);
  // Removes a pending timer. When its callback is running on another thread, waits for it to
  // finish, so after cancel returns the callback neither runs nor is running (except when called
  // from the callback itself). Returns whether the timer was still pending.
  bool cancel(TimerID id);

  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

 private:
  TimerService();
  struct Impl;
  Impl* impl_;
};

// Calls fn on the timer thread every `every`, the first time one interval after start, until fn
// returns false or stop() is called. stop() (and the destructor) waits for a call in progress, so
// after it returns fn neither runs nor is running.
class RepeatingTimer {
 public:
  RepeatingTimer() = default;
  ~RepeatingTimer() { stop(); }
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  // Replaces a running timer.
  void start(std::chrono::nanoseconds every, std::function<bool()> fn);
  void stop();

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& st);
  std::shared_ptr<State> state_;
};

}  // namespace kelto
