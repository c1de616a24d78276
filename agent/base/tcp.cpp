// TCP listeners and connections over blocking POSIX sockets.
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/http_server.hpp"
#include "base/log.hpp"

namespace kelto::http {

// Allocated once and never deleted, so the reference stays valid even while other statics are
// destroyed at exit. TcpConn wraps it when a read or write runs out of time.
const Error& errIOTimeout() {
  static const Error* e = new Error("i/o timeout");
  return *e;
}

// Plain fallback: one writeAll per non-empty part, in order. TRY returns at the first failure, so
// earlier parts may already have gone out. TcpConn overrides it to send many parts with one system
// call.
Status Conn::writeParts(std::span<const std::string_view> parts) {
  for (std::string_view p : parts) {
    if (!p.empty()) TRY(writeAll(p));
  }
  return {};
}

namespace {

// Gives "ip:port" for IPv4 and "[ip%zone]:port" for IPv6, where the brackets keep the port apart
// from the address's own colons. Any other family gives an empty string.
std::string formatAddr(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN + IF_NAMESIZE + 1] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    // Peers reaching a dual-stack socket over IPv4 show as plain IPv4, as Go prints them.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      in_addr v4;
      std::memcpy(&v4, &a->sin6_addr.s6_addr[12], sizeof v4);
      inet_ntop(AF_INET, &v4, ip, sizeof ip);
      return fmt::format("{}:{}", ip, ntohs(a->sin6_port));
    }
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    std::string zone;
    // A link-local address means little without its interface, so the zone is added, as in
    // [fe80::1%eth0]:80. If the index has no name, the number stands in: [fe80::1%3]:80.
    if (a->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      zone = "%";
      zone += if_indextoname(a->sin6_scope_id, name) ? name : std::to_string(a->sin6_scope_id);
    }
    return fmt::format("[{}{}]:{}", ip, zone, ntohs(a->sin6_port));
  }
  return "";
}

std::string sockName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return formatAddr(ss);
}

// listenOn uses this on the bound address to learn the real port. An unknown family gives 0.
int portOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

