// One epoll thread that tells when watched sockets turn readable or their deadlines pass, so
// connections waiting for a client's bytes need no thread of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace kelto {

class ReadPoller {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Event {
    kReadable,  // bytes to read
    kHangup,    // the peer ended its side, or the socket is shut or failed; bytes may be left
    kDeadline,
  };
  // Runs on the poll thread with no lock of the poller held; the watch has ended when it runs.
  using Callback = std::function<void(uint64_t key, Event event)>;

  // Starts the poll thread (named `name`).
  [[nodiscard]] static Result<std::shared_ptr<ReadPoller>> create(std::string name, Callback callback);
  ~ReadPoller();

  // Watches fd once: the callback runs when it turns readable or at the deadline, whichever
  // comes first. The fd must stay open until then or until unwatch. Returns the watch's key
  // (never 0); keys are not reused.
  [[nodiscard]] Result<uint64_t> watch(int fd, Clock::time_point deadline);
  // Ends a watch; false when it had ended already (its callback ran or is about to).
  bool unwatch(uint64_t key);
  // Watches still waiting.
  size_t size() const;
  // Ends the poll thread without waiting for it; watches left get no callback.
  void stop();

  ReadPoller(const ReadPoller&) = delete;
  ReadPoller& operator=(const ReadPoller&) = delete;

 private:
  ReadPoller() = default;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kelto
