// The Anthropic Messages client: the main model call with its retry loop and watchdog, the
// one-shot call, the event-stream reader, the output-limit lookup and the request helpers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_client.hpp"
#include "models/message.hpp"
#include "models/model_retry.hpp"
#include "models/openai_messages.hpp"

namespace kelto {

inline constexpr std::string_view kAnthropicDefaultBaseURL = "https://api.anthropic.com";
// Points the client at another server (tests, a local fake); not a config.json setting.
inline constexpr std::string_view kAnthropicBaseURLEnv = "KELTO_ANTHROPIC_BASE_URL";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr std::string_view kAnthropicBetaToolStreaming = "fine-grained-tool-streaming-2025-05-14";
inline constexpr std::string_view kAnthropicBetaContext1M = "context-1m-2025-08-07";
// Longest event-stream line, and most of an error body that is read.
inline constexpr size_t kAnthropicMaxLine = 1 << 20;

// The API's base address without a trailing "/", read from the environment on every call.
[[nodiscard]] std::string anthropicBaseURL();

// A model name that replaces the configured one for calls under the context; "" changes nothing.
[[nodiscard]] Context withModelOverride(const Context& ctx, std::string model);
[[nodiscard]] std::string modelOverride(const Context& ctx);

// The main model call. callbacks: none, or [text, thinking] receiving each streamed piece.
// Managed models go to the manager's gateway (never streamed to the callbacks).
[[nodiscard]] Result<AnthropicResponse> callAnthropic(const Context& ctx, const std::string& systemPrompt,
                                                      const std::vector<Message>& messages,
                                                      const std::vector<ToolDefinition>& tools, bool stream,
                                                      const ModelStreamCallbacks& callbacks = {});

// Runs a prepared Messages request under the retry loop, each attempt under the watchdog, through
// `transport` (the process default when null).
[[nodiscard]] Result<AnthropicResponse> callAnthropicRequest(
    const Context& ctx, const http::ClientRequest& request, const std::string& model, bool stream,
    const ModelStreamCallbacks& callbacks, std::shared_ptr<http::Transport> transport = nullptr);

// Reads an Anthropic event stream into a response. Progress is noted on the watchdog the context
// carries. Anything short of a complete answer (read error, undecodable event, error event, end
// inside a block or before any stop) is an error.
[[nodiscard]] Result<AnthropicResponse> parseSSEStream(const Context& ctx, http::ResponseBody& body,
                                                       const ModelStreamCallback& onText = {},
                                                       const ModelStreamCallback& onThinking = {});

// A whole reply body that is either one JSON message or an event stream (the failover proxy's
// answer); a reply that breaks off part-way is an error.
[[nodiscard]] Result<AnthropicResponse> decodeAnthropicReply(const Context& ctx, std::string_view body);

// The max_tokens to send: the configured limit when above 0, else the catalog's (cached per key
// and model for an hour; a stale entry is used when the catalog cannot be reached).
[[nodiscard]] Result<std::int64_t> anthropicOutputLimit(const Context& ctx, const std::string& model,
                                                        const std::string& apiKey, std::int64_t configured);
// GET /v1/models/<model>: its max_tokens.
[[nodiscard]] Result<std::int64_t> fetchAnthropicOutputLimit(const Context& ctx, const std::string& model,
                                                             const std::string& apiKey);

// A copy with one prompt-cache breakpoint: on the last message in block form that has an eligible
// block (its last tool_result, else its last non-ephemeral text, image or tool_use block).
[[nodiscard]] std::vector<Message> withCacheBreakpoints(const std::vector<Message>& messages);

// Models that take only adaptive thinking, without an effort (claude-opus-4-7*, claude-opus-4-8*).
[[nodiscard]] bool isAdaptiveOnlyModel(std::string_view model);
// The request effort for a turn's reasoning level; "" when the level sends none.
[[nodiscard]] std::string anthropicEffort(std::string_view level);

// The one-shot call of summaries: fixed model and limit, no stream, no retry; the answer's text.
[[nodiscard]] Result<std::string> callAnthropicSimple(const Context& ctx, const std::string& systemText,
                                                      const std::string& userText);

// OpenAI-form messages without assistant tool calls that no tool message answers.
[[nodiscard]] std::vector<nlohmann::json> scrubOrphanToolCalls(std::vector<nlohmann::json> messages);
// As above, over the messages of a request (written ones hold no tool calls or results).
void scrubOrphanToolCalls(std::vector<OpenAIMessagePart>& parts);

}  // namespace kelto
