// The desktop app's control port beside its bare yardstick: GET /health with the token over the
// listener (reader, guards, token, routes, writer) beside a bare GSocketService on the same main
// loop that answers the same bytes once it has read a head. Argument: round trips per case.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <gio/gio.h>

#include "desktop/core/control_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// One connection per call: sends the whole request, then reads until the peer closes, so the
// server must close after its answer or this never returns. A refused connection aborts the run
// rather than yielding a false time.
std::string roundTrip(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Median microseconds of n round trips, the main loop running on this thread.
double measure(int port, const std::string& request, int n, std::string* sample) {
  // Only the worker thread touches the vector while it runs; this thread reads it after the join.
  std::vector<double> us;
  std::atomic<bool> done = false;
  std::thread t([&] {
    for (int i = 0; i < n; ++i) {
      auto start = Clock::now();
      std::string got = roundTrip(port, request);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      // The first answer alone is kept, and storing it falls outside the timed span.
      if (i == 0) *sample = got;
    }
    done = true;
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  t.join();
  std::sort(us.begin(), us.end());
  // With an even count this is the upper of the two middle values: 2000 trips give index 1000.
  return us[us.size() / 2];
}

struct Echo {
  std::string answer;
};

// Reads with blocking calls on the main loop's thread, which works because the client sends from a
// thread of its own. data is a borrowed Echo that must outlive the service.
gboolean echoIncoming(GSocketService*, GSocketConnection* conn, GObject*, gpointer data) {
  auto* echo = static_cast<Echo*>(data);
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(conn));
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    // End of stream or a read error ends the wait for the head; the answer is written all the
    // same.
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  (void)g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(conn)), echo->answer.data(),
                                  echo->answer.size(), nullptr, nullptr, nullptr);
  // The close is what ends roundTrip's receive loop.
  g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::string dir = fmt::format("/tmp/desktop-control-bench-{}", ::getpid());
  ::setenv("XDG_STATE_HOME", dir.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);

  // This server is never started here; it only answers what the listener hands to perform, so the
  // figure includes the forwarding step.
  keltomac::ControlServer window(0);
  keltomac::ControlServer listener(0);
  // Must equal the bearer token in the request below.
  listener.token = std::string(64, 'a');
  listener.forwardRequest = [&](const std::string& m, const std::string& p, const std::string& b,
                                const keltomac::ControlHeaders& h,
                                keltomac::ControlReply r) { window.perform(m, p, b, h, std::move(r)); };
  std::optional<int> port;
  listener.start([&](std::optional<int> p) { port = p; });
  // The port is read as soon as start returns, so the callback has to have run by then; an empty
  // port ends the run with status 1.
  if (!port) return 1;
  std::string request =
      fmt::format("GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n\r\n", *port,
                  std::string(64, 'a'));
  std::string sample;
  (void)measure(*port, request, 50, &sample);  // warm-up
  double control = measure(*port, request, n, &sample);

  // Copies the answer captured from the control server, so both cases send the same bytes back.
  Echo echo{sample};
  GSocketService* bare = g_socket_service_new();
  guint16 barePort = g_socket_listener_add_any_inet_port(G_SOCKET_LISTENER(bare), nullptr, nullptr);
  g_signal_connect(bare, "incoming", G_CALLBACK(echoIncoming), &echo);
  g_socket_service_start(bare);
  std::string ignored;
  (void)measure(barePort, request, 50, &ignored);
  double plain = measure(barePort, request, n, &ignored);

  std::printf("GET /health over the control listener: median %.1f us\n", control);
  std::printf("bare GSocketService echo of the same bytes: median %.1f us\n", plain);
  // A difference of two medians, not a median of paired differences.
  std::printf("added: %.1f us\n", control - plain);
  std::string rm = "rm -rf " + dir;
  (void)std::system(rm.c_str());
  return 0;
}
