// Small hand-off primitives between threads: a one-slot Notifier, a bounded Channel, a WaitGroup.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.hpp"

namespace kelto {

// A wake-up with one slot (a Go channel of one struct{}): notify never blocks, and notifies
// before a wait wake it once.
class Notifier {
 public:
  void notify();
  // True when notified (taking the notification); false when the context ended first.
  [[nodiscard]] bool wait(const Context& ctx);
  // As wait, also false once timeout has passed.
  [[nodiscard]] bool waitFor(const Context& ctx, std::chrono::nanoseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

// A counter that waiters sleep on until it moves: on Linux a futex, so a wait and its wake cost a
// system call each and no lock of their own (a condition variable takes and hands over two).
class WakeWord {
 public:
  std::uint32_t current() const { return word_.load(std::memory_order_acquire); }
  // Returns once the word is no longer `seen`, the deadline has passed or ctx's stop was requested;
  // spuriously too, so the caller looks again.
  void waitPast(std::uint32_t seen, const Context& ctx,
                std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  void wakeOne() { wake(1); }
  void wakeAll() { wake(INT32_MAX); }

 private:
  void wake(int n);
  std::atomic<std::uint32_t> word_{0};
#if !defined(__linux__)
  std::mutex mu_;
  std::condition_variable cv_;
#endif
};

// Counts work in flight; wait returns when the count is back at zero.
class WaitGroup {
 public:
  void add(int n = 1);
  void done();
  // True when the count reached zero; false when the context ended first.
  [[nodiscard]] bool wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int count_ = 0;
};

// A bounded multi-producer multi-consumer queue. After close, sends fail and receivers still get
// what is queued, then nullopt. A condition variable is signalled only while someone waits on it,
// so a busy queue costs its ends no wake-ups.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) { assert(capacity > 0); }

  // Blocks while full. False when the channel is closed or the context ended (value dropped).
  [[nodiscard]] bool send(const Context& ctx, T value) {
    std::unique_lock lk(mu_);
    ++sendWaiters_;
    const bool room = waitUntil(notFull_, lk, ctx, [&] { return closed() || items_.size() < capacity_; });
    --sendWaiters_;
    if (!room || closed()) return false;
    pushLocked(lk, std::move(value));
    return true;
  }

  // False when full or closed (value dropped).
  [[nodiscard]] bool trySend(T value) {
    std::unique_lock lk(mu_);
    if (closed() || items_.size() >= capacity_) return false;
    pushLocked(lk, std::move(value));
    return true;
  }

  // Blocks while empty and open. nullopt when closed and drained, or the context ended.
  [[nodiscard]] std::optional<T> receive(const Context& ctx) { return receiveWaiting(ctx, std::nullopt); }

  // As receive, also nullopt once the deadline has passed; cheaper than a deadline context.
  [[nodiscard]] std::optional<T> receiveUntil(const Context& ctx,
                                              std::chrono::steady_clock::time_point deadline) {
    return receiveWaiting(ctx, deadline);
  }

  // What offer did with a value.
  enum class Offer { kDropped, kQueued, kQueuedWhileWaited };
  // As trySend, without waking the receiver: says whether one waits, for a caller that then wakes
  // one of several queues' receivers with wakeReceiver and lets it pass the wake on, so that the
  // producer pays one wake-up however many queues it fills.
  [[nodiscard]] Offer offer(T value) {
    std::unique_lock lk(mu_);
    if (closed() || items_.size() >= capacity_) return Offer::kDropped;
    items_.push_back(std::move(value));
    count_.store(items_.size(), std::memory_order_relaxed);
    return recvWaiters_ > 0 ? Offer::kQueuedWhileWaited : Offer::kQueued;
  }
  // Wakes a receiver that waits while items are queued; false when none does.
  bool wakeReceiver() {
    std::unique_lock lk(mu_);
    const bool wake = recvWaiters_ > 0 && !items_.empty();
    lk.unlock();
    if (wake) notEmpty_.wakeOne();
    return wake;
  }

  [[nodiscard]] std::optional<T> tryReceive() {
    std::unique_lock lk(mu_);
    return popLocked(lk);
  }

  // Wakes every waiter; calling it again does nothing.
  void close() {
    bool waiting;
    {
      std::lock_guard lk(mu_);
      closed_.store(true, std::memory_order_release);
      waiting = recvWaiters_ > 0;
    }
    if (waiting) notEmpty_.wakeAll();
    notFull_.notify_all();
  }

  // Set under the lock, read without it: a receiver polling a busy queue asks between every look.
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  // Whether items may be waiting, read without the lock: for a receiver polling a busy queue.
  bool mayHaveItems() const { return count_.load(std::memory_order_relaxed) > 0; }

 private:
  // An item (or nullopt once closed and drained) as soon as there is one; nullopt as well once
  // ctx ended or the deadline passed with nothing queued.
  std::optional<T> receiveWaiting(const Context& ctx,
                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
      // Read before looking: a send after the look moves the word, so the wait returns at once.
      const std::uint32_t seen = notEmpty_.current();
      {
        std::unique_lock lk(mu_);
        if (closed() || !items_.empty()) return popLocked(lk);
        if (ctx.done() || (deadline && std::chrono::steady_clock::now() >= *deadline)) return std::nullopt;
        ++recvWaiters_;
      }
      notEmpty_.waitPast(seen, ctx, deadline);
      std::lock_guard lk(mu_);
      --recvWaiters_;
    }
  }

  void pushLocked(std::unique_lock<std::mutex>& lk, T value) {
    items_.push_back(std::move(value));
    count_.store(items_.size(), std::memory_order_relaxed);
    const bool wake = recvWaiters_ > 0;
    lk.unlock();
    if (wake) notEmpty_.wakeOne();
  }

  std::optional<T> popLocked(std::unique_lock<std::mutex>& lk) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    count_.store(items_.size(), std::memory_order_relaxed);
    const bool wake = sendWaiters_ > 0;
    lk.unlock();
    if (wake) notFull_.notify_one();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  WakeWord notEmpty_;
  std::condition_variable_any notFull_;
  std::deque<T> items_;
  std::atomic<std::size_t> count_{0};
  int recvWaiters_ = 0;
  int sendWaiters_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace kelto
