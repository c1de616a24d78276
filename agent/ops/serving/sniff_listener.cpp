// First-byte classification: an accept thread that takes places under the HTTPS server's cap, one
// epoll thread that watches every new connection for its first byte, and two hand-over queues.
#include "ops/serving/sniff_listener.hpp"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include "base/log.hpp"

namespace kelto {

namespace {

using Clock = std::chrono::steady_clock;
using Release = http::ConnAdmission::Release;

constexpr unsigned char kTLSHandshakeRecord = 0x16;
constexpr uint64_t kWakeKey = 0;  // the epoll key of the wake-up event

enum class FirstByte { kTLS, kPlain, kNotYet, kFailed };

FirstByte peekFirstByte(int fd) {
  for (;;) {
    unsigned char b = 0;
    // MSG_PEEK leaves the byte in the socket for the TLS handshake or the HTTP parser.
    ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 1) return b == kTLSHandshakeRecord ? FirstByte::kTLS : FirstByte::kPlain;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return FirstByte::kNotYet;
    return FirstByte::kFailed;  // end of data or an error
  }
}

struct Sniffer {
  std::unique_ptr<http::Listener> underlying;
  std::shared_ptr<http::ConnAdmission> admission;
  std::chrono::milliseconds firstByteWait{};
  int epfd = -1;
  int wakefd = -1;

  // A connection with its place under the cap.
  struct Held {
    std::unique_ptr<http::Conn> conn;
    uint64_t hold = 0;
  };

  // Lock order: this mutex, then the server's (admission); the server never calls back here.
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<uint64_t, Held> classifying;  // by epoll key
  // Keys in accept order, which is deadline order (every wait is as long); keys already
  // classified are skipped when their turn comes.
  std::deque<std::pair<uint64_t, Clock::time_point>> deadlines;
  uint64_t nextKey = kWakeKey + 1;
  std::deque<Held> tlsQueue;
  std::deque<Held> plainQueue;
  std::optional<Error> done;  // the accept failure that ended it all

  ~Sniffer() {
    if (epfd >= 0) ::close(epfd);
    if (wakefd >= 0) ::close(wakefd);
  }

  static void acceptLoop(const std::shared_ptr<Sniffer>& self);
  void pollLoop();
  void add(std::unique_ptr<http::Conn> conn, uint64_t hold);
  // Ends everything: both sides fail with err, every held connection is closed.
  void finish(const Error& err);
  void drop(Held& h) {
    (void)admission->release(h.hold, Release::kFree);  // false: the server took the place already
    h.conn->close();
  }
  void wake() {
    uint64_t one = 1;
    (void)!::write(wakefd, &one, sizeof one);  // a full counter wakes the loop just as well
  }
  Result<std::unique_ptr<http::Conn>> take(bool tls);
};

void Sniffer::acceptLoop(const std::shared_ptr<Sniffer>& self) {
  for (;;) {
    // The place is taken before accept, so connections beyond the cap stay in the kernel's queue.
    if (!self->admission->reserve()) return self->finish(http::errServerClosed());
    auto conn = self->underlying->accept();
    if (!conn) {
      self->admission->unreserve();
      return self->finish(conn.error());
    }
    uint64_t hold = self->admission->hold(**conn);
    if (hold == 0) {
      (*conn)->close();
      return self->finish(http::errServerClosed());
    }
    self->add(std::move(*conn), hold);
  }
}

void Sniffer::add(std::unique_ptr<http::Conn> conn, uint64_t hold) {
  std::lock_guard lk(mu);
  const int fd = conn->fd();
  const uint64_t key = nextKey++;
  Held h{std::move(conn), hold};
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.u64 = key;
  if (fd < 0 || ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    KLOG("[tls] cannot watch a new connection: {}", std::strerror(fd < 0 ? EBADF : errno));
    return drop(h);
  }
  classifying.emplace(key, std::move(h));
  deadlines.emplace_back(key, Clock::now() + firstByteWait);
  // The loop sleeps without a limit while nothing is being classified.
  if (deadlines.size() == 1) wake();
}

void Sniffer::pollLoop() {
  pthread_setname_np(pthread_self(), "tls-sniff");
  epoll_event evs[64];
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard lk(mu);
      if (done && classifying.empty()) return;
      if (!deadlines.empty()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines.front().second - Clock::now());
        timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
      }
    }
    int n = ::epoll_wait(epfd, evs, 64, timeout);
    if (n < 0 && errno != EINTR) {
      KLOG("[tls] epoll_wait: {}", std::strerror(errno));
      n = 0;
    }
    std::lock_guard lk(mu);
    bool handedOver = false;
    for (int i = 0; i < n; ++i) {
      const uint64_t key = evs[i].data.u64;
      if (key == kWakeKey) {
        uint64_t count = 0;
        (void)!::read(wakefd, &count, sizeof count);
        continue;
      }
      auto it = classifying.find(key);
      if (it == classifying.end()) continue;
      const FirstByte first = peekFirstByte(it->second.conn->fd());
      if (first == FirstByte::kNotYet) continue;
      Held h = std::move(it->second);
      classifying.erase(it);
      ::epoll_ctl(epfd, EPOLL_CTL_DEL, h.conn->fd(), nullptr);
      if (first == FirstByte::kFailed) {
        drop(h);
        continue;
      }
      (first == FirstByte::kTLS ? tlsQueue : plainQueue).push_back(std::move(h));
      handedOver = true;
    }
    if (handedOver) cv.notify_all();
    const auto now = Clock::now();
    while (!deadlines.empty() && deadlines.front().second <= now) {
      auto it = classifying.find(deadlines.front().first);
      deadlines.pop_front();
      if (it == classifying.end()) continue;
      ::epoll_ctl(epfd, EPOLL_CTL_DEL, it->second.conn->fd(), nullptr);
      drop(it->second);
      classifying.erase(it);
    }
  }
}

