// The client's TLS runs over memory buffers; the test moves the bytes to and from the socket.
#include "support/stepped_tls_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "support/agent_process.hpp"

namespace kelto::testing {

using Clock = std::chrono::steady_clock;

const char* stallName(HandshakeStall stall) {
  switch (stall) {
    case HandshakeStall::kFirstByte: return "first byte";
    case HandshakeStall::kHalfHello: return "half a ClientHello";
    case HandshakeStall::kWholeHello: return "whole ClientHello, answer unread";
    case HandshakeStall::kAfterHandshake: return "handshake done, no request";
  }
  return "?";
}

struct SteppedTLSClient::State {
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // what the server sent, for the client to read
  BIO* out = nullptr;  // what the client wrote, to send
  bool handshaken = false;
  ~State() { SSL_free(ssl); }  // frees both buffers too
};

namespace {

// One context serves every client; it is built on first use and never freed. The server's
// certificate is not checked, so a self-signed one will do.
SSL_CTX* clientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  return ctx;
}

}  // namespace

SteppedTLSClient::SteppedTLSClient(int port, HandshakeStall stall) : st_(std::make_unique<State>()) {
  st_->ssl = SSL_new(clientContext());
  st_->in = BIO_new(BIO_s_mem());
  st_->out = BIO_new(BIO_s_mem());
  // From here the SSL object owns both buffers; in and out stay usable as plain pointers for as
  // long as ssl lives.
  SSL_set_bio(st_->ssl, st_->in, st_->out);
  SSL_set_connect_state(st_->ssl);
  (void)SSL_do_handshake(st_->ssl);  // writes the ClientHello and waits for the answer
  char buf[4096];
  int n;
  while ((n = BIO_read(st_->out, buf, sizeof buf)) > 0) hello_.append(buf, static_cast<size_t>(n));
  // The hello is complete before the socket is opened, so its length is known and the stall can be
  // cut from it.
  fd_ = connectLoopback(port);
  // With fewer than two bytes, half a hello would be nothing and a first byte would leave nothing
  // unsent.
  if (fd_ < 0 || hello_.size() < 2) return;
  // For a hello of 300 bytes this sends 1, 150 or 300; the last two stalls both send all of it.
  size_t upTo = stall == HandshakeStall::kFirstByte   ? 1
                : stall == HandshakeStall::kHalfHello ? hello_.size() / 2
                                                      : hello_.size();
  ok_ = ::send(fd_, hello_.data(), upTo, MSG_NOSIGNAL) == static_cast<ssize_t>(upTo);
  helloSent_ = upTo;
  if (ok_ && stall == HandshakeStall::kAfterHandshake)
    ok_ = handshake(Clock::now() + std::chrono::seconds(10));
}

SteppedTLSClient::~SteppedTLSClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Moves what TLS has written to the socket. A short send counts as failure, because the bytes have
// already left the buffer and cannot be read from it again.
bool SteppedTLSClient::sendPending() {
  char buf[16384];
  int n;
  while ((n = BIO_read(st_->out, buf, sizeof buf)) > 0) {
    if (::send(fd_, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return false;
  }
  return true;
}

// Waits for one batch of server bytes and hands it to TLS. False at the deadline, on a socket
// error and when the server has closed; less than a whole millisecond left counts as expired.
bool SteppedTLSClient::receive(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd p{fd_, POLLIN, 0};
  if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char buf[16384];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  return BIO_write(st_->in, buf, static_cast<int>(n)) == n;
}

// Carries on from any stall: the unsent rest of the hello goes first, since the server cannot
// answer before it has all of it. Once done, further calls return at once.
bool SteppedTLSClient::handshake(Clock::time_point deadline) {
  if (st_->handshaken) return true;
  if (helloSent_ < hello_.size()) {
    size_t rest = hello_.size() - helloSent_;
    if (::send(fd_, hello_.data() + helloSent_, rest, MSG_NOSIGNAL) != static_cast<ssize_t>(rest))
      return false;
    helloSent_ = hello_.size();
  }
  for (;;) {
    int r = SSL_do_handshake(st_->ssl);
    // Sent before r is looked at: the step that completes the handshake can still leave the
    // client's last message in the buffer, and the server would wait for it.
    if (!sendPending()) return false;
    if (r == 1) return st_->handshaken = true;
    // An empty input buffer shows up as WANT_READ, the one case in which more bytes from the
    // socket help.
    if (SSL_get_error(st_->ssl, r) != SSL_ERROR_WANT_READ || !receive(deadline)) return false;
  }
}

bool SteppedTLSClient::sendRequest(std::string_view path, std::chrono::milliseconds timeout) {
  if (fd_ < 0 || !handshake(Clock::now() + timeout)) return false;
  std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  return SSL_write(st_->ssl, req.data(), static_cast<int>(req.size())) > 0 && sendPending();
}

std::string SteppedTLSClient::finishAndGet(std::string_view path, std::chrono::milliseconds timeout) {
  // Taken before sendRequest, so time spent on the handshake also counts against reading the
  // answer.
  const auto deadline = Clock::now() + timeout;
  if (!sendRequest(path, timeout)) return {};
  std::string answer;
  char buf[4096];
  for (;;) {
    int n = SSL_read(st_->ssl, buf, sizeof buf);
    if (n > 0) {
      answer.append(buf, static_cast<size_t>(n));
      continue;
    }
    // A close by the server, an error and the deadline all end here, with whatever was read so
    // far.
    if (SSL_get_error(st_->ssl, n) != SSL_ERROR_WANT_READ || !receive(deadline)) return answer;
  }
}

// Reads the raw socket and drops the bytes without passing them to TLS, so a handshake cannot be
// resumed after data was read here. A reset counts as closed, like an orderly end.
bool SteppedTLSClient::closedWithin(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
  }
}

}  // namespace kelto::testing
