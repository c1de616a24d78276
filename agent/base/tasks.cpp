// Background tasks: one thread each, tracked until they end so that a stop can join them.
#include "base/tasks.hpp"

#include <condition_variable>
#include <list>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace kelto {

struct TaskGroup::State {
  struct Task {
    std::string name;
    std::thread thread;
    bool finished = false;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::list<Task> tasks;
  bool stopped = false;
  CancelableContext ctx;
};

TaskGroup::TaskGroup(const Context& parent) : state_(std::make_shared<State>()) {
  state_->ctx = withCancel(parent);
}

TaskGroup::~TaskGroup() {
  // Threads still running belong to the process exit; a thread that ended is joined.
  std::lock_guard lk(state_->mu);
  for (auto& t : state_->tasks) {
    if (!t.thread.joinable()) continue;
    if (t.finished) {
      t.thread.join();
    } else {
      t.thread.detach();
    }
  }
}

void TaskGroup::start(std::string name, std::function<void(const Context&)> fn) {
  std::lock_guard lk(state_->mu);
  if (state_->stopped) return;
  // Ended tasks go now: a group that starts a task per event would otherwise keep every thread.
  // Their threads set `finished` under the lock and only return after it, so the joins are brief.
  state_->tasks.remove_if([](auto& t) {
    if (!t.finished) return false;
    if (t.thread.joinable()) t.thread.join();
    return true;
  });
  auto& task = state_->tasks.emplace_back();
  task.name = std::move(name);
  // The state is held by shared ownership: a task that outlives the group still finds it.
  task.thread = std::thread([st = state_, &task, fn = std::move(fn)] {
    fn(st->ctx.ctx);
    std::lock_guard done(st->mu);
    task.finished = true;
    st->cv.notify_all();
  });
  pthread_setname_np(task.thread.native_handle(), task.name.substr(0, 15).c_str());
}

std::vector<std::string> TaskGroup::stop(std::chrono::steady_clock::time_point deadline) {
  state_->ctx.cancel();
  std::unique_lock lk(state_->mu);
  state_->stopped = true;
  state_->cv.wait_until(lk, deadline, [&] {
    for (const auto& t : state_->tasks) {
      if (!t.finished) return false;
    }
    return true;
  });
  std::vector<std::string> running;
  for (auto& t : state_->tasks) {
    if (!t.finished) {
      running.push_back(t.name);
    } else if (t.thread.joinable()) {
      t.thread.join();
    }
  }
  return running;
}

}  // namespace kelto
