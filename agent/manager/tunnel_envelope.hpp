// The one frame shape of the manager tunnel: a JSON object per WebSocket text message.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelto {

struct TunnelEnvelope {
  std::string type{};     // "ping", "pong", "request" or "response"
  std::string id{};       // a ping's id echoed by its pong; a request's id echoed by its response
  std::string method{};   // of a request
  std::string body{};     // JSON text, embedded unchanged
  std::string bodyRaw{};  // a response's answer when it is text rather than JSON
  int status = 0;       // of a response
  std::string error{};    // of a response
};

// The JSON object with keys in the order type, id, method, body, body_raw, status, error; empty
// members are left out. `body` goes in as it stands, so it must be JSON text.
[[nodiscard]] std::string encodeTunnelEnvelope(const TunnelEnvelope& e);

// Reads one frame: a JSON object whose known members have their types (names matched without
// regard to case, unknown members ignored, null read as empty); `body` is kept as its text, null
// included, cut out of `text` in place rather than copied. Anything else fails with a decode
// error.
[[nodiscard]] Result<TunnelEnvelope> decodeTunnelEnvelope(std::string text);

}  // namespace kelto
