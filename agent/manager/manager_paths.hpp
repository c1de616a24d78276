// The manager's endpoints the agent calls; every URL is the manager host (or the tunnel host
// where noted) followed by one of these paths.
#pragma once

#include <string_view>

namespace kelto {

inline constexpr std::string_view kManagerCheckinPath = "/api/agent-checkin";
// Tunnel host first when set, then the manager host.
inline constexpr std::string_view kManagerTunnelPath = "/api/agent-tunnel";
// Tunnel host when set.
inline constexpr std::string_view kManagerUsagePath = "/api/agent/usage";
inline constexpr std::string_view kManagerChatEventPath = "/api/agent/chat-event";
inline constexpr std::string_view kManagerCompactSessionPath = "/api/agent/compact-session";
inline constexpr std::string_view kManagerLongMessagePath = "/api/agent/long-message";
inline constexpr std::string_view kManagerHistoryPath = "/api/agent/history";
// PATCH with the fields of the agent that changed here (the model).
inline constexpr std::string_view kManagerAgentSelfPath = "/api/agent/self";
inline constexpr std::string_view kManagerStandalonePath = "/api/agent-standalone";
inline constexpr std::string_view kManagerHeartbeatPath = "/api/agent-heartbeat";
// On the cloud base, without a bearer.
inline constexpr std::string_view kManagerLinkStartPath = "/api/link/start";
inline constexpr std::string_view kManagerLinkPollPath = "/api/link/poll";
// The OpenAI-compatible model endpoint.
inline constexpr std::string_view kManagerModelsPath = "/v1";

}  // namespace kelto