void Sniffer::finish(const Error& err) {
  {
    std::lock_guard lk(mu);
    done = err;
    // Destroying a connection closes its socket, which also takes it out of the epoll set.
    for (auto& [key, h] : classifying) drop(h);
    classifying.clear();
    deadlines.clear();
    for (auto* q : {&tlsQueue, &plainQueue}) {
      for (Held& h : *q) drop(h);
      q->clear();
    }
    cv.notify_all();
  }
  wake();
}

Result<std::unique_ptr<http::Conn>> Sniffer::take(bool tls) {
  for (;;) {
    Held h;
    {
      std::unique_lock lk(mu);
      auto& q = tls ? tlsQueue : plainQueue;
      cv.wait(lk, [&] { return done.has_value() || !q.empty(); });
      if (done) return fail(*done);
      h = std::move(q.front());
      q.pop_front();
    }
    // The HTTPS server keeps the place; the redirect server took one of its own before accepting.
    if (admission->release(h.hold, tls ? Release::kHandOver : Release::kFree)) return std::move(h.conn);
    // The server closed it under overload and gave its place to another.
    h.conn->close();
  }
}

class SideListener final : public http::Listener {
 public:
  SideListener(std::shared_ptr<Sniffer> s, bool tls) : s_(std::move(s)), tls_(tls) {}
  Result<std::unique_ptr<http::Conn>> accept() override { return s_->take(tls_); }
  void close() override {
    if (tls_) s_->underlying->close();
  }
  std::string addr() const override { return s_->underlying->addr(); }
  int port() const override { return s_->underlying->port(); }
  bool holdsPlaces() const override { return tls_; }

 private:
  std::shared_ptr<Sniffer> s_;
  const bool tls_;
};

}  // namespace

Result<SniffListener> newSniffListener(std::unique_ptr<http::Listener> underlying,
                                       std::shared_ptr<http::ConnAdmission> admission,
                                       std::chrono::milliseconds firstByteWait) {
  auto s = std::make_shared<Sniffer>();
  s->underlying = std::move(underlying);
  s->admission = std::move(admission);
  s->firstByteWait = firstByteWait;
  s->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  s->wakefd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->epfd < 0 || s->wakefd < 0) return failf("first-byte classification: {}", std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  if (::epoll_ctl(s->epfd, EPOLL_CTL_ADD, s->wakefd, &ev) != 0) {
    return failf("first-byte classification: {}", std::strerror(errno));
  }
  try {
    std::thread([s] { s->pollLoop(); }).detach();
  } catch (const std::system_error& e) {
    return failf("first-byte classification: start its thread: {}", e.what());
  }
  try {
    std::thread t([s] { Sniffer::acceptLoop(s); });
    pthread_setname_np(t.native_handle(), "tls-accept");
    t.detach();
  } catch (const std::system_error& e) {
    s->finish(Error("first-byte classification stopped"));  // ends the poll thread
    return failf("first-byte classification: start its accept thread: {}", e.what());
  }
  return SniffListener{std::make_unique<SideListener>(s, true), std::make_unique<SideListener>(s, false)};
}

}  // namespace kelto
