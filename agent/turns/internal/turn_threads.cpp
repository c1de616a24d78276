// A pool of kept threads for the turn path's detached work.
#include "turns/internal/turn_threads.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kelto {
namespace {

using namespace std::chrono_literals;

// Long enough to carry one turn to the next of a conversation, short enough that a burst's
// threads do not stay.
constexpr auto kKeepIdle = 30s;

struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> work;
  int idle = 0;
  int alive = 0;
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: kept threads may outlive static destruction
  return *p;
}

void keptThread(std::function<void()> first) {
  Pool& p = pool();
  std::function<void()> fn = std::move(first);
  for (;;) {
    fn();
    fn = nullptr;  // what the work held goes before the wait, not with the next piece
    std::unique_lock lk(p.mu);
    ++p.idle;
    const bool got = p.cv.wait_for(lk, kKeepIdle, [&] { return !p.work.empty(); });
    --p.idle;
    if (!got) {
      --p.alive;
      return;
    }
    fn = std::move(p.work.front());
    p.work.pop_front();
  }
}

}  // namespace

void runOnTurnThread(std::function<void()> fn) {
  Pool& p = pool();
  {
    std::unique_lock lk(p.mu);
    // Only as many queued pieces as idle threads to take them, so no piece waits behind another.
    if (p.idle > static_cast<int>(p.work.size())) {
      p.work.push_back(std::move(fn));
      // Woken after the unlock, the thread does not go straight back to sleep on the lock.
      lk.unlock();
      p.cv.notify_one();
      return;
    }
    ++p.alive;
  }
  std::thread(keptThread, std::move(fn)).detach();
}

int idleTurnThreadsForTesting() {
  std::lock_guard lk(pool().mu);
  return pool().idle;
}

int turnThreadsForTesting() {
  std::lock_guard lk(pool().mu);
  return pool().alive;
}

}  // namespace kelto
