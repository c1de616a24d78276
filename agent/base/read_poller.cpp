// The poll thread: one-shot epoll registrations re-armed in place, deadlines in time order.
#include "base/read_poller.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <set>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace kelto {

namespace {
constexpr uint64_t kWakeKey = 0;  // the epoll key of the wake-up event
}  // namespace

struct ReadPoller::State {
  Callback callback;
  int epfd = -1;
  int wakefd = -1;

  mutable std::mutex mu;
  struct Watch {
    Clock::time_point deadline;
  };
  std::unordered_map<uint64_t, Watch> watches;
  std::set<std::pair<Clock::time_point, uint64_t>> deadlines;
  uint64_t nextKey = kWakeKey + 1;
  bool stopped = false;

  ~State() {
    if (epfd >= 0) ::close(epfd);
    if (wakefd >= 0) ::close(wakefd);
  }

  void wake() const {
    uint64_t one = 1;
    (void)!::write(wakefd, &one, sizeof one);  // a full counter wakes the loop just as well
  }

  void loop();
};

void ReadPoller::State::loop() {
  epoll_event evs[128];
  std::vector<std::pair<uint64_t, Event>> fired;
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard lk(mu);
      if (stopped) return;
      if (!deadlines.empty()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines.begin()->first - Clock::now());
        timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
      }
    }
    int n = ::epoll_wait(epfd, evs, 128, timeout);
    if (n < 0 && errno != EINTR) {
      KLOG("[poll] epoll_wait: {}", std::strerror(errno));
      n = 0;
    }
    fired.clear();
    {
      std::lock_guard lk(mu);
      if (stopped) return;
      for (int i = 0; i < n; ++i) {
        const uint64_t key = evs[i].data.u64;
        if (key == kWakeKey) {
          uint64_t count = 0;
          (void)!::read(wakefd, &count, sizeof count);
          continue;
        }
        // An unknown key is a watch that ended by unwatch or its deadline before the event.
        auto it = watches.find(key);
        if (it == watches.end()) continue;
        deadlines.erase({it->second.deadline, key});
        watches.erase(it);
        const bool hangup = (evs[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        fired.emplace_back(key, hangup ? Event::kHangup : Event::kReadable);
      }
      const auto now = Clock::now();
      while (!deadlines.empty() && deadlines.begin()->first <= now) {
        const uint64_t key = deadlines.begin()->second;
        deadlines.erase(deadlines.begin());
        watches.erase(key);
        fired.emplace_back(key, Event::kDeadline);
      }
    }
    for (auto [key, event] : fired) callback(key, event);
  }
}

Result<std::shared_ptr<ReadPoller>> ReadPoller::create(std::string name, Callback callback) {
  auto st = std::make_shared<State>();
  st->callback = std::move(callback);
  st->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  st->wakefd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (st->epfd < 0 || st->wakefd < 0) return failf("{}: {}", name, std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  if (::epoll_ctl(st->epfd, EPOLL_CTL_ADD, st->wakefd, &ev) != 0) return failf("{}: {}", name, std::strerror(errno));
  try {
    // Detached: the thread holds the state, so a poller dropped from its own callback is safe.
    std::thread t([st] { st->loop(); });
    pthread_setname_np(t.native_handle(), name.substr(0, 15).c_str());
    t.detach();
  } catch (const std::system_error& e) {
    return failf("{}: start its thread: {}", name, e.what());
  }
  std::shared_ptr<ReadPoller> p(new ReadPoller());
  p->state_ = std::move(st);
  return p;
}

ReadPoller::~ReadPoller() { stop(); }

Result<uint64_t> ReadPoller::watch(int fd, Clock::time_point deadline) {
  State& s = *state_;
  std::lock_guard lk(s.mu);
  if (s.stopped) return fail("poller stopped");
  const uint64_t key = s.nextKey++;
  epoll_event ev{};
  // One-shot, so an fd fires once per watch; the disarmed registration is re-armed by the next
  // watch (one system call for a kept-alive connection) and goes away when the fd is closed.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = key;
  if (::epoll_ctl(s.epfd, EPOLL_CTL_MOD, fd, &ev) != 0) {
    if (errno != ENOENT || ::epoll_ctl(s.epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      return failf("watch fd {}: {}", fd, std::strerror(errno));
    }
  }
  const bool earliest = s.deadlines.empty() || deadline < s.deadlines.begin()->first;
  s.watches.emplace(key, State::Watch{deadline});
  s.deadlines.emplace(deadline, key);
  // The loop sleeps until the earliest deadline it knew of.
  if (earliest) s.wake();
  return key;
}

bool ReadPoller::unwatch(uint64_t key) {
  State& s = *state_;
  std::lock_guard lk(s.mu);
  auto it = s.watches.find(key);
  if (it == s.watches.end()) return false;
  // The registration may stay armed; an event for the key is then dropped as unknown.
  s.deadlines.erase({it->second.deadline, key});
  s.watches.erase(it);
  return true;
}

size_t ReadPoller::size() const {
  std::lock_guard lk(state_->mu);
  return state_->watches.size();
}

void ReadPoller::stop() {
  if (!state_) return;
  {
    std::lock_guard lk(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
    state_->watches.clear();
    state_->deadlines.clear();
  }
  state_->wake();
}

}  // namespace kelto
