// Checks and repairs of tool calls in OpenAI-compatible answers: tool-call markup written as
// text (found outside code spans, recovered or masked), the stream guard that stops such an
// answer early, the structured-call contract, and the two typed errors of a broken answer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/http_client.hpp"
#include "models/message.hpp"
#include "models/model_retry.hpp"
#include "models/openai_stream.hpp"

namespace kelto {

// The user message of the one corrective request after a broken tool-call batch.
inline constexpr std::string_view kToolContractRepairRequest =
    "Your previous response violated the structured tool-call contract (native markup, an unregistered "
    "function, duplicate IDs, or invalid/incomplete arguments). None of the calls in that response were "
    "executed. Continue the current request using the API's structured tool_calls field and the registered "
    "tool definitions. Do not output <tool_call>, <function=...>, or parameter markup as text. Do not repeat "
    "actions whose tool results are already in the conversation. If no tool is needed, give the actual "
    "answer "
    "rather than a promise to call tools.";

// Shown to the user before that corrective request.
inline constexpr std::string_view kToolContractRepairNotice =
    "The model returned invalid tool calls. Requesting one corrected structured response; none of those "
    "calls "
    "have run.";

// Appended where maskLeakedToolMarkup cut markup away.
inline constexpr std::string_view kLeakedToolMarkupNote =
    "[Tool-call markup that the provider returned as text was omitted here; those calls did not run.]";

// Byte position where the first tool-call markup outside code spans begins, or -1.
[[nodiscard]] std::ptrdiff_t unstructuredToolCallIndex(std::string_view text);

struct TextToolCall {
  std::string name{};
  nlohmann::ordered_json arguments = nlohmann::ordered_json::object();
};

// Parses the <tool_call> block at `pos` (function or JSON form) for one of the offered tools;
// nullopt when it is not a well-formed block for an offered tool.
[[nodiscard]] std::optional<TextToolCall> parseTextToolCall(std::string_view text, std::size_t pos,
                                                            const std::vector<ToolDefinition>& tools);

// Repairs a choice whose content holds markup: structured calls win (the markup is only cut);
// otherwise the first block becomes the one structured call, with an id "call_recovered_" and 24
// hex digits. The content is cut before the markup and trimmed. Returns the tool name, or nullopt
// (the choice unchanged) when nothing could be recovered.
[[nodiscard]] std::optional<std::string> recoverTextToolCall(OpenAIChoiceMsg& choice,
                                                             const std::vector<ToolDefinition>& tools);

// For stored assistant text: cut before the markup, with kLeakedToolMarkupNote after a line feed;
// the text unchanged when it holds none.
[[nodiscard]] std::string maskLeakedToolMarkup(std::string_view text);

// Sits in front of the text callback of a streamed answer that offered tools and closes the body
// as soon as tool-call markup shows up (with recovery on: once its block is complete). Pieces are
// forwarded at once, never held back. Used by the one task that reads the stream; the guard must
// outlive the callbacks it hands out.
class ToolMarkupGuard {
 public:
  ToolMarkupGuard(ModelStreamCallbacks inner, http::ResponseBody& body, bool recover);
  ToolMarkupGuard(const ToolMarkupGuard&) = delete;
  ToolMarkupGuard& operator=(const ToolMarkupGuard&) = delete;

  // The inner callbacks (at least one slot) with the guard in the first.
  [[nodiscard]] ModelStreamCallbacks callbacks();
  void onText(std::string_view piece);

  [[nodiscard]] bool aborted() const { return aborted_; }
  // Every piece the guard received.
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  ModelStreamCallbacks inner_;
  http::ResponseBody& body_;
  std::string text_;
  std::size_t scanned_ = 0;
  bool recover_ = false;
  bool aborted_ = false;
};

// Sets the blank arguments of calls to explicitly parameterless tools to "{}" when the finish
// reason is "tool_calls" or "stop". `tools` are those sent (none when none were). Returns how
// many calls changed.
int normalizeEmptyOpenAIToolArguments(OpenAIChoiceMsg& choice, std::string_view finishReason,
                                      const std::vector<ToolDefinition>& tools);

// An object schema with no properties and nothing else but titles, descriptions, an empty
// `required` and `additionalProperties` false.
[[nodiscard]] bool explicitParameterlessSchema(const nlohmann::json& schema);

// "" for a valid batch, else the first broken rule: "incomplete_batch", "unregistered_tool",
// "invalid_call_id", "invalid_call_type" or "invalid_arguments".
[[nodiscard]] std::string openAIToolContract(const OpenAIChoiceMsg& choice, std::string_view finishReason,
                                             const std::vector<ToolDefinition>& tools);

// The model service removed the request's tools. Attached as a detail; find it with errorAs.
struct ModelToolsStrippedError {
  std::string model{};
  std::string requestID{};
  [[nodiscard]] std::string text() const;
};
[[nodiscard]] Error newModelToolsStrippedError(std::string model, std::string requestID);

// The answer's tool calls were broken (reason from openAIToolContract) or written as text and not
// recovered (no reason). Attached as a detail; find it with errorAs.
struct ModelToolFormatError {
  std::string model{};
  std::string requestID{};
  std::string reason{};
  [[nodiscard]] std::string text() const;
};
[[nodiscard]] Error newModelToolFormatError(std::string model, std::string requestID,
                                            std::string reason = {});

}  // namespace kelto
