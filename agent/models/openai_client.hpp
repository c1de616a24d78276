// The OpenAI-compatible chat client: one conversation sent to a Chat Completions server (OpenAI's
// own or any compatible one) and answered as an AnthropicResponse, with the fallbacks that keep a
// turn going on servers that refuse reasoning effort, images or structured tool calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_client.hpp"
#include "models/message.hpp"
#include "models/model_retry.hpp"

namespace kelto {

inline constexpr std::string_view kOpenAIDefaultBaseURL = "https://api.openai.com";
// Points OpenAI mode at another server (tests, a local fake); not a config.json setting.
inline constexpr std::string_view kOpenAIBaseURLEnv = "KELTO_OPENAI_BASE_URL";
// When set (to anything but "" or "0"), whole-body answers are logged with their first bytes.
inline constexpr std::string_view kOpenAIDebugEnv = "KELTO_OPENAI_DEBUG";
// How long images stay off for a model that refused them.
inline constexpr std::chrono::minutes kVisionRefusalMemory{15};

// Which server the client talks to: provider "openai_compat" (any compatible server at
// openai_compat_url) or OpenAI itself (every other provider that reaches this client).
enum class OpenAIMode { kOpenAI, kCompat };

// OpenAI's base address without a trailing "/", read from the environment on every call.
[[nodiscard]] std::string openAIBaseURL();
// The chat-completions URL of a compatible server's base address.
[[nodiscard]] std::string compatChatURL(std::string_view base);

// The main call of OpenAI-compatible providers. callbacks: none, or [text, reasoning] receiving
// each streamed piece. A broken tool-call batch gets one corrective request.
[[nodiscard]] Result<AnthropicResponse> callOpenAI(const Context& ctx, const std::string& model,
                                                   const std::string& systemText,
                                                   const std::vector<Message>& messages,
                                                   const std::vector<ToolDefinition>& tools, bool stream,
                                                   const ModelStreamCallbacks& callbacks = {});

// Marks `tools` as a list that stays as it is while `owner` lives: the request's "tools" text,
// kept between calls, is then found by identity instead of by comparing every tool.
[[nodiscard]] Context withUnchangingToolList(const Context& ctx, std::shared_ptr<const void> owner,
                                             const std::vector<ToolDefinition>& tools);

// Whether this is the repeat of an attempt that got an empty reply.
enum class OpenAIAttemptRound { kFirst, kAfterEmptyReply };

// One attempt: its own retry state, model slot and idempotency key; an empty reply is tried once
// more after 1.5 s.
[[nodiscard]] Result<AnthropicResponse> callOpenAIAttempt(
    const Context& ctx, const std::string& model, const std::string& systemText,
    const std::vector<Message>& messages, const std::vector<ToolDefinition>& tools, bool stream,
    const ModelStreamCallbacks& callbacks, OpenAIAttemptRound round = OpenAIAttemptRound::kFirst);

// The reasoning_effort to send for a turn's level; nullopt sends none.
[[nodiscard]] std::optional<std::string> openAIReasoningEffort(std::string_view model, std::string_view level,
                                                               OpenAIMode mode);
// gpt-5*, o1*, o3* and o4*, in any letter case.
[[nodiscard]] bool isOpenAIReasoningModel(std::string_view model);

// Models (exact names) whose server refused reasoning_effort; kept until cleared (by a change of
// connection, which may bring a server that accepts it).
[[nodiscard]] bool reasoningRejectedFor(std::string_view model);
void markReasoningRejected(std::string_view model);
void clearReasoningRejected();

// Whether a request to this endpoint for this model carries Claude prompt-cache breakpoints.
[[nodiscard]] bool plimboClaudeCacheEndpoint(std::string_view endpoint, std::string_view model);

// An answer body read through a buffer, whose first bytes can be looked at without consuming
// them. A read error met while looking is returned by the next read.
class BufferedResponseBody final : public http::ResponseBody {
 public:
  explicit BufferedResponseBody(http::ResponseBody& inner, size_t size = 4096) : inner_(inner), size_(size) {}
  // Up to n bytes (at most the buffer size) from the front, fewer only at the end of the body.
  [[nodiscard]] std::string_view peek(size_t n);
  [[nodiscard]] Result<size_t> read(std::span<char> buf) override;
  void close() override;

 private:
  http::ResponseBody& inner_;
  size_t size_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  std::optional<Error> error_;
};

// Whether an answer is an event stream: by its Content-Type, else by its first bytes.
[[nodiscard]] bool looksLikeSSE(BufferedResponseBody& body, std::string_view contentType);

// Where a request refused with 401, 402 or 403 is re-sent (proxyAIRequest unless replaced):
// provider, reason and the refused body in, the manager's reply body out. Tests replace it;
// an empty function puts the manager's proxy back.
using AIFailoverProxy = std::function<Result<std::string>(std::string_view provider, std::string_view reason,
                                                          std::string_view body)>;
void setOpenAIFailoverProxyForTesting(AIFailoverProxy proxy);

}  // namespace kelto
