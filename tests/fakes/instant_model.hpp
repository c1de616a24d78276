// A model server that answers every request at once with one canned streamed reply, for
// benchmarks that need a model the agent can outrun: plain sockets, a thread per connection, no
// parsing beyond a request's head and length, nothing kept but the arrival times.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace kelto::testing {

class InstantModel {
 public:
  using Clock = std::chrono::steady_clock;

  // Listens on 127.0.0.1 (port 0: a free one) and serves until stop or destruction.
  static Result<std::unique_ptr<InstantModel>> create(int port = 0);
  ~InstantModel();
  InstantModel(const InstantModel&) = delete;
  InstantModel& operator=(const InstantModel&) = delete;

  int port() const { return port_; }
  // The OpenAI-compatible chat address the agent's openai_compat_url takes.
  std::string chatURL() const;
  // The whole answer sent to every request: a status line, headers and an event stream of two
  // content chunks, the finish, the usage and [DONE].
  static const std::string& reply();

  // Arrival times of the requests so far (when each one's head was complete), oldest first.
  std::vector<Clock::time_point> arrivals() const;
  std::size_t requestCount() const { return count_.load(); }

  void stop();

 private:
  InstantModel() = default;
  void acceptLoop();
  void serve(int fd);

  int listenFD_ = -1;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<std::size_t> count_{0};
  std::thread acceptThread_;
  mutable std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::vector<Clock::time_point> arrivals_;
};

}  // namespace kelto::testing
