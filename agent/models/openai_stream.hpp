// The records of an OpenAI chat-completions answer, the reader of its event stream, and the
// repairs of answers that carry Cohere-style special tokens or provider metadata.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_client.hpp"
#include "models/model_retry.hpp"

namespace kelto {

// Longest line of an answer stream.
inline constexpr std::size_t kOpenAIStreamMaxLine = 16u << 20;
// Highest tool-call index a stream may use. Accumulators are created up to the index, so a
// larger (or negative) one is refused rather than allowed to exhaust memory.
inline constexpr std::int64_t kOpenAIMaxToolCallIndex = 255;

struct OpenAIFunctionCall {
  std::string name{};
  std::string arguments{};  // the raw text the provider sent
};

// One tool call of an answer choice (`tool_calls[]`).
struct OpenAIToolCall {
  std::string id{};
  std::string type{};  // "" when the provider sent none
  OpenAIFunctionCall function{};
  std::string extraContent{};  // `extra_content` as raw JSON, "" when absent or null
};

// The message of one answer choice, streamed or whole.
struct OpenAIChoiceMsg {
  std::string responseModel{};  // the answering model as the stream reported it; not in the JSON
  std::string content{};
  std::string reasoningContent{};  // `reasoning_content`
  std::string reasoning{};         // `reasoning`
  std::vector<OpenAIToolCall> toolCalls{};
};

struct OpenAIUsage {
  std::int64_t promptTokens = 0;      // `prompt_tokens`
  std::int64_t completionTokens = 0;  // `completion_tokens`
  std::int64_t cachedTokens = 0;      // `prompt_tokens_details.cached_tokens`
};

struct OpenAIChoice {
  OpenAIChoiceMsg message{};
  std::string finishReason{};
};

// A whole (not streamed) chat-completions answer.
struct OpenAIChatResponse {
  std::string model{};
  std::vector<OpenAIChoice> choices{};
  OpenAIUsage usage{};
};

// Lenient decoding: unknown members ignored, null leaves a field empty, a value of the wrong kind
// is an error. A tool call's `arguments` given as a JSON object (some servers do) is kept as its
// compact text.
[[nodiscard]] Result<OpenAIToolCall> oaiToolCallFromJSON(const nlohmann::json& j);
[[nodiscard]] Result<OpenAIChoiceMsg> oaiChoiceMsgFromJSON(const nlohmann::json& j);
[[nodiscard]] Result<OpenAIUsage> oaiUsageFromJSON(const nlohmann::json& j);
[[nodiscard]] Result<OpenAIChatResponse> parseOpenAIChatResponse(std::string_view body);

// What readOpenAIStream assembled. On failure `error` is set, `message` is empty, and the model,
// finish reason and usage hold what was seen before the failure.
struct OpenAIStreamResult {
  std::string model{};
  OpenAIChoiceMsg message{};  // message.responseModel == model
  std::string finishReason{};
  OpenAIUsage usage{};
  std::optional<Error> error{};
};

// Reads a streamed answer: text, both reasoning forms and tool calls assembled by index, usage,
// error frames (an OpenAIStreamError detail), Plimbo progress notes. Progress is noted on the
// watchdog ctx carries, so pass the answer's context. callbacks[0] receives the visible text
// pieces, callbacks[1] the reasoning pieces; either may be absent or empty. A callback may close
// `body`: the next read then fails and that failure is the result.
[[nodiscard]] OpenAIStreamResult readOpenAIStream(const Context& ctx, http::ResponseBody& body,
                                                  const ModelStreamCallbacks& callbacks = {});

// Turns Cohere-style action blocks into tool calls and thinking blocks into reasoning_content,
// and strips the special tokens from the content. Only acts when the content contains "<|".
void normalizeCohereMessage(OpenAIChoiceMsg& msg);
// The part of streamed text so far that can be shown: complete blocks and known tokens removed,
// cut before any "<|" still open.
[[nodiscard]] std::string cohereVisibleStable(std::string_view text);

// Merges two raw `extra_content` values: objects merge recursively (newer wins for non-objects);
// otherwise the newer one, unless it is empty or null. Returns raw JSON.
[[nodiscard]] std::string mergeOpenAIMetadata(std::string_view older, std::string_view newer);

}  // namespace kelto
