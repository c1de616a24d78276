// Notifier and WaitGroup over a mutex and a stop-token-aware condition variable; WakeWord over a
// futex.
#include "base/sync.hpp"

#include <stop_token>
#if defined(__linux__)
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/futex.h>
#endif

namespace kelto {

void WakeWord::waitPast(std::uint32_t seen, const Context& ctx,
                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::stop_token stop = ctx.stopToken();
  if (stop.stop_requested()) return;
  // A stop moves the word too, so a sleeper wakes for it.
  auto wakeAll = [this] { wake(INT32_MAX); };
  std::optional<std::stop_callback<decltype(wakeAll)>> onStop;
  if (stop.stop_possible()) onStop.emplace(stop, wakeAll);
#if defined(__linux__)
  static_assert(sizeof(word_) == sizeof(std::uint32_t) && std::atomic<std::uint32_t>::is_always_lock_free);
  timespec at{};
  const timespec* until = nullptr;
  if (deadline) {
    // steady_clock is CLOCK_MONOTONIC, the clock of an absolute FUTEX_WAIT_BITSET.
    const auto since = deadline->time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    if (secs.count() < 0) return;
    at.tv_sec = static_cast<time_t>(secs.count());
    at.tv_nsec =
        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
    until = &at;
  }
  if (word_.load(std::memory_order_acquire) != seen) return;
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAIT_BITSET_PRIVATE, seen, until,
                  nullptr, FUTEX_BITSET_MATCH_ANY);
#else
  std::unique_lock lk(mu_);
  auto moved = [&] { return word_.load(std::memory_order_acquire) != seen; };
  if (deadline) {
    cv_.wait_until(lk, *deadline, moved);
  } else {
    cv_.wait(lk, moved);
  }
#endif
}

void WakeWord::wake(int n) {
  word_.fetch_add(1, std::memory_order_release);
#if defined(__linux__)
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, n, nullptr,
                  nullptr, 0);
#else
  { std::lock_guard lk(mu_); }
  if (n == 1) {
    cv_.notify_one();
  } else {
    cv_.notify_all();
  }
#endif
}

void Notifier::notify() {
  {
    std::lock_guard lk(mu_);
    pending_ = true;
  }
  cv_.notify_one();
}

bool Notifier::wait(const Context& ctx) {
  std::unique_lock lk(mu_);
  if (!waitUntil(cv_, lk, ctx, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool Notifier::waitFor(const Context& ctx, std::chrono::nanoseconds timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, ctx.stopToken(), timeout, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

void WaitGroup::add(int n) {
  bool zero;
  {
    std::lock_guard lk(mu_);
    count_ += n;
    assert(count_ >= 0 && "WaitGroup count below zero");
    zero = count_ <= 0;
  }
  if (zero) cv_.notify_all();
}

void WaitGroup::done() { add(-1); }

bool WaitGroup::wait(const Context& ctx) {
  std::unique_lock lk(mu_);
  return waitUntil(cv_, lk, ctx, [&] { return count_ <= 0; });
}

}  // namespace kelto
