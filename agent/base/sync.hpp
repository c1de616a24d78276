// Small hand-off primitives between threads: a one-slot Notifier, a bounded Channel, a WaitGroup.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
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
// what is queued, then nullopt.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) { assert(capacity > 0); }

  // Blocks while full. False when the channel is closed or the context ended (value dropped).
  [[nodiscard]] bool send(const Context& ctx, T value) {
    std::unique_lock lk(mu_);
    if (!waitUntil(notFull_, lk, ctx, [&] { return closed_ || items_.size() < capacity_; }) || closed_) {
      return false;
    }
    items_.push_back(std::move(value));
    lk.unlock();
    notEmpty_.notify_one();
    return true;
  }

  // False when full or closed (value dropped).
  [[nodiscard]] bool trySend(T value) {
    std::unique_lock lk(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    lk.unlock();
    notEmpty_.notify_one();
    return true;
  }

  // Blocks while empty and open. nullopt when closed and drained, or the context ended.
  [[nodiscard]] std::optional<T> receive(const Context& ctx) {
    std::unique_lock lk(mu_);
    if (!waitUntil(notEmpty_, lk, ctx, [&] { return closed_ || !items_.empty(); })) {
      return std::nullopt;
    }
    return popLocked(lk);
  }

  [[nodiscard]] std::optional<T> tryReceive() {
    std::unique_lock lk(mu_);
    return popLocked(lk);
  }

  // Wakes every waiter; calling it again does nothing.
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  std::optional<T> popLocked(std::unique_lock<std::mutex>& lk) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    lk.unlock();
    notFull_.notify_one();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace kelto
