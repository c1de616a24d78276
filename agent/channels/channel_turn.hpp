// What the chat channels' own turns share: the client a model name picks, what the model is shown
// of a tool call, the merged prompt of waiting messages, and the catching task launcher.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "manager/usage_reports.hpp"
#include "models/message.hpp"

namespace kelto {

struct ToolCallResult;
struct RegisteredTurn;
class ExitSteps;

inline constexpr size_t kChannelToolOutputLimit = 200'000;

// Names with "gpt", "o1" or "o3" go to the OpenAI-compatible client, the rest to Anthropic.
[[nodiscard]] bool channelModelUsesOpenAI(std::string_view model);
// One call without streaming on the client the model's name chooses.
[[nodiscard]] Result<AnthropicResponse> callChannelModel(const Context& ctx, const std::string& model,
                                                         const std::string& system,
                                                         const std::vector<Message>& messages,
                                                         const std::vector<ToolDefinition>& tools);

// What the model is shown of a tool call: "Error: ..." for a failure, cut after 200,000 bytes,
// invalid UTF-8 replaced, secrets redacted, and wrapped with the call's header when asked.
[[nodiscard]] std::string channelToolResultText(const ToolCallResult& result, std::string_view callID,
                                                std::string_view tool, bool wrap);

struct QueuedText {
  std::string_view text;
  std::chrono::system_clock::time_point time;
};
// One message's own text, or a header and each message with its local time (HH:MM:SS).
[[nodiscard]] std::string mergeQueuedTexts(const std::vector<QueuedText>& queued);
// HH:MM:SS in the local zone.
[[nodiscard]] std::string localClockText(std::chrono::system_clock::time_point t);

// The start both bots' turns share: at the exits (run last to first) the live turn finishes and the
// chat is compacted when due. ctx becomes the model's context, toolCtx the tools': outside the
// turn's, so a stop ends the loop between steps and not inside a tool, with one browser budget.
void beginChannelTurn(ExitSteps& exits, const RegisteredTurn& registered, const std::string& key, Context& ctx,
                      Context& toolCtx);

// After a context-overflow error: compacts once per turn (recovered is set) and replaces messages
// by the reloaded history and the turn's own messages, which start at turnStart and move with
// them; true when the turn can call the model again.
[[nodiscard]] bool recoverChannelTurnContext(const Context& ctx, const std::string& key, std::string_view error,
                                             bool* recovered, std::vector<Message>& messages, size_t& turnStart);

// The usage report of a channel turn answered by the API (the chat's title and type left to fill).
[[nodiscard]] UsageReport channelUsageReport(std::string_view channel, const std::string& sessionKey,
                                             const std::string& model, const AnthropicUsage& sums,
                                             std::string prompt, std::string answer);

// Runs fn on a detached thread named name; an exception is logged under the area's tag instead
// of ending the process.
void launchChannelTask(std::string_view area, const char* name, std::function<void()> fn);

// A chat's /compact: compacts the conversation, mirrors the result to the manager when managed,
// and gives the text to answer with; area names the bot in the log.
[[nodiscard]] std::string compactChatConversation(const std::string& key, std::string_view area);

}  // namespace kelto
