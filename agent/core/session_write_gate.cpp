// The process-wide session write gate, with the read side counted per thread.
#include "core/session_write_gate.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kelto {
namespace {

// How often this thread holds the read side of each gate it holds; a thread holds few.
struct ReadDepth {
  const SessionWriteGate* gate;
  int depth;
};
thread_local std::vector<ReadDepth> tReadDepths;

std::vector<ReadDepth>::iterator findDepth(const SessionWriteGate* gate) {
  return std::find_if(tReadDepths.begin(), tReadDepths.end(),
                      [&](const ReadDepth& d) { return d.gate == gate; });
}

}  // namespace

SessionWriteGate::ReadGuard& SessionWriteGate::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

void SessionWriteGate::ReadGuard::unlock() {
  if (auto* gate = std::exchange(gate_, nullptr)) gate->releaseRead();
}

SessionWriteGate::ReadGuard SessionWriteGate::read() {
  if (auto it = findDepth(this); it != tReadDepths.end()) {
    ++it->depth;
    return ReadGuard(this);
  }
  mu_.lock_shared();
  tReadDepths.push_back({this, 1});
  return ReadGuard(this);
}

void SessionWriteGate::releaseRead() {
  auto it = findDepth(this);
  KELTO_CHECK(it != tReadDepths.end());  // released on a thread that never took it
  if (--it->depth > 0) return;
  tReadDepths.erase(it);
  mu_.unlock_shared();
}

std::unique_lock<std::shared_mutex> SessionWriteGate::write() {
  // Waiting for the write side while holding the read side would wait for ourselves.
  KELTO_CHECK(findDepth(this) == tReadDepths.end());
  return std::unique_lock(mu_);
}

SessionWriteGate& sessionWriteGate() {
  static SessionWriteGate gate;
  return gate;
}

}  // namespace kelto
