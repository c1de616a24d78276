// Notifier and WaitGroup over a mutex and a stop-token-aware condition variable.
#include "base/sync.hpp"

namespace kelto {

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
