// The OpenAI Chat Completions API as the fake server speaks it: streamed chunks, whole answers,
// error answers and frames, the refusals of servers that reject parts of a request, the models
// list, and a reading of recorded chat requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_model_server.hpp"

namespace kelto::testing {
class ScriptLoader;
}

namespace kelto::testing::openai {

inline constexpr std::string_view kChatPath = "/v1/chat/completions";
inline constexpr std::string_view kResponsesPath = "/v1/responses";
inline constexpr std::string_view kModelsPath = "/v1/models";
inline constexpr std::string_view kDefaultModel = "gpt-fake";

struct Usage {
  int64_t promptTokens = 0;
  int64_t completionTokens = 0;
  int64_t cachedTokens = 0;  // prompt_tokens_details.cached_tokens; left out when 0
};

// The error object of an error answer and of an error frame inside a stream.
struct ErrorFields {
  std::string message = "error";
  std::string type{};     // left out when empty
  nlohmann::json code{};  // left out when null
  std::optional<bool> retryable{};
  int64_t retryAfterMs = 0;  // left out when 0
  std::string requestID{};   // request_id; left out when empty
  int status = 0;            // left out when 0
};

// ---- Stream lines: each chunk is framed as "data: <json>\n\n" ----

std::string dataLine(const nlohmann::json& chunk);
std::string doneLine();                          // "data: [DONE]\n\n"
std::string eventLine(std::string_view name);    // "event: <name>\n", which readers pass over
std::string commentLine(std::string_view text);  // ": <text>\n"
// A chunk of one choice with this delta, and the finish reason when not empty.
std::string deltaChunk(const nlohmann::json& delta, std::string_view finishReason = {},
                       std::string_view model = kDefaultModel);
std::string contentChunk(std::string_view text, std::string_view model = kDefaultModel);
std::string reasoningContentChunk(std::string_view text, std::string_view model = kDefaultModel);
std::string reasoningChunk(std::string_view text, std::string_view model = kDefaultModel);
// The head of a tool call (id, type, name, empty arguments) and the pieces of its arguments.
std::string toolCallHead(int64_t index, std::string_view id, std::string_view name,
                         const nlohmann::json& extraContent = nullptr);
std::string toolCallArguments(int64_t index, std::string_view piece);
std::string finishChunk(std::string_view reason);
// {"choices":[],"usage":{...}}, as servers send it after the last choice chunk.
std::string usageChunk(const Usage& usage);
std::string errorFrame(const ErrorFields& error);

// A streamed answer built chunk by chunk.
class StreamBuilder {
 public:
  explicit StreamBuilder(std::string model = std::string(kDefaultModel));

  StreamBuilder& content(std::vector<std::string> pieces);
  StreamBuilder& reasoningContent(std::vector<std::string> pieces);
  StreamBuilder& reasoning(std::vector<std::string> pieces);
  // A tool call at `index` (indexes may skip numbers): its head, then one chunk per piece.
  StreamBuilder& toolCall(int64_t index, std::string_view id, std::string_view name,
                          std::vector<std::string> argumentPieces,
                          const nlohmann::json& extraContent = nullptr);
  StreamBuilder& finish(std::string_view reason);
  StreamBuilder& usage(const Usage& usage);
  StreamBuilder& error(const ErrorFields& error);
  // Any text as it is: event lines, comments, a line that is not JSON.
  StreamBuilder& raw(std::string text);
  StreamBuilder& done();

  const std::vector<std::string>& lines() const { return lines_; }
  std::string body() const;
  // One flushed chunk per line, `gap` apart.
  ScriptedResponse response(std::chrono::milliseconds gap = std::chrono::milliseconds(0)) const;

