// WebSocket client connections (ws and wss): each on an I/O thread of its own that reads whole
// messages ahead of the caller and sends the writes handed to it, in order.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_common.hpp"

namespace kelto::ws {

// The detail of a dial that the server answered with an HTTP response instead of switching
// protocols (find it with errorAs).
struct HandshakeRefusal {
  int status = 0;
  std::string body;
};

// The detail of a read that ended on the peer's close frame (find it with errorAs).
struct PeerClose {
  int code = 0;
  std::string reason;
};

struct DialOptions {
  // Sent with the upgrade request beside the protocol's own fields; nothing else is added.
  http::Headers headers{};
  // Name lookup, TCP connect, TLS and the upgrade together.
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(20)};
  // A frame announcing a longer message fails the read before its payload is taken.
  size_t readMessageMax = 32u << 20;
  // Runs on the connection's I/O thread for every pong control frame received; must be short.
  std::function<void()> onPong{};
  // A numeric address to connect to instead of looking up the URL's host, which still names the
  // server in the Host field and the TLS checks: the address a caller checked is the one dialled.
  std::string connectAddress{};
  // With connectAddress: the port to connect to instead of the URL's (0: the URL's).
  int connectPort = 0;
  // When set, each whole message goes to this function as soon as it is read, in order, on the
  // connection's I/O thread, instead of to read(); the failure that ends reading comes once, last.
  // A reader that handles messages at once saves a thread hand-off per message. It must be short
  // and must not wait for this connection (its async writes are fine).
  std::function<void(Result<std::string> message)> onMessage{};
};

// One client connection. wss verifies the server against OpenSSL's default trust store (so
// SSL_CERT_FILE applies) and checks the host name or address; names are sent as SNI. The peer's
// pings are answered; the connection pings only when ping() is called.
class Conn {
 public:
  // Dials a "ws://" or "wss://" URL. A refused upgrade fails with a HandshakeRefusal detail.
  [[nodiscard]] static Result<std::unique_ptr<Conn>> dial(const Context& ctx, std::string_view url,
                                                          DialOptions options);
  // Drops the connection (no close frame) when close() did not run.
  ~Conn();

  // The next whole message, text or binary. Fails on a malformed frame, an oversized message,
  // the peer's close, a dropped socket or the read deadline ("read: i/o timeout"), and from then
  // on with the same error; or when ctx ends first. Messages are read ahead of the caller, up to
  // about 1 MiB. One caller at a time. Fails at once on a connection dialled with onMessage.
  [[nodiscard]] Result<std::string> read(const Context& ctx);
  // Moves the read deadline; callable from any thread, onPong included. Default: none.
  void setReadDeadline(std::chrono::steady_clock::time_point at);
  // Sends one text message, callers one after another; a write that has not finished within
  // limit drops the connection and fails with "write: i/o timeout".
  [[nodiscard]] Status writeText(std::string_view text, std::chrono::milliseconds limit);
  // As writeText without waiting: done runs with the outcome, on the connection's thread when the
  // write was started (or at once when the connection no longer writes). It must be short.
  void writeTextAsync(std::string text, std::chrono::milliseconds limit, std::function<void(Status)> done);
  // As writeText, as one binary message.
  [[nodiscard]] Status writeBinary(std::string_view data, std::chrono::milliseconds limit);
  // As writeTextAsync, as one binary message.
  void writeBinaryAsync(std::string data, std::chrono::milliseconds limit, std::function<void(Status)> done);
  // Sends one ping control frame, in turn with writeText and under the same kind of limit.
  [[nodiscard]] Status ping(std::string_view payload, std::chrono::milliseconds limit);
  // Sends the close frame 1000, waits up to limit for the peer's answer, then closes the socket.
  void close(std::chrono::milliseconds limit);

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  struct Impl;

 private:
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelto::ws
