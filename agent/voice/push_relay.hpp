// Notifications to the owner's phone and watch apps through the cloud's push relay: the devices
// the apps register, and one notification per device when an answer's voice message is done.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"

namespace kelto {

class Database;

// "^[A-Za-z0-9_-]{20,900}\.[A-Za-z0-9_-]{20,100}$": a payload and the relay's signature.
[[nodiscard]] bool isRelayToken(std::string_view token);
struct RelayDevice {
  std::string deviceToken;  // lower case
  std::string bundle;
  std::string identity;  // SHA-256 hex of bundle "|" device token
};
// The device a relay token names; all empty when its payload is not valid.
[[nodiscard]] RelayDevice pushRelayDevice(std::string_view token);

// "https" or "http" (TLS or X-Forwarded-Proto), "://" and the request's Host.
[[nodiscard]] std::string uiRequestOrigin(const http::Request& r);
// register and unregister of /ui/api/push.
void uiHandlePush(http::ResponseWriter& w, http::Request& r);

// Vault values masked, white space collapsed, cut to `limit` code points with "…".
[[nodiscard]] std::string pushPreview(std::string_view key, std::string_view text, std::size_t limit);
// The notifications of one finished voice message, at most once per message; failures are only
// logged.
void pushAnswer(Database& db, const std::string& key, std::int64_t id, std::string_view text);

struct RelayAnswer {
  int status = 0;
  std::string code;
};
// One POST /api/push/send to the relay base (HTTPS only), 25 s, no redirects.
[[nodiscard]] Result<RelayAnswer> pushRelaySend(const Context& ctx, std::string_view relayToken,
                                                std::string_view title, std::string_view body,
                                                std::string_view key, const nlohmann::ordered_json& data);

}  // namespace kelto
