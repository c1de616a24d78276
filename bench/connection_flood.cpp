// A connection flood and the time /health takes under it.
//
//   connection_flood host port kind connections seconds [tls] [both] [refill] [pid=N] [token=T]
//     opens that many connections of the kind (silent: nothing sent; body: a request head with a
//     body that never comes; chat: POST /chat announcing 100,000 bytes of body and sending one,
//     with "token=T" as the bearer of the manager token; handshake: TLS handshakes stalled in turn
//     after the first byte of the ClientHello, halfway through it, and after all of it with the
//     server's answer left unread),
//     with "refill" reopens each one the server closes, and meanwhile asks for /health on a new
//     connection (over TLS with "tls"; with "both" too, taking turns, over plain HTTP on the same
//     port, where any status counts as an answer: the agent redirects it) every 50 ms for the given
//     seconds. Prints, for each kind of probe, the latencies' median, 99th percentile and maximum
//     with when the slowest began (seconds after the flood was open), failures (no answer within
//     10 s), and how many flood connections the server closed; with pid=N also the most threads
//     and resident memory that process had during the flood (sampled with each probe).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

// The ClientHello a client sends first, taken from a handshake over memory buffers.
std::string clientHello(SSL_CTX* ctx) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_connect_state(ssl);
  (void)SSL_do_handshake(ssl);
  std::string out;
  char buf[4096];
  int n;
  while ((n = BIO_read(SSL_get_wbio(ssl), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  SSL_free(ssl);
  return out;
}

// What the i-th flood connection sends before it goes quiet; "?" for an unknown kind.
std::string floodBytes(const std::string& kind, const std::string& hello, const std::string& token,
                       size_t i) {
  if (kind == "silent") return "";
  if (kind == "body") return "POST /flood HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\nabc";
  if (kind == "chat") {
    std::string auth = token.empty() ? "" : "Authorization: Bearer " + token + "\r\n";
    return "POST /chat HTTP/1.1\r\nHost: h\r\n" + auth +
           "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{";
  }
  if (kind == "handshake") {
    switch (i % 3) {
      case 0: return hello.substr(0, 1);
      case 1: return hello.substr(0, hello.size() / 2);
      default: return hello;
    }
  }
  return "?";
}

// One /health on a new connection (over TLS when ctx is set); its time in milliseconds, or a
// negative number on failure.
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
    // Plain HTTP on a TLS port is redirected: any status line is the server's answer.
    ok = n > 12 && std::strncmp(buf, "HTTP/1.", 7) == 0;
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

// Threads and resident kilobytes of a process now; zeros when it is gone.
std::pair<long, long> threadsAndRSS(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  long threads = 0, rss = 0;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) threads = std::atol(line.c_str() + 8);
    if (line.starts_with("VmRSS:")) rss = std::atol(line.c_str() + 6);
  }
  return {threads, rss};
}

// The probes of one kind.
struct Probes {
  Probes(const char* name, SSL_CTX* ctx) : name(name), ctx(ctx) {}

  const char* name;
  SSL_CTX* ctx;  // null: plain HTTP
  std::vector<double> ms;
  double slowestAt = 0;  // seconds after the flood was open
  long failed = 0;

  void run(const char* host, int port, Clock::time_point floodOpen) {
    const double at = std::chrono::duration<double>(Clock::now() - floodOpen).count();
    double t = probe(ctx, host, port);
    if (t < 0) {
      ++failed;
      return;
    }
    if (ms.empty() || t > *std::max_element(ms.begin(), ms.end())) slowestAt = at;
    ms.push_back(t);
  }

  void print() const {
    if (ms.empty()) {
      std::printf("%s: none answered (%ld failed)", name, failed);
      return;
    }
    std::printf("%s ms: median %.1f  p99 %.1f  max %.1f at %.1f s  (%zu answered, %ld failed)", name,
                percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0), slowestAt, ms.size(), failed);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    kelto::bench::die(argv[0],
                      "usage: connection_flood host port silent|body|chat|handshake n seconds [tls] [both] "
                      "[refill] [token=T]");
  }
  const char* host = argv[1];
  const int port = std::atoi(argv[2]);
  const std::string kind = argv[3];
  const int n = std::atoi(argv[4]);
  const double secs = std::atof(argv[5]);
  bool tls = false;
  bool both = false;
  bool refillClosed = false;
  long watched = 0;
  std::string token;
  for (int i = 6; i < argc; ++i) {
    std::string arg = argv[i];
    tls = tls || arg == "tls";
    both = both || arg == "both";
    refillClosed = refillClosed || arg == "refill";
    if (arg.starts_with("pid=")) watched = std::atol(arg.c_str() + 4);
    if (arg.starts_with("token=")) token = arg.substr(6);
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  const std::string hello = clientHello(ctx);
  if (floodBytes(kind, hello, token, 0) == "?") kelto::bench::die(argv[0], "unknown kind " + kind);

  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);

  std::vector<pollfd> flood(static_cast<size_t>(n));
  auto open = [&](size_t i) {
    pollfd& p = flood[i];
    p.fd = dial(host, port);
    p.events = POLLIN;
    const std::string bytes = floodBytes(kind, hello, token, i);
    if (p.fd >= 0 && !bytes.empty()) (void)::send(p.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  };
  for (size_t i = 0; i < flood.size(); ++i) open(i);
  const auto floodOpen = Clock::now();

  // Reopens what the server closes, until the probes are done.
  std::atomic<bool> stop{false};
  std::atomic<long> closedByServer{0};
  std::thread refill([&] {
    char buf[4096];
    while (!stop.load()) {
      if (::poll(flood.data(), flood.size(), 100) <= 0) continue;
      for (size_t i = 0; i < flood.size(); ++i) {
        pollfd& p = flood[i];
        if (p.fd >= 0 && p.revents == 0) continue;
        if (p.fd >= 0) {
          ssize_t r = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (r > 0) continue;  // an answer to a stalled body, or a handshake's: the close follows
          ::close(p.fd);
          p.fd = -1;
          closedByServer.fetch_add(1);
        }
        if (refillClosed) open(i);
      }
    }
  });

  std::vector<Probes> probes;
  probes.emplace_back(tls ? "TLS /health" : "/health", tls ? ctx : nullptr);
  if (tls && both) probes.emplace_back("plain HTTP", nullptr);
  auto until = Clock::now() + std::chrono::duration<double>(secs);
  long peakThreads = 0, peakRSS = 0;
  for (size_t turn = 0; Clock::now() < until; ++turn) {
    probes[turn % probes.size()].run(host, port, floodOpen);
    if (watched > 0) {
      auto [threads, rss] = threadsAndRSS(watched);
      peakThreads = std::max(peakThreads, threads);
      peakRSS = std::max(peakRSS, rss);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // pacing the probes
  }
  stop = true;
  refill.join();
  bool answered = false;
  for (size_t i = 0; i < probes.size(); ++i) {
    if (i > 0) std::printf("; ");
    probes[i].print();
    answered = answered || !probes[i].ms.empty();
  }
  std::printf("; %ld flood connections closed by the server", closedByServer.load());
  if (watched > 0) std::printf("; at most %ld threads, %.0f MB", peakThreads, static_cast<double>(peakRSS) / 1024);
  std::printf("\n");
  SSL_CTX_free(ctx);
  return answered ? 0 : 1;
}
