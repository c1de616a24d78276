// The process-wide reader/writer lock over conversation content: writers of conversation rows
// hold its read side, removing or resetting a conversation holds its write side.
#pragma once

#include <mutex>
#include <shared_mutex>

namespace kelto {

class SessionWriteGate {
 public:
  // Held for the whole write of conversation rows; any number of writers share it.
  [[nodiscard]] std::shared_lock<std::shared_mutex> read() { return std::shared_lock(mu_); }
  // Held while a conversation is removed or reset, so that nobody writes to it meanwhile.
  [[nodiscard]] std::unique_lock<std::shared_mutex> write() { return std::unique_lock(mu_); }

 private:
  std::shared_mutex mu_;
};

SessionWriteGate& sessionWriteGate();

}  // namespace kelto
