// First-byte classification: an accept thread, a short thread per new connection until its first
// byte is seen, and two bounded hand-over queues.
#include "ops/serving/sniff_listener.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unordered_set>

namespace kelto {

namespace {

constexpr size_t kQueueRoom = 64;
constexpr unsigned char kTLSHandshakeRecord = 0x16;

struct Sniffer {
  std::unique_ptr<http::Listener> underlying;
  std::chrono::milliseconds firstByteWait{};

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<http::Conn>> tlsQueue;
  std::deque<std::unique_ptr<http::Conn>> plainQueue;
  std::unordered_set<http::Conn*> classifying;  // closed at once when done
  std::optional<Error> done;                    // the accept failure that ended it all

  static void acceptLoop(const std::shared_ptr<Sniffer>& self);
  void classify(std::unique_ptr<http::Conn> conn);
  Result<std::unique_ptr<http::Conn>> take(std::deque<std::unique_ptr<http::Conn>>& q);
};

// Whether a first byte arrived in time and starts a TLS record; nullopt when none did.
std::optional<bool> peekFirstByte(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    unsigned char b = 0;
    // MSG_PEEK leaves the byte in the socket for the TLS handshake or the HTTP parser.
    ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 1) return b == kTLSHandshakeRecord;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return std::nullopt;
  }
}

void Sniffer::acceptLoop(const std::shared_ptr<Sniffer>& self) {
  for (;;) {
    auto conn = self->underlying->accept();
    if (!conn) {
      std::lock_guard lk(self->mu);
      self->done = conn.error();
      for (http::Conn* c : self->classifying) c->close();
      self->tlsQueue.clear();
      self->plainQueue.clear();
      self->cv.notify_all();
      return;
    }
    {
      std::lock_guard lk(self->mu);
      self->classifying.insert(conn->get());
    }
    std::thread t([self, c = std::move(*conn)]() mutable { self->classify(std::move(c)); });
    pthread_setname_np(t.native_handle(), "tls-sniff");
    t.detach();
  }
}

void Sniffer::classify(std::unique_ptr<http::Conn> conn) {
  std::optional<bool> isTLS = peekFirstByte(conn->fd(), firstByteWait);
  std::unique_lock lk(mu);
  classifying.erase(conn.get());
  if (!isTLS) {
    lk.unlock();
    conn->close();
    return;
  }
  auto& q = *isTLS ? tlsQueue : plainQueue;
  cv.wait(lk, [&] { return done.has_value() || q.size() < kQueueRoom; });
  if (done) {
    lk.unlock();
    conn->close();
    return;
  }
  q.push_back(std::move(conn));
  cv.notify_all();
}

Result<std::unique_ptr<http::Conn>> Sniffer::take(std::deque<std::unique_ptr<http::Conn>>& q) {
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return done.has_value() || !q.empty(); });
  if (done) return fail(*done);
  auto c = std::move(q.front());
  q.pop_front();
  cv.notify_all();  // room for a classifier waiting to hand over
  return c;
}

class SideListener final : public http::Listener {
 public:
  SideListener(std::shared_ptr<Sniffer> s, bool tls) : s_(std::move(s)), tls_(tls) {}
  Result<std::unique_ptr<http::Conn>> accept() override {
    return s_->take(tls_ ? s_->tlsQueue : s_->plainQueue);
  }
  void close() override {
    if (tls_) s_->underlying->close();
  }
  std::string addr() const override { return s_->underlying->addr(); }
  int port() const override { return s_->underlying->port(); }

 private:
  std::shared_ptr<Sniffer> s_;
  const bool tls_;
};

}  // namespace

SniffListener newSniffListener(std::unique_ptr<http::Listener> underlying,
                               std::chrono::milliseconds firstByteWait) {
  auto s = std::make_shared<Sniffer>();
  s->underlying = std::move(underlying);
  s->firstByteWait = firstByteWait;
  std::thread t([s] { Sniffer::acceptLoop(s); });
  pthread_setname_np(t.native_handle(), "tls-accept");
  t.detach();
  return {std::make_unique<SideListener>(s, true), std::make_unique<SideListener>(s, false)};
}

}  // namespace kelto
