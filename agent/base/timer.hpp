// One process-wide timer thread: callbacks at a point in time, cancellable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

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

}  // namespace kelto
