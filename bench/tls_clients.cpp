// TLS client load for the HTTPS benchmarks.
//
//   tls_clients handshakes host port connections seconds
//     full handshakes (no resumption) per second from that many concurrent clients
//   tls_clients idle host port connections
//     opens that many connections, one GET /health each, prints "ready" and holds them idle
//     until standard input ends
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/ssl.h>

#include "bench_net.hpp"
#include "bench_util.hpp"

namespace {

SSL_CTX* clientContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  return ctx;
}

// One full handshake, then close_notify; false when it failed.
bool handshake(SSL_CTX* ctx, const char* host, int port, SSL** keep = nullptr) {
  int fd = kelto::bench::dial(host, port);
  if (fd < 0) return false;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  bool ok = SSL_connect(ssl) == 1;
  if (ok && keep != nullptr) {
    const std::string req = std::string("GET /health HTTP/1.1\r\nHost: ") + host + "\r\n\r\n";
    char buf[4096];
    ok = SSL_write(ssl, req.data(), static_cast<int>(req.size())) > 0 && SSL_read(ssl, buf, sizeof buf) > 0;
    if (ok) {
      *keep = ssl;
      return true;
    }
  }
  if (ok) SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5)
    kelto::bench::die(argv[0], "usage: tls_clients handshakes|idle host port connections [seconds]");
  const std::string mode = argv[1];
  const char* host = argv[2];
  const int port = std::atoi(argv[3]);
  const int conns = std::atoi(argv[4]);
  SSL_CTX* ctx = clientContext();

  if (mode == "handshakes") {
    const double secs = argc > 5 ? std::atof(argv[5]) : 10;
    std::atomic<long> done{0}, failed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < conns; ++i) {
      threads.emplace_back([&] {
        while (!stop.load()) (handshake(ctx, host, port) ? done : failed).fetch_add(1);
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(secs));
    stop = true;
    for (auto& t : threads) t.join();
    std::printf("%.0f handshakes/s (%ld failed)\n", static_cast<double>(done.load()) / secs, failed.load());
    return 0;
  }
  if (mode == "idle") {
    std::vector<SSL*> held;
    for (int i = 0; i < conns; ++i) {
      SSL* ssl = nullptr;
      if (!handshake(ctx, host, port, &ssl)) kelto::bench::die(argv[0], "connection failed");
      held.push_back(ssl);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
  kelto::bench::die(argv[0], "unknown mode " + mode);
}
