// A client of the agent's terminal sockets: our WebSocket client with the manager token, the
// messages it sends, and the output it reads.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/http_common.hpp"
#include "base/ws_client.hpp"

namespace kelto::testing {

struct TerminalClient {
  // Opens ws://127.0.0.1:port<target> with "Authorization: Bearer <token>" (none when empty)
  // and the extra fields.
  [[nodiscard]] static Result<TerminalClient> dial(int port, std::string_view target, const http::Headers& extra = {},
                                                   const std::string& token = "T");

  [[nodiscard]] Status send(const nlohmann::json& message);
  [[nodiscard]] Status input(std::string_view data) { return send({{"type", "input"}, {"data", data}}); }
  [[nodiscard]] Status resize(int cols, int rows) { return send({{"type", "resize"}, {"cols", cols}, {"rows", rows}}); }
  // Reads messages until the joined output holds want; false at the limit or the socket's end.
  bool readUntil(std::string_view want, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Reads until the socket ends and returns the error that ended it ("websocket: close 1000");
  // empty when it was still open at the limit.
  std::string readToEnd(std::chrono::milliseconds limit = std::chrono::seconds(20));

  std::unique_ptr<ws::Conn> conn;
  std::vector<nlohmann::json> messages;  // every message read, in order
  std::string output;                    // the data of every "output" message, joined
  std::string ended;                     // the read error once the socket ended

 private:
  // One message into messages and output; false once the socket ended or at the deadline.
  bool readOne(std::chrono::steady_clock::time_point until);
};

}  // namespace kelto::testing
