// A NATS client over WebSocket: the protocol's byte stream parsed as it arrives in binary frames
// (frames may split or merge its lines), and a connection that publishes, subscribes, flushes and
// makes the request/reply exchange of a JetStream publication.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto::mesh {

// One protocol operation from the server.
struct NatsOp {
  enum class Kind { kInfo, kMsg, kPing, kPong, kOK, kErr };
  Kind kind = Kind::kPing;
  std::string subject{};  // MSG, HMSG
  std::string sid{};
  std::string reply{};
  std::string headers{};  // HMSG: the header block, "NATS/1.0 ..." up to its blank line
  std::string payload{};  // MSG, HMSG
  std::string text{};     // INFO: the JSON; -ERR: the message without its quotes
};

// Parses the server side of the protocol as a stream. A malformed line, an unknown operation, a
// control line over the limit or a payload over the limit is an error, after which the stream is
// unusable.
class NatsParser {
 public:
  explicit NatsParser(std::size_t maxPayload = 8u << 20, std::size_t maxLine = 64u << 10)
      : maxPayload_(maxPayload), maxLine_(maxLine) {}
  // Appends the whole operations the bytes complete to `out`.
  [[nodiscard]] kelto::Status feed(std::string_view bytes, std::vector<NatsOp>& out);

 private:
  [[nodiscard]] kelto::Status parseLine(std::string_view line, std::vector<NatsOp>& out);

  std::size_t maxPayload_;
  std::size_t maxLine_;
  std::string buf_;
  // While a payload is awaited: the operation its control line began, and the bytes it takes
  // with its closing CRLF.
  bool inPayload_ = false;
  NatsOp pending_{};
  std::size_t headerBytes_ = 0;
  std::size_t payloadBytes_ = 0;
};

// The status code of an HMSG header block ("NATS/1.0 503" gives 503), 0 without one.
[[nodiscard]] int natsHeaderStatus(std::string_view headers);

struct NatsMsg {
  std::string subject{};
  std::string reply{};
  std::string headers{};
  std::string payload{};
};

struct NatsOptions {
  std::string url;             // ws:// or wss://, with the WebSocket path
  std::string connectAddress;  // dial this numeric address instead of looking up the host
  std::string user;
  std::string pass;
  std::string name;
  std::string inboxPrefix;  // "_INBOX.<ws>.<agent>": replies of requests come below it
  // One budget for TCP, TLS, the upgrade, INFO, CONNECT and the first PONG.
  std::chrono::milliseconds dialBudget{std::chrono::seconds(2)};
  std::chrono::milliseconds writeLimit{std::chrono::seconds(2)};
  // Subscriptions given before the first PING, so that its PONG confirms them too.
  struct Sub {
    std::string subject;
    std::function<void(NatsMsg)> onMessage;  // on the I/O thread; must not block
  };
  std::vector<Sub> subscriptions;
  // "-ERR 'Permissions Violation ...'" and other errors the server reports without closing.
  std::function<void(std::string_view message)> onPermissionError;
};

// One live connection. Every call may come from any thread; replies and messages arrive on the
// WebSocket's I/O thread. Writes are queued without waiting for them: a failed write, a failed
// read, a protocol error or a fatal -ERR ends the connection, and every waiting and later call
// then fails.
class NatsConn {
 public:
  // The error of every dial failure carries the step that failed; callers hide it where needed.
  [[nodiscard]] static kelto::Result<std::unique_ptr<NatsConn>> dial(const Context& ctx, NatsOptions options);
  ~NatsConn();

  // Queues one message: a failure to send it ends the connection, which a later flush reports.
  [[nodiscard]] kelto::Status publish(std::string_view subject, std::string_view payload);
  // A PING, and its PONG before the context ends.
  [[nodiscard]] kelto::Status flush(const Context& ctx);
  // Publishes with headers and a reply subject below the inbox prefix, and waits for the first
  // reply before the context ends.
  [[nodiscard]] kelto::Result<NatsMsg> request(const Context& ctx, std::string_view subject, std::string_view headers,
                                        std::string_view payload);
  // Whether the connection still runs.
  bool alive() const;
  // Closes the socket; once it returns, no subscription's function runs.
  void close();

  NatsConn(const NatsConn&) = delete;
  NatsConn& operator=(const NatsConn&) = delete;

  struct State;

 private:
  explicit NatsConn(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// "HPUB <subject> <reply> <header bytes> <total bytes>\r\n<headers><payload>\r\n"; the header
// block gets its "NATS/1.0\r\n" start and closing blank line here.
[[nodiscard]] std::string natsHPub(std::string_view subject, std::string_view reply, std::string_view headerLines,
                                   std::string_view payload);

}  // namespace kelto::mesh
