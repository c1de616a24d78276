// Small judgements on text that every model loop shares: whether a tool's output reports a
// failure, the wrapper that tells the model so, and the kind of a reply without tool calls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelto {

struct ToolFailure {
  bool failed = false;
  std::string marker{};  // the first failure marker found, table order
};
[[nodiscard]] ToolFailure detectToolFailure(std::string_view output);

// The output with a header naming the call and, for a failure, telling the model not to claim it.
[[nodiscard]] std::string wrapToolResult(std::string_view callID, std::string_view tool,
                                         std::string_view output);

enum class ReplyClass { kEmpty, kPlanningOnly, kReasoningOnly, kComplete };
// "empty", "planning-only", "reasoning-only" or "complete".
[[nodiscard]] std::string_view replyClassName(ReplyClass c);
// toolCalls: the tool calls of the same response.
[[nodiscard]] ReplyClass classifyReply(std::string_view reply, std::size_t toolCalls);

}  // namespace kelto
