#include "base/ws_server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>

#include "base/crypto.hpp"
#include "base/text.hpp"

namespace kelto::ws {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr auto kCloseLimit = 1s;

bool headerHasToken(const http::Request& r, std::string_view name, std::string_view token) {
  for (const std::string& value : r.headers.values(name)) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      if (equalFoldASCII(trimSpace(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::unexpected<Error> refuse(http::ResponseWriter& w, int status, std::string_view why,
                              std::string_view version = {}) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  if (!version.empty()) w.header().set("Sec-WebSocket-Version", version);
  w.writeHeader(status);
  (void)w.write(std::string(http::statusText(status)) + "\n");
  return fail("websocket: " + std::string(why));
}

}  // namespace

std::string acceptKey(std::string_view key) {
  const auto digest = sha1(std::string(key) + std::string(kAcceptGUID));
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

bool sameOriginOrNone(const http::Request& r) {
  const std::vector<std::string> origins = r.headers.values("Origin");
  if (origins.empty()) return true;
  std::string_view origin = origins.front();
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view authority = origin.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return !authority.empty() && equalFoldASCII(authority, r.host);
}

ServerConn::ServerConn(std::unique_ptr<http::Conn> conn, std::string buffered, size_t messageMax)
    : conn_(std::move(conn)), reader_(ReaderOptions{.expectMasked = true, .messageMax = messageMax}) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  reader_.feed(buffered);
}

ServerConn::~ServerConn() {
  conn_->close();
  if (wake_ >= 0) ::close(wake_);
}

Status ServerConn::writeFrame(Opcode opcode, std::string_view payload, std::chrono::milliseconds limit) {
  const std::string frame = encodeFrame(opcode, payload);
  std::unique_lock lk(writeMu_, std::defer_lock);
  if (opcode == Opcode::kClose) {
    // A write stalled on a peer that reads nothing must not hold the close up.
    if (!lk.try_lock_for(limit)) return fail("websocket: write stalled");
  } else {
    lk.lock();
  }
  // A frame cut off part way leaves the stream unreadable: nothing more may follow it; nor may
  // anything follow the close frame.
  if (writeFailed_) return fail(*writeFailed_);
  if (opcode != Opcode::kClose && closing_) return fail("websocket: close sent");
  conn_->setWriteTimeout(limit);
  Status st = conn_->writeAll(frame);
  if (!st) writeFailed_ = st.error();
  if (opcode == Opcode::kClose) conn_->closeWrite();
  return st;
}

bool ServerConn::woken() const { return closing_ || interrupted_; }

bool ServerConn::waitBytes(int timeoutMs) {
  if (conn_->hasBuffered()) return !woken();
  pollfd p[2] = {{conn_->fd(), POLLIN, 0}, {wake_, POLLIN, 0}};
  while (true) {
    const int r = ::poll(p, wake_ >= 0 ? 2 : 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return false;
    return r < 0 || p[1].revents == 0 || !woken();  // errors too: the read that follows reports them
  }
}

Result<Message> ServerConn::read() {
  std::array<char, 16384> buf;
  while (true) {
    if (closing_) return fail("websocket: close sent");
    if (interrupted_) return fail("websocket: interrupted");
    auto event = reader_.next();
    if (!event) {
      const FrameViolation* v = errorAs<FrameViolation>(event.error());
      close(v ? v->closeCode : kCloseProtocolError);
      return fail(event.error());
    }
    if (!*event) {
      if (!waitBytes(-1)) continue;
      auto n = conn_->read(buf);
      if (!n) return fail(n.error());
      if (*n == 0) {
        peerClosed_ = true;
        return fail("unexpected EOF");
      }
      reader_.feed(std::string_view(buf.data(), *n));
      continue;
    }
    Event& e = **event;
    switch (e.kind) {
      case Event::Kind::kMessage:
        return Message{e.text, std::move(e.payload)};
      case Event::Kind::kPing:
        if (auto st = writeFrame(Opcode::kPong, e.payload, kCloseLimit); !st) return fail(st.error());
        break;
      case Event::Kind::kPong:
        break;
      case Event::Kind::kClose:
        peerClosed_ = true;
        close(e.closeCode == 1005 ? kCloseNormal : e.closeCode);
        return failf("websocket: close {}", e.closeCode);
    }
  }
}

bool ServerConn::waitReadable(std::chrono::milliseconds timeout) {
  if (woken() || reader_.pending() > 0) return true;
  return waitBytes(static_cast<int>(std::min<long long>(timeout.count(), INT32_MAX))) || woken();
}

Status ServerConn::writeText(std::string_view text, std::chrono::milliseconds limit) {
  if (closing_) return fail("websocket: close sent");
  return writeFrame(Opcode::kText, text, limit);
}

void ServerConn::wake() {
  if (wake_ < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void ServerConn::interrupt() {
  interrupted_ = true;
  wake();
}

void ServerConn::close(int code, std::string_view reason) {
  if (closing_.exchange(true)) return;
  (void)writeFrame(Opcode::kClose, closePayload(code, reason), kCloseLimit);
  wake();
}

void ServerConn::finish(std::chrono::milliseconds limit) {
  close();
  const auto until = std::chrono::steady_clock::now() + limit;
  std::array<char, 16384> buf;
  // After a violation the rest is only drained: unread bytes would make the socket's end a reset.
  bool parse = true;
  while (!peerClosed_) {
    if (parse) {
      auto event = reader_.next();
      if (!event) {
        parse = false;
      } else if (*event) {
        peerClosed_ = (*event)->kind == Event::Kind::kClose;
        continue;
      }
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    if (!conn_->hasBuffered()) {
      pollfd p{conn_->fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) == 0) break;
    }
    auto n = conn_->read(buf);
    if (!n || *n == 0) break;
    if (parse) reader_.feed(std::string_view(buf.data(), *n));
  }
  conn_->close();
}

Status checkHandshake(http::ResponseWriter& w, const http::Request& r) {
  if (!headerHasToken(r, "Connection", "upgrade")) {
    return refuse(w, 400, "the client is not using the websocket protocol: no upgrade token in Connection");
  }
  if (!headerHasToken(r, "Upgrade", "websocket")) {
    return refuse(w, 400, "the client is not using the websocket protocol: no websocket token in Upgrade");
  }
  if (r.method != "GET") return refuse(w, 405, "the handshake method is not GET");
  if (!headerHasToken(r, "Sec-WebSocket-Version", "13")) {
    return refuse(w, 426, "unsupported version: 13 not found in Sec-WebSocket-Version", "13");
  }
  if (!sameOriginOrNone(r)) return refuse(w, 403, "request origin not allowed");
  const std::string key(trimSpace(r.headers.get("Sec-WebSocket-Key")));
  auto decoded = base64Decode(key);
  if (!decoded || decoded->size() != 16) return refuse(w, 400, "not a valid Sec-WebSocket-Key");
  return {};
}

Result<std::unique_ptr<ServerConn>> accept(http::ResponseWriter& w, const http::Request& r, size_t messageMax) {
  TRY(checkHandshake(w, r));
  const std::string key(trimSpace(r.headers.get("Sec-WebSocket-Key")));

  auto taken = w.hijack();
  if (!taken) return refuse(w, 500, taken.error().text());
  const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      acceptKey(key) + "\r\n\r\n";
  taken->conn->setWriteTimeout(10s);
  if (auto st = taken->conn->writeAll(head); !st) {
    taken->conn->close();
    return fail(st.error());
  }
  return std::make_unique<ServerConn>(std::move(taken->conn), std::move(taken->buffered), messageMax);
}

}  // namespace kelto::ws