 private:
  std::string model_;
  std::vector<std::string> lines_;
};

// An event-stream answer from ready line texts.
ScriptedResponse streamResponse(std::vector<std::string> lines,
                                std::chrono::milliseconds gap = std::chrono::milliseconds(0));

// A streamed Responses API answer: one assistant message holding `text`, then the completed
// response with its usage (prompt and completion tokens as input and output tokens).
ScriptedResponse responsesTextStream(std::string_view text, const Usage& usage);
// A streamed Responses API answer that calls the function `name` once with `arguments` (a JSON
// text, streamed as one delta) under call id `callID`.
ScriptedResponse responsesFunctionCallStream(std::string_view name, std::string_view arguments,
                                             std::string_view callID, const Usage& usage);

// ---- Whole answers ----

struct ToolCall {
  std::string id{};
  std::string name{};
  std::string arguments{};  // raw text as the provider sends it
  std::string type = "function";
};

struct Completion {
  std::string model = std::string(kDefaultModel);
  std::string content{};
  std::string reasoningContent{};  // left out when empty
  std::string reasoning{};         // left out when empty
  std::vector<ToolCall> toolCalls{};
  std::string finishReason = "stop";
  Usage usage{};
  nlohmann::json refusal{};     // message.refusal; left out when null
  nlohmann::json rawContent{};  // replaces `content` when not null (a number, a list, ...)
  std::string requestID{};      // sent as X-Plimbo-Request-Id when not empty
};

nlohmann::json completionJSON(const Completion& completion);
// A whole body with Content-Type application/json; servers that ignore `stream` send this too.
ScriptedResponse completionResponse(const Completion& completion);

// {"error": {...}} with the status; Retry-After and X-Request-Id headers when given.
ScriptedResponse errorResponse(int status, const ErrorFields& error, std::string_view retryAfter = {});

// ---- Answers chosen by the request ----

// One kind of request: those whose last user message holds the text (and, when given, whose
// `stream` flag is this), answered by their own responder with its own call count.
struct RequestChoice {
  std::string lastUserHolds{};
  std::optional<bool> stream{};
  Responder answer{};
};
// The first choice that matches answers; every other request goes to `otherwise`, each with its
// own call numbers. Titles,
// follow-ups and turns of one conversation can so never take each other's answers.
Responder chooseByRequest(std::vector<RequestChoice> choices, Responder otherwise);
// The turns' answers, with the requests that name a conversation answered apart.
Responder besideTitles(Responder turns);

// ---- Refusals of servers that reject parts of a request ----

inline constexpr std::string_view kReasoningRefusal =
    "Unrecognized request argument supplied: reasoning_effort";
inline constexpr std::string_view kImageRefusal = "This model does not support image input";

// Answers `status` naming reasoning_effort when the body carries that key; otherwise `next`.
Responder refuseReasoningEffort(int status, Responder next,
                                std::string message = std::string(kReasoningRefusal));
// Answers `status` with `message` when a message's content holds an image_url part; otherwise
// `next`. A message without the words image or vision stands for a refusal of something else.
Responder refuseImages(int status, Responder next, std::string message = std::string(kImageRefusal));
// Answers 401 unless Authorization is "Bearer <key>".
Responder requireBearer(std::string key, Responder next);

// ---- The models list ----

// GET <path> answers {"object":"list","data": entries}; entries null leaves `data` out.
void serveModels(FakeModelServer& server, const nlohmann::json& entries,
                 std::string path = std::string(kModelsPath));
// A models list whose body is at least `bytes` long.
ScriptedResponse oversizedModelsResponse(size_t bytes);

// ---- Recorded chat requests ----

struct ChatRequest {
  std::optional<std::string> authorization{};  // none when the header was absent
  std::string idempotencyKey{};
  nlohmann::json body{};  // discarded when not JSON

  bool has(std::string_view key) const;
  std::vector<std::string> toolNames() const;
  // Whether some message's content list holds an image_url part.
  bool hasImageParts() const;
  // The text of the last user message (its text parts joined with line feeds); "" when none.
  std::string lastUserText() const;
};

ChatRequest chatRequest(const RecordedRequest& recorded);
std::vector<ChatRequest> chatRequests(const FakeModelServer& server, std::string_view path = kChatPath);
// The requests of turns: those the agent sends to name a conversation are left out.
std::vector<RecordedRequest> turnRequests(const FakeModelServer& server, std::string_view path = kChatPath);

// Script members: the answer kinds "openai_stream", "openai_completion", "openai_error" and the
// section "openai_models".
void registerScript(ScriptLoader& loader);

}  // namespace kelto::testing::openai
