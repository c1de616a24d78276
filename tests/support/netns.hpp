// A private network namespace for tests that need addresses other than loopback: lo up and a
// veth pair v0 <-> v1, both up, v0 holding 10.9.8.7/24. Nothing done inside it reaches the host.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"

namespace kelto::testing {

class NetNamespace {
 public:
  // Fails where user and network namespaces cannot be made (callers skip their test then).
  [[nodiscard]] static Result<std::unique_ptr<NetNamespace>> create();
  ~NetNamespace();  // leaves it when entered, ends the process that holds it

  // Moves the calling thread into the namespace. Sockets it opens and processes it starts
  // (the agent, curl, ip) live there from then on; other threads stay outside.
  [[nodiscard]] Status enter();
  void leave();

  // Runs a command inside the namespace and gives its standard output; a failure or a non-zero
  // exit is an error holding its standard error.
  [[nodiscard]] Result<std::string> run(std::vector<std::string> argv) const;

  pid_t holderPid() const { return holder_.pid(); }

  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

 private:
  explicit NetNamespace(Process holder) : holder_(std::move(holder)) {}
  Process holder_;
  int nsFd_ = -1;
  int hostFd_ = -1;  // the thread's namespace before enter()
};

// The calling thread inside a namespace for the scope's life.
class InNetNamespace {
 public:
  explicit InNetNamespace(NetNamespace& ns) : ns_(ns), entered_(ns.enter().has_value()) {}
  ~InNetNamespace() {
    if (entered_) ns_.leave();
  }
  bool entered() const { return entered_; }

 private:
  NetNamespace& ns_;
  bool entered_;
};

}  // namespace kelto::testing
