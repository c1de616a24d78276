// The hub bridge service as the fake server speaks it: every answer an envelope
// {success, data, error, details}.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "fakes/fake_model_server.hpp"

namespace kelto::testing::hub {

inline constexpr std::string_view kPairPath = "/api/pair";
inline constexpr std::string_view kSelfLinkPath = "/api/self-link";
inline constexpr std::string_view kSessionsPath = "/api/v1/sessions";
// Followed by the session id in decimal.
inline constexpr std::string_view kSessionPrefix = "/api/v1/sessions/";

// 200 with {"success":true,"data":data}.
ScriptedResponse ok(const nlohmann::json& data);
// `status` with {"success":false,"error":error,"details":details}.
ScriptedResponse refusal(int status, std::string_view error, std::string_view details);
// A session record as the service sends it, agent_token included.
nlohmann::json session(int id, std::string_view type, std::string_view agentToken);

}  // namespace kelto::testing::hub