// Owns the descriptor: close() only shuts the socket down, and the destructor gives the descriptor
// back. Destroy the object only once no other thread is still inside one of its calls.
class TcpConn final : public Conn {
 public:
  TcpConn(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {}
  ~TcpConn() override { ::close(fd_); }

  // Returns the bytes read, which may be fewer than the buffer holds; 0 means the peer ended its
  // side or the socket was shut down. An interrupted call is retried, and each round works out the
  // remaining time anew.
  Result<size_t> read(std::span<char> buf) override {
    for (;;) {
      if (deadline_) {
        // Rounded up, so 0.4 ms left becomes a 1 ms poll. Rounding down would give 0 and spin
        // through the last millisecond. Only a deadline that has been reached gives 0 or less, and
        // the read then fails even if bytes are waiting.
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return failWrap(opName("read"), errIOTimeout());
        // Bytes already here need no wait: poll only when the read would block.
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(osError("read", peerDesc(), errno));
        pollfd p{fd_, POLLIN, 0};
        // poll takes an int of milliseconds, so a longer wait is cut to INT_MAX and simply taken
        // up again by the loop.
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        if (r < 0 && errno != EINTR) return fail(osError("read", peerDesc(), errno));
        // A poll that timed out or was interrupted decides nothing here: the top of the loop
        // checks the deadline and reports the time-out.
        if (r <= 0) continue;
      }
      // Reached with no deadline, or after poll reported the socket ready. Hang-ups and socket
      // errors count as ready too, and this recv turns them into a result.
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return fail(osError("read", peerDesc(), errno));
    }
  }

  Status writeAll(std::string_view data) override {
    std::string_view one[] = {data};
    return writeParts(one);
  }

  // Sends all parts in order, up to 16 per sendmsg, and resumes after partial sends by way of
  // first and skip. With parts of 5 and 10 bytes and 8 bytes sent, first becomes 1 and skip 3, so
  // the next round starts at the fourth byte of the second part. On an error some of the data may
  // already have been sent.
  Status writeParts(std::span<const std::string_view> parts) override {
    constexpr size_t kMaxIov = 16;
    std::array<iovec, kMaxIov> iov;
    size_t first = 0;
    size_t skip = 0;  // bytes of parts[first] already sent
    while (first < parts.size()) {
      size_t cnt = 0;
      for (size_t i = first; i < parts.size() && cnt < kMaxIov; ++i) {
        std::string_view p = i == first ? parts[i].substr(skip) : parts[i];
        // Empty parts take no slot. If only empty ones are left, cnt stays 0 and the work is done
        // without a system call.
        if (p.empty()) continue;
        iov[cnt++] = iovec{const_cast<char*>(p.data()), p.size()};
      }
      if (cnt == 0) return {};
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = cnt;
      // With a time-out the send must not block: poll bounds the wait instead, started anew
      // after every partial send.
      const bool bounded = writeTimeout_.count() > 0;
      // MSG_NOSIGNAL makes a send to a peer that has gone fail with EPIPE instead of raising
      // SIGPIPE, which would end the process by default.
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | (bounded ? MSG_DONTWAIT : 0));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (bounded && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          pollfd p{fd_, POLLOUT, 0};
          // Each wait gets the whole time-out, so it limits how long the peer may accept nothing,
          // not the length of the whole write.
          int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(writeTimeout_.count(), INT_MAX)));
          if (r < 0 && errno != EINTR) return fail(osError("write", peerDesc(), errno));
          if (r == 0) return failWrap(opName("write"), errIOTimeout());
          continue;
        }
        return fail(osError("write", peerDesc(), errno));
      }
      auto sent = static_cast<size_t>(n);
      // The >= also steps over empty parts, where 0 >= 0 holds, and over a part that was sent
      // exactly to its end. So skip stays below the size of parts[first], and the subtraction
      // cannot wrap.
      while (first < parts.size() && sent >= parts[first].size() - skip) {
        sent -= parts[first].size() - skip;
        skip = 0;
        ++first;
      }
      // Added, not assigned: one large part may take several sends. With skip at 3 and 4 more
      // bytes sent, it must become 7.
      skip += sent;
    }
    return {};
  }

  // Half-close: the peer sees the end of our data, while reads on this side go on.
  void closeWrite() override { ::shutdown(fd_, SHUT_WR); }

  void close() override {
    // shutdown rather than close: it wakes reads and writes blocked in other threads, and the
    // descriptor stays ours until the destructor, so it cannot be reused under them.
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

  // Sets one fixed point in time for all later reads, not a limit per read: with 5 s set, a read
  // begun 3 s later has 2 s left. Call it again to renew the time; zero or less removes the limit.
  // The field has no lock, so set it from the thread that reads.
  void setReadTimeout(std::chrono::milliseconds timeout) override {
    if (timeout.count() <= 0) {
      deadline_.reset();
    } else {
      deadline_ = std::chrono::steady_clock::now() + timeout;
    }
  }

  // Unlike the read limit this is kept as a duration. Zero or less means sends block without a
  // limit.
  void setWriteTimeout(std::chrono::milliseconds timeout) override {
    writeTimeout_ = std::max(timeout, std::chrono::milliseconds(0));
  }

  int fd() const override { return fd_; }
  std::string remoteAddr() const override { return remote_; }
  std::string localAddr() const override { return sockName(fd_); }
  bool isTLS() const override { return false; }

 private:
  std::string peerDesc() const { return "tcp " + localAddr() + "->" + remote_; }
  std::string opName(std::string_view op) const { return fmt::format("{} {}", op, peerDesc()); }

  int fd_;
  std::string remote_;
  std::atomic<bool> closed_{false};
  // Checked with poll before each read, so the deadline holds across a trickle of bytes.
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::chrono::milliseconds writeTimeout_{0};
};

// One thread sits in accept() while another may call close(). closed_ tells accept() why it woke,
// and the descriptor stays open until the destructor.
class TcpListener final : public Listener {
 public:
  TcpListener(int fd, int port) : fd_(fd), port_(port), addr_(sockName(fd)) {}
  ~TcpListener() override { ::close(fd_); }

