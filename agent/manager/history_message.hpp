// One message of the manager's history, as the history bootstrap and restore pass it on.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

struct HistoryMessage {
  std::int64_t id = 0;  // the manager's message id
  std::string sessionKey;
  std::string role;
  std::string content;
  // The instant the manager sent, and the zone offset it was written with (seconds east of
  // UTC), so that the message goes back out as it came in.
  std::chrono::system_clock::time_point createdAt{};
  int createdAtOffsetSeconds = 0;
};

// JSON keys id, session_key, role, content, created_at (RFC 3339 in the message's own zone).
[[nodiscard]] nlohmann::json historyMessageToJSON(const HistoryMessage& m);
// Unknown keys are ignored; a missing or null key leaves its field at the default.
[[nodiscard]] Result<HistoryMessage> historyMessageFromJSON(const nlohmann::json& j);

class DBTx;

// Stores the message in its conversation unless the conversation already holds it; true when a
// row was inserted.
bool insertHistoryRow(const Context& ctx, const HistoryMessage& m);
// The same inside the caller's transaction; a database error is returned, not logged.
[[nodiscard]] Result<bool> insertHistoryRowTx(const Context& ctx, DBTx& tx, const HistoryMessage& m);

}  // namespace kelto
