// The Gemini API as the real Gemini CLI asks it: streamed candidates, whole answers, token counts.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/fake_model_server.hpp"

namespace kelto::testing::gemini {

inline constexpr std::string_view kModelsPath = "/v1beta/models/";

struct PeerReply {
  std::string text{};
  std::string functionName{};  // when set, one functionCall part instead of the text
  nlohmann::json functionArgs = nlohmann::json::object();
};

// POST /v1beta/models/<m>:streamGenerateContent (any query) as SSE "data:" frames of candidates,
// :generateContent as one JSON answer (the CLI's routing and next-speaker checks get their JSON),
// :countTokens; 200 with an empty object for other reads.
void serveGeminiPeer(FakeModelServer& server, std::function<PeerReply(const RecordedRequest& req)> reply);

}  // namespace kelto::testing::gemini
