// Client of the hub bridge service, which opens short-lived bridges between people or between a
// person and this agent. Configured by hub_url and hub_token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

struct HubSession {
  std::int64_t sessionID = 0;
  std::string type{};
  std::string status{};
  std::string purpose{};
  std::vector<std::string> users{};
  std::string linkA{};
  std::string linkB{};
  std::string link{};
  std::string agentToken{};  // claims the agent's own side; never shown to the model or a user
  std::string agentSide{};
  std::string expiresAt{};
  std::string createdAt{};
};

// The record in member order; withAgentToken false leaves the credential out.
[[nodiscard]] nlohmann::ordered_json hubSessionJSON(const HubSession& s, bool withAgentToken);

// One request; the envelope's data decoded into `out` when given. Bodies are JSON.
[[nodiscard]] Status hubCall(const Context& ctx, std::string_view method, std::string_view path,
                             const std::optional<nlohmann::json>& body, nlohmann::json* out);

[[nodiscard]] Result<HubSession> hubCreatePair(const Context& ctx, std::string_view labelA, std::string_view labelB,
                                               std::string_view purpose, std::int64_t ttlHours);
[[nodiscard]] Result<HubSession> hubCreateSelfLink(const Context& ctx, std::string_view label, std::string_view side,
                                                   std::string_view purpose);
[[nodiscard]] Result<std::vector<HubSession>> hubListSessions(const Context& ctx);
[[nodiscard]] Result<HubSession> hubGetSession(const Context& ctx, std::int64_t id);
[[nodiscard]] Status hubCloseSession(const Context& ctx, std::int64_t id);

}  // namespace kelto
