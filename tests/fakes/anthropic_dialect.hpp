// The Anthropic Messages API as the fake server speaks it: stream events, whole answers, error
// answers, keep-alive stalls and the models catalogue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_model_server.hpp"

namespace kelto::testing {
class ScriptLoader;
}

namespace kelto::testing::anthropic {

inline constexpr std::string_view kMessagesPath = "/v1/messages";

struct Usage {
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
  int64_t cacheCreationInputTokens = 0;
  int64_t cacheReadInputTokens = 0;
};

// ---- Stream events, each framed as "event: <type>\ndata: <json>\n\n" ----

std::string sseEvent(std::string_view type, const nlohmann::json& data);
std::string messageStart(const Usage& usage = {}, std::string_view model = "claude-test");
std::string contentBlockStart(int index, const nlohmann::json& block);
std::string textBlockStart(int index);
std::string thinkingBlockStart(int index);
std::string toolUseBlockStart(int index, std::string_view id, std::string_view name,
                              const nlohmann::json& input = nlohmann::json::object());
std::string textDelta(int index, std::string_view text);
std::string thinkingDelta(int index, std::string_view thinking);
std::string inputJSONDelta(int index, std::string_view partialJSON);
// A delta type the client does not use and must pass over.
std::string signatureDelta(int index, std::string_view signature);
std::string contentBlockStop(int index);
// Its usage carries only output_tokens, as the API sends it.
std::string messageDelta(std::string_view stopReason, int64_t outputTokens);
std::string messageStop();
std::string ping();
std::string errorEvent(std::string_view type, std::string_view message);

// A streamed answer built block by block; block indexes are counted for the caller.
class StreamBuilder {
 public:
  explicit StreamBuilder(Usage startUsage = {});

  StreamBuilder& thinking(std::vector<std::string> pieces);
  StreamBuilder& text(std::vector<std::string> pieces);
  // A tool_use block whose input arrives as these input_json_delta pieces (none: no delta
  // at all, the arguments only in the start event's `input`).
  StreamBuilder& toolUse(std::string_view id, std::string_view name, std::vector<std::string> jsonPieces,
                         const nlohmann::json& startInput = nlohmann::json::object());
  // Any event text as it is (ping(), signatureDelta(...), a malformed line).
  StreamBuilder& raw(std::string event);
  // Opens a text block and ends the stream inside it.
  StreamBuilder& openText(std::string_view text);
  // message_delta with the stop reason and output usage, then message_stop.
  StreamBuilder& stop(std::string_view stopReason, int64_t outputTokens);
  // message_delta only: a stream that ends without message_stop.
  StreamBuilder& stopWithoutMessageStop(std::string_view stopReason, int64_t outputTokens);

  const std::vector<std::string>& events() const { return events_; }
  std::string body() const;
  // One flushed chunk per event, `gap` apart.
  ScriptedResponse response(std::chrono::milliseconds gap = std::chrono::milliseconds(0)) const;

 private:
  std::vector<std::string> events_;
  int next_ = 0;
};

// An event-stream answer from ready event texts.
ScriptedResponse streamResponse(std::vector<std::string> events,
                                std::chrono::milliseconds gap = std::chrono::milliseconds(0));

// A whole (non-streamed) answer: one message object with a text block.
nlohmann::json messageJSON(std::string_view text, std::string_view stopReason = "end_turn",
                           const Usage& usage = {});
ScriptedResponse messageResponse(const nlohmann::json& message);

struct ErrorOptions {
  nlohmann::json code{};            // error.code; absent when null
  std::optional<bool> retryable{};  // error.retryable
  int64_t retryAfterMs = 0;         // error.retry_after_ms when above 0
  std::string retryAfter{};         // Retry-After header: seconds or an HTTP date
  std::string requestID{};          // request-id header
};
// The provider's error answer: {"type":"error","error":{"type":...,"message":...}}.
ScriptedResponse errorResponse(int status, std::string_view type, std::string_view message,
                               const ErrorOptions& options = {});
// The error type the API uses for a status ("overloaded_error" for 529, ...).
std::string errorTypeFor(int status);

// A stream that opens a message and then sends only pings, `every` apart, for `duration`
// (none: until the client goes away).
ScriptedResponse pingStall(std::chrono::milliseconds every,
                           std::optional<std::chrono::milliseconds> duration = std::nullopt);

// GET /v1/models/<name> answers {"max_tokens": N} for the names in the map and 404 for others;
// GET /v1/models lists the names.
void serveModels(FakeModelServer& server, std::map<std::string, int64_t> maxTokens);

// Answers POST /v1/messages only when x-api-key is `apiKey` and anthropic-version is
// 2023-06-01, as the API does; otherwise 401 or 400.
Responder requireAuth(std::string apiKey, Responder next);

// One answer of the Messages API to a coding CLI: text, or one tool call (toolName set).
struct PeerReply {
  std::string text{};
  std::string toolName{};
  nlohmann::json toolInput = nlohmann::json::object();
};
// What a real Claude Code CLI asks of the API: POST /v1/messages with any query ("?beta=true"),
// streamed when the body asks for a stream, else whole; POST /v1/messages/count_tokens; and 200
// with an empty object for every other GET or HEAD.
void serveClaudeCodePeer(FakeModelServer& server, std::function<PeerReply(const RecordedRequest& req)> reply);

// Script members: the answer kinds "anthropic_stream", "anthropic_message", "anthropic_error",
// "anthropic_stall" and the section "anthropic_models".
void registerScript(ScriptLoader& loader);

}  // namespace kelto::testing::anthropic
