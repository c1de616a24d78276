// The records in which the agent talks to every model: messages, content blocks, requests and the
// one response shape of all providers, with their Messages-API JSON form.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace kelto {

struct CacheControl {
  std::string type = "ephemeral";
};

struct ImageSource {
  std::string type{};       // "base64"
  std::string mediaType{};  // "image/png"
  std::string data{};       // standard base64
  std::string url{};
};

// Reasoning text an OpenAI-compatible provider returned, kept to send back to that provider.
struct ProviderReasoningReplay {
  std::string endpoint{};
  std::string route{};
  std::string model{};
  std::string content{};
};

struct ContentBlock {
  std::string openAIExtraContent{};                                 // raw JSON, "" when empty
  std::shared_ptr<const ProviderReasoningReplay> providerReplay{};  // never serialised
  bool ephemeral = false;                                           // never serialised
  std::string type{};  // text, thinking, tool_use, tool_result, image
  std::string text{};
  std::string id{};
  std::string name{};
  std::string input{};  // raw JSON arguments, "" when empty
  std::string toolUseID{};
  std::string content{};
  bool isError = false;
  std::optional<CacheControl> cacheControl{};
  std::optional<ImageSource> source{};
};

// Content of a message: absent, plain text, blocks, or generic JSON (a list decoded without type).
using MessageContent = std::variant<std::monostate, std::string, std::vector<ContentBlock>, nlohmann::json>;

struct Message {
  std::int64_t localID = 0;  // stored row id; never serialised
  std::string role{};        // "user" or "assistant"
  MessageContent content{};
};

// One block of the system prompt as sent to Anthropic.
struct SystemBlock {
  std::string type = "text";
  std::string text{};
  std::optional<CacheControl> cacheControl{};
};

// The system prompt of a request: absent, plain text (one-shot calls) or blocks (the main call).
using SystemPrompt = std::variant<std::monostate, std::string, std::vector<SystemBlock>>;

struct ToolDefinition {
  std::string name{};
  std::string description{};
  nlohmann::json inputSchema{};  // a JSON Schema object; written with sorted keys
};

// Build's list, made at the first call and kept for the process: for definitions that are text
// alone, the same at every call, which every conversation's catalogue asks for. Never destroyed:
// a detached turn may still build a catalogue at exit.
template <std::vector<ToolDefinition> (*Build)()>
const std::vector<ToolDefinition>& toolDefinitionsBuiltOnce() {
  static const auto* built = new std::vector<ToolDefinition>(Build());
  return *built;
}
// The same for a single definition.
template <ToolDefinition (*Build)()>
const ToolDefinition& toolDefinitionBuiltOnce() {
  static const auto* built = new ToolDefinition(Build());
  return *built;
}

struct ThinkingConfig {
  std::string type = "adaptive";
};

struct OutputConfig {
  std::string effort{};  // low, medium, high, xhigh, max
};

struct AnthropicRequest {
  std::string model{};
  int maxTokens = 0;  // left out when 0
  SystemPrompt system{};
  std::vector<Message> messages{};
  std::vector<ToolDefinition> tools{};
  bool stream = false;  // always written
  std::optional<ThinkingConfig> thinking{};
  std::optional<OutputConfig> outputConfig{};
};

struct AnthropicUsage {
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
  std::int64_t cacheCreationInputTokens = 0;
  std::int64_t cacheReadInputTokens = 0;
};

// The provider's error object when a body carries one.
struct AnthropicError {
  std::string type{};
  std::string message{};
};

// The one result of every model call, whatever the provider.
struct AnthropicResponse {
  std::string id{};  // empty for answers streamed from Anthropic
  std::string type{};
  std::string role{};
  std::vector<ContentBlock> content{};
  std::string stopReason{};
  AnthropicUsage usage{};
  AnthropicError error{};
};

// ---- JSON form ----
//
// Keys are written in declaration order; the omit-empty rules of the wire format apply. Raw JSON
// members (a block's `input` and `extra_content`) are validated and embedded as values, so an
// invalid one makes the whole write fail, as it would on the wire. Generic JSON (message content
// decoded without a type, tool schemas) keeps nlohmann's sorted key order.

[[nodiscard]] Result<nlohmann::ordered_json> toJSON(const ContentBlock& block);
[[nodiscard]] Result<nlohmann::ordered_json> toJSON(const Message& message);
[[nodiscard]] Result<nlohmann::ordered_json> toJSON(const AnthropicRequest& request);
// One tool as the request's "tools" hold it, appended to out as compact text.
void appendToolJSON(std::string& out, const ToolDefinition& tool);
[[nodiscard]] Result<nlohmann::ordered_json> toJSON(const AnthropicResponse& response);

// The compact bytes sent on the wire.
[[nodiscard]] Result<std::string> marshalJSON(const ContentBlock& block);
[[nodiscard]] Result<std::string> marshalJSON(const Message& message);
[[nodiscard]] Result<std::string> marshalJSON(const AnthropicRequest& request);
[[nodiscard]] Result<std::string> marshalJSON(const AnthropicResponse& response);

// Lenient decoding: unknown keys ignored, a value of the wrong kind is an error, null leaves a
// field empty. Raw members keep their compact JSON text ("null" included, as it was sent).
[[nodiscard]] Result<ContentBlock> contentBlockFromJSON(const nlohmann::ordered_json& j);
[[nodiscard]] Result<ContentBlock> contentBlockFromJSON(const nlohmann::json& j);
[[nodiscard]] Result<std::vector<ContentBlock>> contentBlocksFromJSON(const nlohmann::ordered_json& j);
// A message's content becomes plain text for a JSON string, generic JSON for anything else
// (turn it into blocks with toBlockSlice), and absent for null.
[[nodiscard]] Result<Message> messageFromJSON(const nlohmann::ordered_json& j);
[[nodiscard]] Result<AnthropicResponse> anthropicResponseFromJSON(const nlohmann::ordered_json& j);
[[nodiscard]] Result<AnthropicResponse> parseAnthropicResponse(std::string_view body);

// The content as blocks: blocks as they are; generic JSON lists written and read back as blocks;
// nullopt for plain text, absent content, or generic JSON that does not read back as blocks.
[[nodiscard]] std::optional<std::vector<ContentBlock>> toBlockSlice(const MessageContent& content);

// A replay record for reasoning text, or null when replay is off, the text is empty or the model
// is not one whose reasoning must be sent back.
[[nodiscard]] std::shared_ptr<const ProviderReasoningReplay> newProviderReasoningReplay(
    std::string endpoint, std::string route, std::string model, std::string content, bool enabled);

// Whether the reasoning of `replay` goes back with its message on a request to this endpoint and
// route.
[[nodiscard]] bool matches(const std::shared_ptr<const ProviderReasoningReplay>& replay,
                           std::string_view endpoint, std::string_view route, bool enabled);

}  // namespace kelto
