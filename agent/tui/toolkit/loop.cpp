/*
 * Runs the interface on one thread: each pass polls terminal input, a wake eventfd and the resize
 * pipe, then handles events, due timers and posted functions in that order and draws one frame.
 * post() hands work over from other threads by queueing it under mu_, writing to the eventfd and
 * waiting on a promise that is met after the frame. When the loop ends, on stop() or on an error,
 * ended() releases the posters still waiting.
 */
#include "tui/toolkit/loop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

namespace kelto {

tkLoop::tkLoop(tkTerminal& terminal, tkScreen& screen)
    : terminal_(terminal), screen_(screen), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

tkLoop::~tkLoop() {
  if (wake_ >= 0) ::close(wake_);
}

void tkLoop::draw() {
  tkGrid frame(screen_.width(), screen_.height());
  if (onDraw) onDraw(frame);
  screen_.show(frame);
}

void tkLoop::post(std::function<void()> fn) {
  // On the loop's own thread waiting would block forever, since only this thread empties the
  // queue; fn runs inline instead.
  if (std::this_thread::get_id() == thread_) {
    fn();
    draw();
    return;
  }
  auto drawn = std::make_shared<std::promise<void>>();
  std::future<void> ran = drawn->get_future();
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock as the push, so an entry is either seen by the last runPosted()
    // in ended() or never queued.
    if (ended_) return;  // nothing would run it
    posted_.push_back({std::move(fn), drawn});
  }
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  // Waits with mu_ released. The caller must not hold a lock that fn or onDraw takes, or both
  // threads stop.
  ran.wait();
}

void tkLoop::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  timers_.emplace_back(Clock::now() + delay, std::move(fn));
}

Status tkLoop::run() {
  if (wake_ < 0) {
    // The message is built first because ended() runs posted functions, which may change errno.
    const Error failed(std::string("eventfd: ") + std::strerror(errno));
    ended();  // posters waiting already, and later ones, return
    return std::unexpected(failed);
  }
  {
    std::lock_guard lock(mu_);
    ended_ = false;
  }
  thread_ = std::this_thread::get_id();
  running_ = true;
  decoder_.setSize(screen_.width(), screen_.height());
  draw();
  while (running_) {
    std::optional<Clock::time_point> due = decoder_.deadline();
    {
      std::lock_guard lock(mu_);
      for (const auto& [at, fn] : timers_) due = due ? std::min(*due, at) : at;
    }
    int timeout = -1;
    if (due) {
      // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and spin until the
      // timer is due.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
      timeout = static_cast<int>(std::max<long>(0, left));
    }
    pollfd fds[3] = {{terminal_.fd(), POLLIN, 0}, {wake_, POLLIN, 0}, {terminal_.resizeFD(), POLLIN, 0}};
    const int n = ::poll(fds, 3, timeout);
    // A signal such as SIGWINCH interrupts poll with EINTR; the pass goes on with no descriptors
    // ready, and the next poll finds the byte in the resize pipe.
    if (n < 0 && errno != EINTR) {
      const Error failed(std::string("poll: ") + std::strerror(errno));
      ended();
      return std::unexpected(failed);
    }
    std::vector<tkEvent> events;
    const Clock::time_point now = Clock::now();
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP))) {
      char buf[4096];
      const ssize_t got = ::read(terminal_.fd(), buf, sizeof buf);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        ended();
        return std::unexpected(Error("terminal closed"));
      }
      if (got > 0) events = decoder_.feed(std::string_view(buf, static_cast<size_t>(got)), now);
    }
    for (tkEvent& e : decoder_.expire(now)) events.push_back(std::move(e));
    if (n > 0 && (fds[2].revents & POLLIN) && terminal_.updateSize()) {
      decoder_.setSize(screen_.width(), screen_.height());
      screen_.sync();
    }
    for (const tkEvent& e : events)
      if (onEvent && running_) onEvent(e);
    std::vector<std::function<void()>> due_now;
    {
      std::lock_guard lock(mu_);
      if (n > 0 && (fds[1].revents & POLLIN)) {
        // One read resets the counter, however many posts were made. A post that comes later
        // writes again and wakes the next poll.
        uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
      }
      for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->first <= now) {
          // Moved out and run after the lock is released, because a timer may call after(), which
          // takes mu_ again.
          due_now.push_back(std::move(it->second));
          it = timers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& fn : due_now) fn();
    runPosted(running_);
  }
  ended();
  return {};
}

void tkLoop::ended() {
  {
    std::lock_guard lock(mu_);
    // The flag goes up before the final drain, so nothing can enter the queue behind it.
    ended_ = true;
  }
  runPosted(false);
}

void tkLoop::runPosted(bool drawFrame) {
  std::deque<Posted> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(posted_);
  }
  for (Posted& p : batch) p.fn();
  // Posters return only once the frame showing their change is drawn.
  if (drawFrame) draw();
  for (Posted& p : batch) p.drawn->set_value();
}

}  // namespace kelto
