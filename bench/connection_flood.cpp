// A connection flood and the time /health takes under it.
//
//   connection_flood host port kind connections seconds [tls] [refill]
//     opens that many connections of the kind (silent: nothing sent; body: a request head with a
//     body that never comes; handshake: one byte of a TLS ClientHello), with "refill" reopens each
//     one the server closes, and meanwhile asks for /health on a new
//     connection (over TLS with "tls") every 50 ms for the given seconds. Prints the latencies'
//     median, 99th percentile and maximum, failures (no answer within 10 s) and how many flood
//     connections the server closed.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/ssl.h>

#include "bench_net.hpp"
#include "bench_util.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kProbeTimeout = std::chrono::seconds(10);

// A connection whose reads and writes give up after 10 s.
int dial(const char* host, int port) {
  int fd = kelto::bench::dial(host, port);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

std::string floodBytes(const std::string& kind) {
  if (kind == "silent") return "";
  if (kind == "body") return "POST /flood HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\nabc";
  if (kind == "handshake") return "\x16";
  return "?";
}

// One /health on a new connection; its time in milliseconds, or a negative number on failure.
double probe(SSL_CTX* ctx, const char* host, int port) {
  const std::string req = std::string("GET /health HTTP/1.1\r\nHost: ") + host + "\r\nConnection: close\r\n\r\n";
  auto start = Clock::now();
  int fd = dial(host, port);
  if (fd < 0) return -1;
  bool ok = false;
  char buf[512];
  if (ctx != nullptr) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ok = SSL_connect(ssl) == 1 && SSL_write(ssl, req.data(), static_cast<int>(req.size())) > 0;
    int n = ok ? SSL_read(ssl, buf, sizeof buf - 1) : 0;
    ok = n > 12 && std::strncmp(buf + 9, "200", 3) == 0;
    SSL_free(ssl);
  } else {
    ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    ssize_t n = ok ? ::recv(fd, buf, sizeof buf - 1, 0) : 0;
    ok = n > 12 && std::strncmp(buf + 9, "200", 3) == 0;
  }
  ::close(fd);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return ok && ms < std::chrono::duration<double, std::milli>(kProbeTimeout).count() ? ms : -1;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) kelto::bench::die(argv[0], "usage: connection_flood host port silent|body|handshake n seconds [tls]");
  const char* host = argv[1];
  const int port = std::atoi(argv[2]);
  const std::string bytes = floodBytes(argv[3]);
  if (bytes == "?") kelto::bench::die(argv[0], std::string("unknown kind ") + argv[3]);
  const int n = std::atoi(argv[4]);
  const double secs = std::atof(argv[5]);
  bool tls = false;
  bool refillClosed = false;
  for (int i = 6; i < argc; ++i) {
    tls = tls || std::string(argv[i]) == "tls";
    refillClosed = refillClosed || std::string(argv[i]) == "refill";
  }

  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);

  std::vector<pollfd> flood(static_cast<size_t>(n));
  auto open = [&](pollfd& p) {
    p.fd = dial(host, port);
    p.events = POLLIN;
    if (p.fd >= 0 && !bytes.empty()) (void)::send(p.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  };
  for (auto& p : flood) open(p);

  // Reopens what the server closes, until the probes are done.
  std::atomic<bool> stop{false};
  std::atomic<long> closedByServer{0};
  std::thread refill([&] {
    char buf[4096];
    while (!stop.load()) {
      if (::poll(flood.data(), flood.size(), 100) <= 0) continue;
      for (auto& p : flood) {
        if (p.fd >= 0 && p.revents == 0) continue;
        if (p.fd >= 0) {
          ssize_t r = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (r > 0) continue;  // an answer to a stalled body: the close follows
          ::close(p.fd);
          p.fd = -1;
          closedByServer.fetch_add(1);
        }
        if (refillClosed) open(p);
      }
    }
  });

  SSL_CTX* ctx = nullptr;
  if (tls) {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  std::vector<double> ms;
  long failed = 0;
  auto until = Clock::now() + std::chrono::duration<double>(secs);
  while (Clock::now() < until) {
    double t = probe(ctx, host, port);
    if (t < 0) {
      ++failed;
    } else {
      ms.push_back(t);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // pacing the probes
  }
  stop = true;
  refill.join();
  if (ms.empty()) {
    std::printf("no /health answered (%ld failed)\n", failed);
    return 1;
  }
  std::printf("/health ms: median %.1f  p99 %.1f  max %.1f  (%zu answered, %ld failed; %ld flood connections closed by the server)\n",
              percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0), ms.size(), failed,
              closedByServer.load());
  return 0;
}
