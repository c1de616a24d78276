// The server end of WebSocket connections: the upgrade of a request on a hijacked connection, then
// whole messages read on one thread while another writes, pings answered, and the close.
#pragma once

#include <chrono>
#include <cstddef>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/http_server.hpp"
#include "base/ws_frame.hpp"

namespace kelto::ws {

// No Origin, or one whose host and port equal the Host header (without regard to case): browsers
// on other sites may not open a socket with the caller's credentials.
[[nodiscard]] bool sameOriginOrNone(const http::Request& r);

struct Message {
  bool text = false;
  std::string data;
};

class ServerConn {
 public:
  ServerConn(std::unique_ptr<http::Conn> conn, std::string buffered, size_t messageMax);
  // Ends the connection at once (see finish for the polite end).
  ~ServerConn();

  // The next whole message; pings are answered and pongs skipped. Fails when the connection
  // drops, on the peer's close (answered with the same code), on a frame the protocol forbids
  // (answered by the close that names it: 1002, 1007, 1009), and once close() ran. One reader at
  // a time.
  [[nodiscard]] Result<Message> read();
  // Waits up to timeout for the peer to send something; true when there is something to read
  // (or close() ran, which read then reports).
  [[nodiscard]] bool waitReadable(std::chrono::milliseconds timeout);
  // One text message; a write the peer takes none of for `limit` fails, and so does every write
  // after it. Any thread.
  [[nodiscard]] Status writeText(std::string_view text, std::chrono::milliseconds limit);
  // Sends the close frame (once, within a second, unless a stalled write holds the connection),
  // ends the sending side and wakes a waiting reader. Any thread.
  void close(int code = kCloseNormal, std::string_view reason = {});
  bool closing() const { return closing_.load(); }
  // Wakes the reader, whose read then fails, without sending anything: for threads that must
  // not wait on the peer. Any thread.
  void interrupt();
  // After close, with no other thread on the connection: waits up to limit for the peer's close
  // (so it reads ours rather than a reset), then ends the connection.
  void finish(std::chrono::milliseconds limit = std::chrono::seconds(1));

  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;

 private:
  [[nodiscard]] Status writeFrame(Opcode opcode, std::string_view payload, std::chrono::milliseconds limit);
  // Waits for bytes or the wake; false on the wake or at the limit (negative: none).
  bool waitBytes(int timeoutMs);
  bool woken() const;
  void wake();

  std::unique_ptr<http::Conn> conn_;
  FrameReader reader_;
  std::timed_mutex writeMu_;
  std::optional<Error> writeFailed_;  // under writeMu_
  std::atomic<bool> closing_{false};
  std::atomic<bool> interrupted_{false};
  bool peerClosed_ = false;  // reader only
  int wake_ = -1;            // an eventfd close() and interrupt() signal
};

// The Sec-WebSocket-Accept value for a client's key.
[[nodiscard]] std::string acceptKey(std::string_view key);

// Checks a handshake without answering it; a request that is no valid version-13 handshake, or
// fails the origin rule, is answered here with 400, 405, 426 or 403 and fails.
[[nodiscard]] Status checkHandshake(http::ResponseWriter& w, const http::Request& r);

// Answers the upgrade (101) and takes the connection over. A request that is no valid version-13
// handshake, or fails the origin rule, is answered here with 400, 405, 426 or 403 and fails.
[[nodiscard]] Result<std::unique_ptr<ServerConn>> accept(http::ResponseWriter& w, const http::Request& r,
                                                         size_t messageMax = 1u << 20);

}  // namespace kelto::ws
