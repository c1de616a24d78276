// WebSocket connections: dialling ws:// and wss:// as a client, taking an upgrade request over in
// a server handler, and one blocking connection type for both ends.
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

namespace kelto::http {
class ResponseWriter;
class Request;
}  // namespace kelto::http

namespace kelto::ws {

// A read that passed its deadline ("websocket: read deadline exceeded").
const Error& errReadTimeout();
// A write or ping that the peer did not take within the write time-out.
const Error& errWriteTimeout();
// A message longer than the read limit ("websocket: message too big").
const Error& errMessageTooBig();
// The peer sent a close frame ("websocket: closed by peer").
const Error& errClosed();

struct Message {
  bool binary = false;
  std::string data;
};

enum class Control { kPing, kPong, kClose };

// One connection. read() may run on one thread while writes and pings run on others; writes are
// sent one at a time. Pings from the peer are answered inside read().
class Conn {
 public:
  virtual ~Conn() = default;

  // The next data message. Control frames read meanwhile go to the control callback.
  [[nodiscard]] virtual Result<Message> read() = 0;
  [[nodiscard]] virtual Status writeText(std::string_view text) = 0;
  [[nodiscard]] virtual Status writeBinary(std::string_view data) = 0;
  [[nodiscard]] virtual Status ping(std::string_view payload = {}) = 0;

  // Reads fail with errReadTimeout once this passes; time_point::max(): no deadline. Safe from
  // any thread and from the control callback.
  virtual void setReadDeadline(std::chrono::steady_clock::time_point at) = 0;
  // Each later write or ping must finish within this (zero: no limit).
  virtual void setWriteTimeout(std::chrono::milliseconds timeout) = 0;
  // Messages longer than this end the connection (default 16 MiB).
  virtual void setReadLimit(size_t bytes) = 0;
  // Runs on the connection's own thread for every control frame read: keep it short, and do not
  // read or write from it.
  virtual void onControl(std::function<void(Control, std::string_view payload)> callback) = 0;

  // Sends a close frame and waits up to a few seconds for the peer's, then ends the connection.
  virtual void close() = 0;
  // Ends the connection at once, from any thread; a blocked read or write fails.
  virtual void abort() = 0;
};

struct DialOptions {
  // Connect, TLS and the upgrade together.
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(15)};
  // Added to the upgrade request.
  http::Headers headers;
  // Extra trust anchors beside the system's (tests).
  std::string caFile;
};

// Dials "ws://host[:port]/path" or "wss://..." (TLS with the system trust store and the host's
// name checked). Fails with the context's error when it ends first.
[[nodiscard]] Result<std::unique_ptr<Conn>> dial(const Context& ctx, std::string_view url,
                                                 const DialOptions& options = {});

// Answers a WebSocket upgrade request inside a server handler and takes the connection over.
// Plain TCP connections only; a request that is no upgrade is answered 400.
[[nodiscard]] Result<std::unique_ptr<Conn>> accept(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto::ws
