// Starting a long-lived child whose end is reported on the main loop; an interface so the local
// agent's tests can watch what it launches.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace keltomac {

struct ChildSpec {
  std::vector<std::string> argv;
  std::string dir;
  std::vector<std::string> env;  // "K=V", the whole environment
  int outputFd = -1;             // standard output and error; -1 inherits the app's
};

class Child {
 public:
  virtual ~Child() = default;
  virtual pid_t pid() const = 0;
  // Whether it still runs (an ended child not yet reaped counts as ended).
  virtual bool running() const = 0;
  // Does nothing once the child has been reaped, so a reused pid is never signalled.
  virtual void signal(int sig) = 0;
  // Blocks until the child has ended or the limit has passed; whether it ended.
  virtual bool waitEnded(std::chrono::milliseconds limit) = 0;
};

class ChildRunner {
 public:
  virtual ~ChildRunner() = default;
  // exited gets the exit status, or the signal number for a child a signal ended; it runs on
  // the main loop. The child gets no descriptor of the app but its standard ones.
  [[nodiscard]] virtual kelto::Result<std::shared_ptr<Child>> launch(const ChildSpec& spec,
                                                                     std::function<void(int status)> exited) = 0;
};

// The real one, on GSubprocess.
std::shared_ptr<ChildRunner> subprocessRunner();

}  // namespace keltomac