  Result<std::unique_ptr<Conn>> accept() override {
    // Local to this call: it grows 5, 10, 20 and so on to 640, then stays at 1000 ms, and starts
    // again at 5 for the next accept().
    std::chrono::milliseconds backoff{0};
    for (;;) {
      if (closed_.load()) return closedError();
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (fd >= 0) {
        int one = 1;
        // Responses go out in one write each; do not hold them back waiting for acks.
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return std::unique_ptr<Conn>(std::make_unique<TcpConn>(fd, formatAddr(ss)));
      }
      // Saved at once, since later calls may change errno. closed_ is tested before the error is
      // judged, because the shutdown in close() makes accept4 fail and that must read as a closed
      // listener.
      int err = errno;
      if (closed_.load()) return closedError();
      // A signal, or a connection that died while it was queued, says nothing about the listener
      // itself, so the next one is taken without a pause.
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: wait for some to be freed, as Go's server does.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        KLOG("[http] accept error: {}; retrying in {}ms", std::strerror(err), backoff.count());
        std::unique_lock lk(mu_);
        // The predicate lets close() cut the pause short; the top of the loop then returns the
        // closed error.
        cv_.wait_for(lk, backoff, [&] { return closed_.load(); });
        continue;
      }
      return fail(osError("accept", "tcp " + addr_, err));
    }
  }

  void close() override {
    {
      // The flag is set under mu_ so that accept() cannot test it, find it false and miss the
      // notify before it starts to wait.
      std::lock_guard lk(mu_);
      if (closed_.exchange(true)) return;
    }
    cv_.notify_all();
    // On Linux, shutdown of a listening socket makes a blocked accept return at once.
    ::shutdown(fd_, SHUT_RDWR);
  }

  std::string addr() const override { return addr_; }
  int port() const override { return port_; }

 private:
  std::unexpected<Error> closedError() const {
    return failf("accept tcp {}: use of closed network connection", addr_);
  }

  int fd_;
  int port_;
  std::string addr_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

// Binds and listens on one address; an error text names the step that failed.
Result<std::unique_ptr<Listener>> listenOn(const sockaddr* sa, socklen_t len, bool dualStack,
                                           const std::string& desc) {
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(osError("listen", desc + ": socket", errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (sa->sa_family == AF_INET6) {
    // Set explicitly because the system default can be configured. A socket that is not dual-stack
    // leaves IPv4 on the same port free for another socket.
    int v6only = dualStack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, sa, len) != 0) {
    // close may overwrite errno, so the cause of the failure is kept first.
    int err = errno;
    ::close(fd);
    return fail(osError("listen", desc + ": bind", err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return fail(osError("listen", desc + ": listen", err));
  }
  // The port is read back from the socket, so a request for port 0 reports the one the kernel
  // chose. The TcpListener owns fd from here on.
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
  return std::unique_ptr<Listener>(std::make_unique<TcpListener>(fd, portOf(ss)));
}

}  // namespace

// Listens on one socket only, even if the name has several addresses. An empty host means every
// interface, and an IPv6 address may come with or without brackets: "::1" and "[::1]" both work.
Result<std::unique_ptr<Listener>> listenTCP(std::string_view host, int port) {
  std::string desc = host.find(':') != std::string_view::npos && !host.starts_with('[')
                         ? fmt::format("tcp [{}]:{}", host, port)
                         : fmt::format("tcp {}:{}", host, port);
  // Must come before the casts to uint16_t, which would turn 65536 into 0 and so into any free
  // port.
  if (port < 0 || port > 65535) return failf("listen {}: invalid port", desc);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  if (host.empty()) {
    // Every interface: one dual-stack socket, or IPv4 alone where IPv6 is missing.
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(static_cast<uint16_t>(port));
    auto l = listenOn(reinterpret_cast<const sockaddr*>(&a6), sizeof a6, true, desc);
    if (l) return l;
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    a4.sin_port = htons(static_cast<uint16_t>(port));
    auto l4 = listenOn(reinterpret_cast<const sockaddr*>(&a4), sizeof a4, false, desc);
    // If both attempts fail, the error of the dual-stack one is returned.
    return l4 ? std::move(l4) : std::move(l);
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string h(host);
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(h.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return failf("listen {}: lookup {}: {}", desc, h, gai_strerror(rc));
  }
  // IPv4 first, as Go listens on a name: "localhost" then serves 127.0.0.1.
  std::vector<addrinfo*> order;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) order.push_back(ai);
  std::stable_partition(order.begin(), order.end(), [](addrinfo* ai) { return ai->ai_family == AF_INET; });
  std::optional<Error> firstErr;
  for (addrinfo* ai : order) {
    auto l = listenOn(ai->ai_addr, ai->ai_addrlen, false, desc);
    if (l) {
      ::freeaddrinfo(res);
      return l;
    }
    // Later addresses are still tried; if none works, the error of the first one tried is
    // reported.
    if (!firstErr) firstErr = l.error();
  }
  ::freeaddrinfo(res);
  if (firstErr) return fail(*firstErr);
  return failf("listen {}: no addresses", desc);
}

}  // namespace kelto::http
