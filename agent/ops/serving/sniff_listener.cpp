// First-byte classification: an accept thread that takes places under the HTTPS server's cap, a
// poll thread that watches every new connection for its first byte, and two hand-over queues.
#include "ops/serving/sniff_listener.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/log.hpp"
#include "base/read_poller.hpp"

namespace kelto {

namespace {

using SteadyClock = std::chrono::steady_clock;
using Release = http::ConnAdmission::Release;

constexpr unsigned char kTLSHandshakeRecord = 0x16;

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
  std::shared_ptr<ReadPoller> poller;

  // A connection with its place under the cap.
  struct Held {
    std::unique_ptr<http::Conn> conn;
    uint64_t hold = 0;
    SteadyClock::time_point deadline{};  // for its first byte
  };

  // Lock order: this mutex, then the server's (admission) or the poller's; neither calls back
  // here with its own held.
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<uint64_t, Held> classifying;  // by poll key
  std::deque<Held> tlsQueue;
  std::deque<Held> plainQueue;
  std::optional<Error> done;  // the accept failure that ended it all

  ~Sniffer() {
    if (poller) poller->stop();
  }

  static void acceptLoop(const std::shared_ptr<Sniffer>& self);
  void onPoll(uint64_t key, ReadPoller::Event event);
  void add(std::unique_ptr<http::Conn> conn, uint64_t hold);
  // Watches h for its first byte; drops it when it cannot.
  void watchLocked(Held h);
  // Ends everything: both sides fail with err, every held connection is closed.
  void finish(const Error& err);
  void drop(Held& h) {
    (void)admission->release(h.hold, Release::kFree);  // false: the server took the place already
    h.conn->close();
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
  watchLocked(Held{std::move(conn), hold, SteadyClock::now() + firstByteWait});
}

void Sniffer::watchLocked(Held h) {
  const int fd = h.conn->fd();
  auto key = fd < 0 ? Result<uint64_t>(fail("no socket")) : poller->watch(fd, h.deadline);
  if (!key) {
    KLOG("[tls] cannot watch a new connection: {}", key.error().text());
    return drop(h);
  }
  classifying.emplace(*key, std::move(h));
}

void Sniffer::onPoll(uint64_t key, ReadPoller::Event event) {
  std::lock_guard lk(mu);
  auto it = classifying.find(key);
  if (it == classifying.end()) return;
  Held h = std::move(it->second);
  classifying.erase(it);
  if (event == ReadPoller::Event::kDeadline) return drop(h);
  switch (peekFirstByte(h.conn->fd())) {
    case FirstByte::kNotYet: return watchLocked(std::move(h));
    case FirstByte::kFailed: return drop(h);
    case FirstByte::kTLS: tlsQueue.push_back(std::move(h)); break;
    case FirstByte::kPlain: plainQueue.push_back(std::move(h)); break;
  }
  cv.notify_all();
}

void Sniffer::finish(const Error& err) {
  {
    std::lock_guard lk(mu);
    done = err;
    for (auto& [key, h] : classifying) {
      (void)poller->unwatch(key);  // false: its event is on the way and finds nothing
      drop(h);
    }
    classifying.clear();
    for (auto* q : {&tlsQueue, &plainQueue}) {
      for (Held& h : *q) drop(h);
      q->clear();
    }
    cv.notify_all();
  }
  poller->stop();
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
  auto poller = ReadPoller::create("tls-sniff", [w = std::weak_ptr<Sniffer>(s)](uint64_t key, ReadPoller::Event ev) {
    if (auto self = w.lock()) self->onPoll(key, ev);
  });
  if (!poller) return failf("first-byte classification: {}", poller.error().text());
  s->poller = std::move(*poller);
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
