// Timer thread over an ordered map of deadlines, and timers that repeat on it.
#include "base/timer.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unordered_map>

namespace kelto {

struct TimerService::Impl {
  std::mutex mu;
  std::condition_variable cv;      // wakes the timer thread
  std::condition_variable doneCv;  // wakes cancellers waiting for a running callback
  std::multimap<TimePoint, TimerID> byTime;
  std::unordered_map<TimerID, std::pair<std::multimap<TimePoint, TimerID>::iterator, std::function<void()>>>
      pending;
  TimerID nextID = 1;
  TimerID running = 0;
  std::thread::id threadID;
  // When the thread wakes by itself: a timer due no earlier needs no notify. Every turn schedules
  // and cancels a few timers far ahead; waking the thread for each cost a context switch.
  TimePoint sleepsUntil = TimePoint::min();
  // The earliest time a notify was sent for. The thread sleeps no later than it even when that
  // timer was cancelled before the thread looked: a turn's short timer, cancelled at once, would
  // otherwise leave it sleeping until a far one and the next turn's timer would wake it again.
  TimePoint notifiedFor = TimePoint::max();

  void loop() {
    std::unique_lock lk(mu);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (notifiedFor <= now) notifiedFor = TimePoint::max();
      if (byTime.empty() || byTime.begin()->first > now) {
        const TimePoint due =
            std::min(byTime.empty() ? TimePoint::max() : byTime.begin()->first, notifiedFor);
        sleepsUntil = due;
        if (due == TimePoint::max()) {
          cv.wait(lk);
        } else {
          cv.wait_until(lk, due);
        }
        sleepsUntil = TimePoint::min();
        continue;
      }
      auto first = byTime.begin();
      TimerID id = first->second;
      byTime.erase(first);
      auto it = pending.find(id);
      std::function<void()> fn = std::move(it->second.second);
      pending.erase(it);
      running = id;
      lk.unlock();
      fn();
      fn = nullptr;  // destroy captured state outside the lock too
      lk.lock();
      running = 0;
      doneCv.notify_all();
    }
  }
};

TimerService::TimerService() : impl_(new Impl) {
  std::thread t([impl = impl_] { impl->loop(); });
  pthread_setname_np(t.native_handle(), "kelto-timer");
  impl_->threadID = t.get_id();
  t.detach();
}

TimerService& TimerService::instance() {
  // Deliberately never destroyed: threads that outlive main may still use it.
  static TimerService* service = new TimerService();
  return *service;
}

TimerService::TimerID TimerService::schedule(TimePoint at, std::function<void()> fn) {
  std::lock_guard lk(impl_->mu);
  TimerID id = impl_->nextID++;
  auto pos = impl_->byTime.emplace(at, id);
  impl_->pending.emplace(id, std::make_pair(pos, std::move(fn)));
  if (at < impl_->sleepsUntil) {
    impl_->notifiedFor = std::min(impl_->notifiedFor, at);
    impl_->cv.notify_one();
  }
  return id;
}

bool TimerService::cancel(TimerID id) {
  std::function<void()> dropped;  // destroyed after the lock is released
  std::unique_lock lk(impl_->mu);
  auto it = impl_->pending.find(id);
  if (it != impl_->pending.end()) {
    impl_->byTime.erase(it->second.first);
    dropped = std::move(it->second.second);
    impl_->pending.erase(it);
    return true;
  }
  if (std::this_thread::get_id() != impl_->threadID) {
    impl_->doneCv.wait(lk, [&] { return impl_->running != id; });
  }
  return false;
}

struct RepeatingTimer::State {
  std::mutex mu;
  bool stopped = false;
  TimerService::TimerID timer = 0;
  std::chrono::nanoseconds every{};
  std::function<bool()> fn;
};

void RepeatingTimer::start(std::chrono::nanoseconds every, std::function<bool()> fn) {
  stop();
  state_ = std::make_shared<State>();
  state_->every = every;
  state_->fn = std::move(fn);
  std::lock_guard lk(state_->mu);
  arm(state_);
}

void RepeatingTimer::stop() {
  if (!state_) return;
  TimerService::TimerID id = 0;
  {
    std::lock_guard lk(state_->mu);
    state_->stopped = true;
    id = state_->timer;
  }
  // Waits for a call in progress; that call then sees the stop and arms no other.
  (void)TimerService::instance().cancel(id);
  state_.reset();
}

// Under st->mu.
void RepeatingTimer::arm(const std::shared_ptr<State>& st) {
  const auto at = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(st->every);
  st->timer = TimerService::instance().schedule(at, [weak = std::weak_ptr(st)] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lk(self->mu);
      if (self->stopped) return;
    }
    const bool again = self->fn();
    std::lock_guard lk(self->mu);
    if (again && !self->stopped) arm(self);
  });
}

}  // namespace kelto
