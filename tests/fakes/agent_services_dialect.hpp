// What the agent's outward tools talk to, as the fake server plays it: a peer agent's /chat
// stream, the manager's agent API (knowledge, bucket, conversation search, SSH access, vault,
// the comms webhook) behind its bearer check, and OpenAI's image route.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "fakes/fake_model_server.hpp"

namespace kelto::testing::services {

inline constexpr std::string_view kPeerChatPath = "/chat";
inline constexpr std::string_view kKnowledgePath = "/api/agent/knowledge";
inline constexpr std::string_view kBucketPath = "/api/agent/bucket";
inline constexpr std::string_view kConversationSearchPath = "/api/agent/conversations/search";
inline constexpr std::string_view kSSHAccessPath = "/api/agent/ssh-access";
inline constexpr std::string_view kVaultPath = "/api/agent/vault";
inline constexpr std::string_view kCommsWebhookPath = "/api/agents/comms/webhook";
inline constexpr std::string_view kImagePath = "/v1/images/generations";

// One line of a turn's event stream: "data: {"type":…,"content":…}" and the blank line after it.
[[nodiscard]] std::string eventLine(std::string_view type, std::string_view content);

// A peer's /chat answer: the lines as a stream, each sent after `gap`; with `hold` the stream
// then stays open (a turn that outlasts the caller's limit) until the client goes away.
[[nodiscard]] ScriptedResponse peerStream(const std::vector<std::string>& lines,
                                          std::chrono::milliseconds gap = std::chrono::milliseconds(0),
                                          bool hold = false);

// An OpenAI image answer with one picture.
[[nodiscard]] ScriptedResponse imageAnswer(std::string_view url, std::string_view revisedPrompt);

// Scripts a manager route: requests without "Authorization: Bearer <token>" get 401, the others
// the answers in turn.
void managerRoute(FakeModelServer& server, std::string method, std::string pattern, std::string token,
                  std::vector<ScriptedResponse> answers);

// One part of a recorded multipart/form-data request.
struct FormField {
  std::string name;
  std::string fileName;
  std::string contentType;
  std::string data;
};
[[nodiscard]] Result<std::vector<FormField>> formFields(const RecordedRequest& req);

}  // namespace kelto::testing::services
