// Threads kept for short tasks that must never wait for each other: each task goes to an idle
// thread of the pool when there is one, else to a new thread, and a thread left idle for the
// linger time ends. It saves a thread's start per task without bounding how many run at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace kelto {

class WorkerPool {
 public:
  // name: the threads' name (the kernel keeps 15 characters).
  explicit WorkerPool(std::string name, std::chrono::milliseconds linger = std::chrono::seconds(30));
  // Idle threads end now; busy ones after their task.
  ~WorkerPool();

  void run(std::function<void()> task);

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelto
