// The process-wide reader/writer lock over conversation content: writers of conversation rows
// hold its read side, removing or resetting a conversation holds its write side.
#pragma once

#include <mutex>
#include <shared_mutex>

namespace kelto {

class SessionWriteGate {
 public:
  // The read side as held by one thread. Taking it again on a thread that holds it only counts,
  // since turn registration, the answer save and message inserts nest it: locking the
  // shared_mutex twice on one thread is undefined, and deadlocks once a writer waits in between.
  // A guard is released on the thread that took it.
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { unlock(); }

    // Gives this guard's hold back early; a released guard does nothing more.
    void unlock();
    bool owns_lock() const { return gate_ != nullptr; }

   private:
    friend class SessionWriteGate;
    explicit ReadGuard(SessionWriteGate* gate) : gate_(gate) {}
    SessionWriteGate* gate_;
  };

  // Held for the whole write of conversation rows; any number of writers share it.
  [[nodiscard]] ReadGuard read();
  // Held while a conversation is removed or reset, so that nobody writes to it meanwhile. The
  // calling thread must not hold the read side.
  [[nodiscard]] std::unique_lock<std::shared_mutex> write();

 private:
  void releaseRead();

  std::shared_mutex mu_;
};

SessionWriteGate& sessionWriteGate();

}  // namespace kelto
