// The instant model: accept, read a request's head and body, write the canned reply, again.
#include "fakes/instant_model.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/text.hpp"
#include "fakes/openai_dialect.hpp"

namespace kelto::testing {
namespace {

// send may take only part of the data, so the loop drops what was accepted and goes on until
// nothing is left. MSG_NOSIGNAL turns a write to a closed connection into an error return; without
// it SIGPIPE could end the process.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The Content-Length of a request head; 0 when it has none.
std::size_t contentLength(std::string_view head) {
  // Walks the head line by line; the last line has no CRLF, so npos means "take the rest".
  for (std::size_t at = 0; at < head.size();) {
    const std::size_t end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end == std::string_view::npos ? head.npos : end - at);
    // More than 15 characters means something follows the colon, and keeps both substr calls in
    // range. "Content-Length: 42" compares its first 15 characters without case and yields 42.
    if (line.size() > 15 && equalFoldASCII(line.substr(0, 15), "content-length:")) {
      std::size_t n = 0;
      for (char c : trimSpace(line.substr(15))) {
        if (c < '0' || c > '9') break;
        n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      return n;
    }
    if (end == std::string_view::npos) break;
    at = end + 2;
  }
  return 0;
}

}  // namespace

const std::string& InstantModel::reply() {
  // Built once, on the first call; the string is never deleted, so threads still running at
  // process exit can go on reading it.
  static const std::string* r = [] {
    const std::string body = openai::StreamBuilder("fake-1")
                                 .content({"Hi", " there"})
                                 .finish("stop")
                                 .usage({.promptTokens = 10, .completionTokens = 5})
                                 .done()
                                 .body();
    // The length is taken from the finished body: it tells the client where the reply ends, so the
    // connection can carry another request.
    return new std::string(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
  }();
  return *r;
}

Result<std::unique_ptr<InstantModel>> InstantModel::create(int port) {
  // On an early failure return m is destroyed, and its destructor runs stop, which closes the
  // listener and skips the thread that never started.
  std::unique_ptr<InstantModel> m(new InstantModel());
  m->listenFD_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m->listenFD_ < 0) return fail(std::string("instant model socket: ") + std::strerror(errno));
  const int one = 1;
  (void)::setsockopt(m->listenFD_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(m->listenFD_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(m->listenFD_, 512) != 0)
    return fail(std::string("instant model listen: ") + std::strerror(errno));
  // With port 0 the kernel picks the port; reading the address back is how port_ learns it.
  socklen_t len = sizeof addr;
  (void)::getsockname(m->listenFD_, reinterpret_cast<sockaddr*>(&addr), &len);
  m->port_ = ntohs(addr.sin_port);
  (void)reply();  // built before the first request, not during it
  // Started last, when the listener and port_ are set. The raw pointer stays good because moving
  // the unique_ptr does not move the object, and stop joins the thread.
  m->acceptThread_ = std::thread([p = m.get()] { p->acceptLoop(); });
  return m;
}

InstantModel::~InstantModel() { stop(); }

std::string InstantModel::chatURL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(openai::kChatPath);
}

std::vector<InstantModel::Clock::time_point> InstantModel::arrivals() const {
  std::lock_guard lk(mu_);
  return arrivals_;
}

void InstantModel::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A client that gave up before it was accepted leaves the listener usable, so this is no
      // reason to end.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The check and the registration share one lock with stop: a connection is either in conns_
    // when stop shuts the sockets down, or is closed here. Otherwise its worker could block in
    // recv and stop would never finish joining.
    std::lock_guard lk(mu_);
    if (stopped_) {
      ::close(fd);
      return;
    }
    conns_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// Returning leaves the descriptor open on purpose: stop may still call shutdown on it, and a
// closed number could by then belong to another socket.
void InstantModel::serve(int fd) {
  std::string buf;
  char chunk[16384];
  for (;;) {
    std::size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    const auto arrived = Clock::now();
    // A head of 100 bytes, the 4 of the blank line and a Content-Length of 20 make 124.
    const std::size_t total = headEnd + 4 + contentLength(std::string_view(buf).substr(0, headEnd));
    while (buf.size() < total) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    // Removes just this request; bytes of a following one stay in buf and are searched before the
    // next recv.
    buf.erase(0, total);
    {
      std::lock_guard lk(mu_);
      arrivals_.push_back(arrived);
    }
    // Counted before the reply goes out, so a client that has its answer finds its request in
    // requestCount.
    count_.fetch_add(1);
    if (!writeAll(fd, reply())) return;
  }
}

void InstantModel::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    // The exchange lets one caller through, so the destructor after an explicit stop does nothing.
    if (stopped_.exchange(true)) return;
    // Shutting the sockets down ends the blocked accept and reads; the descriptors close after.
    (void)::shutdown(listenFD_, SHUT_RDWR);
    for (int fd : conns_) (void)::shutdown(fd, SHUT_RDWR);
  }
  // Joined without the lock, which acceptLoop takes itself; after this no worker can be added.
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::lock_guard lk(mu_);
    // Workers lock mu_ to record arrivals, so joining them while holding it could deadlock; the
    // swap lets the joins run unlocked.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  std::lock_guard lk(mu_);
  for (int fd : conns_) ::close(fd);
  conns_.clear();
  ::close(listenFD_);
}

}  // namespace kelto::testing
