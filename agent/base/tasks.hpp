// Named background tasks on child contexts of one parent, stopped together with a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"

namespace kelto {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  ~TaskGroup();

  // Runs fn(ctx) on a thread of its own named `name` (the kernel keeps 15 characters); ctx ends
  // when the parent ends or stop() runs. After stop() nothing more starts.
  void start(std::string name, std::function<void(const Context&)> fn);

  // Ends every task's context and waits for the tasks until the deadline. Returns the names of
  // those still running then; their threads are left to the process exit.
  std::vector<std::string> stop(std::chrono::steady_clock::time_point deadline);

  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kelto
