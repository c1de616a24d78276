// One live connection to a Mesh server: the subjects of a connection, the command reader with
// its checks of every command, and the publication of events and heartbeats.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "manager/mesh/records.hpp"

namespace kelto::mesh {

// What a worker's delivery loop needs of a connection.
class Connection {
 public:
  virtual ~Connection() = default;
  // Publishes one event through JetStream and waits for the broker's acknowledgement.
  [[nodiscard]] virtual kelto::Status publishEvent(const Context& ctx, const Event& event) = 0;
  // Publishes one heartbeat and flushes the connection.
  [[nodiscard]] virtual kelto::Status heartbeat(const Context& ctx, std::string_view status,
                                                std::string_view currentTaskID) = 0;
  // Stops the command reader and closes the socket; no handler of this connection runs after it.
  virtual void close() = 0;
};

// "kelto.<workspace>.agent.<agent>." followed by the suffix ("commands", "events", "heartbeat",
// "command-results.<id>").
[[nodiscard]] std::string subject(const Config& server, std::string_view suffix);

// The address of a server URL split for the dial: the URL without its path, the escaped path,
// and the checked loopback address a ws:// URL is dialled at (empty for wss). Fails with
// "Invalid Mesh address".
struct WebSocketAddress {
  std::string server;
  std::string path;
  std::string connectAddress;
};
[[nodiscard]] kelto::Result<WebSocketAddress> natsWebSocketAddress(std::string_view url);

// Dials the server's broker over WebSocket with the record's credentials, subscribes to its
// command subject and starts the command reader. Every failure is "Mesh connection unavailable".
[[nodiscard]] kelto::Result<std::unique_ptr<Connection>> dialNATS(const Context& ctx, const std::string& version,
                                                                  const Handler& handler, const Config& server);

// The answer to a command that decoded, under the connection's identity and permission.
[[nodiscard]] Result authorizeCommand(const Context& ctx, const Handler& handler, const Config& server,
                                      const Command& cmd);

// The verdict on a stream's answer to an event's publication: its status header, then its JSON
// ("stream" and "seq" acknowledge it, "error" refuses it).
[[nodiscard]] kelto::Status checkEventAck(std::string_view headers, std::string_view payload);

// Command messages ignored without an answer (undecodable, bad id, foreign reply subject,
// oversized or arriving while the reader's queue is full), since the process started.
[[nodiscard]] std::uint64_t ignoredCommandCount();

}  // namespace kelto::mesh
