// The worker pool: a queue, the count of idle threads, and detached threads sharing the state.
#include "base/worker_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace kelto {

struct WorkerPool::State {
  std::string name;
  std::chrono::milliseconds linger;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  size_t idle = 0;
  bool closed = false;
};

namespace {

void work(const std::shared_ptr<WorkerPool::State>& st) {
  std::unique_lock lk(st->mu);
  for (;;) {
    if (!st->tasks.empty()) {
      std::function<void()> task = std::move(st->tasks.front());
      st->tasks.pop_front();
      lk.unlock();
      task();
      task = nullptr;  // what it holds goes before the thread waits again
      lk.lock();
      continue;
    }
    ++st->idle;
    const bool woken = st->cv.wait_for(lk, st->linger, [&] { return !st->tasks.empty() || st->closed; });
    --st->idle;
    if (!woken || st->tasks.empty()) return;
  }
}

}  // namespace

WorkerPool::WorkerPool(std::string name, std::chrono::milliseconds linger) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->linger = linger;
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lk(state_->mu);
    state_->closed = true;
  }
  state_->cv.notify_all();
}

void WorkerPool::run(std::function<void()> task) {
  bool spawn = false;
  {
    std::lock_guard lk(state_->mu);
    state_->tasks.push_back(std::move(task));
    // Every queued task needs an idle thread of its own, or a new one.
    spawn = state_->tasks.size() > state_->idle;
  }
  if (!spawn) {
    state_->cv.notify_one();
    return;
  }
  std::thread t([st = state_] { work(st); });
  pthread_setname_np(t.native_handle(), state_->name.substr(0, 15).c_str());
  t.detach();
}

}  // namespace kelto
