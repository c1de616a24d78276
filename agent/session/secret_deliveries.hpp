// One-time reveal cards: vault_deliver places a card whose value the page fetches once, over a
// secure connection, within ten minutes. Cards live only in memory and hold the sealed value.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "session/session_cards.hpp"

namespace kelto {

inline constexpr std::size_t kSecretDeliveryLimit = 128;
inline constexpr std::chrono::minutes kSecretDeliveryLifetime{10};
// The agent setting naming forwarders on this computer whose X-Forwarded-Proto is believed.
inline constexpr std::string_view kTrustedProxiesSetting = "trusted_proxies";

// What the cards need from the layers above; app installs them. Unset members: every
// conversation may reveal what it may read, and the real clock.
struct SecretDeliveryHooks {
  // The delegation check of a child conversation for vault_deliver and the item name.
  std::function<Status(const std::string& session, std::string_view name)> delegationAllowed{};
  const Clock* clock = nullptr;
};
void setSecretDeliveryHooks(SecretDeliveryHooks hooks);

[[nodiscard]] Result<std::string> executeSecretDelivery(const Context& ctx, std::string_view input);
// TLS; or a loopback peer addressing localhost or a loopback IP; or a forwarder on loopback named
// by kTrustedProxiesSetting that says the client came over https (its Host then counts for nothing).
[[nodiscard]] bool secretDeliverySecureTransport(const http::Request& r);
void uiHandleSecretDeliveries(http::ResponseWriter& w, http::Request& r);

// Records held now, revealed or not, after pruning (tests and benches).
[[nodiscard]] std::size_t secretDeliveryCount();
// Drops every card (tests); a restart does the same.
void clearSecretDeliveries();

}  // namespace kelto
