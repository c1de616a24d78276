// Steering of a running coding CLI: one waiting queue message at a time is handed to the CLI and
// then confirmed, given back or held as uncertain.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "turns/message_queue.hpp"
#include "turns/turn_context.hpp"

namespace kelto {

class CLISteering {
 public:
  CLISteering(Context ctx, std::string session, TurnEventSink emit);

  // The engine writes messages into the CLI itself.
  void useNative();
  // Reserves the next message ("dispatching"): steer rows only, or with between any row that does not
  // start a turn of its own; rows with images only for a native caller. None when closed or busy.
  [[nodiscard]] Result<std::optional<QueuedMessage>> takeInput(bool native, bool between);
  // The CLI confirmed the message: it becomes the conversation's user row and the queue row delivered.
  [[nodiscard]] Status acknowledge(const std::string& id);
  // The message did not get through: back to pending when certainly not, else held as uncertain with
  // the queue paused "steering_unconfirmed".
  void settle(const std::string& id, bool undelivered);
  // No more messages; one still in transit is settled as uncertain, never sent twice.
  void close();

 private:
  std::mutex mu_;
  Context ctx_;
  std::string session_;
  TurnEventSink emit_;
  bool native_ = false;
  bool closed_ = false;
  std::map<std::string, QueuedMessage> active_;
  std::map<std::string, bool> between_;
  void settleLocked(const std::string& id, bool undelivered);
};

struct CLISteeringScope {
  Context ctx;
  std::shared_ptr<CLISteering> steering;
};
// A context carrying a new steering object for the turn; the caller closes it when the turn ends.
[[nodiscard]] CLISteeringScope withCLISteering(const Context& ctx, const std::string& session, TurnEventSink emit);
[[nodiscard]] CLISteering* cliSteeringFromContext(const Context& ctx);

// The tool-boundary road for the CLI tool bridge: a waiting steer message (no images) as one MCP
// text item to append to a tool's result, and its row id to acknowledge once the answer is written.
// Nothing when there is no steering or no message.
struct CLISteeringToolContent {
  nlohmann::json items = nlohmann::json::array();
  std::string id;
};
[[nodiscard]] CLISteeringToolContent cliSteeringToolContent(const Context& ctx);

}  // namespace kelto
