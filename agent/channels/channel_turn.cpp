// The pieces the Telegram and team-chat turns share.
#include "channels/channel_turn.hpp"

#include <ctime>
#include <exception>
#include <pthread.h>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/browser_calls.hpp"
#include "core/config.hpp"
#include "models/anthropic_client.hpp"
#include "models/openai_client.hpp"
#include "models/plimbo_session.hpp"
#include "tools/tool_services.hpp"
#include "turns/channel_context.hpp"
#include "turns/compaction_budget.hpp"
#include "turns/history_compaction.hpp"
#include "turns/live_turn.hpp"
#include "turns/reply_checks.hpp"
#include "turns/turn_stream.hpp"

namespace kelto {
namespace {

constexpr std::string_view kTruncated = "\n...(truncated)";

}  // namespace

bool channelModelUsesOpenAI(std::string_view model) {
  return model.find("gpt") != std::string_view::npos || model.find("o1") != std::string_view::npos ||
         model.find("o3") != std::string_view::npos;
}

Result<AnthropicResponse> callChannelModel(const Context& ctx, const std::string& model, const std::string& system,
                                           const std::vector<Message>& messages,
                                           const std::vector<ToolDefinition>& tools) {
  if (channelModelUsesOpenAI(model)) return callOpenAI(ctx, model, system, messages, tools, false);
  return callAnthropic(ctx, system, messages, tools, false);
}

std::string channelToolResultText(const ToolCallResult& result, std::string_view callID, std::string_view tool,
                                  bool wrap) {
  std::string text = result.error ? "Error: " + result.error->text() : result.text;
  if (text.size() > kChannelToolOutputLimit)
    text = std::string(cutBytes(text, kChannelToolOutputLimit)) + std::string(kTruncated);
  text = sanitizeOutput(toValidUTF8(text));
  return wrap ? wrapToolResult(callID, tool, text) : text;
}

std::string localClockText(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

std::string mergeQueuedTexts(const std::vector<QueuedText>& queued) {
  if (queued.size() == 1) return std::string(queued.front().text);
  std::string out = fmt::format("[{} queued messages follow]\n\n", queued.size());
  for (size_t i = 0; i < queued.size(); ++i)
    out += fmt::format("--- Message {} ({}) ---\n{}\n\n", i + 1, localClockText(queued[i].time), queued[i].text);
  return out;
}

void beginChannelTurn(ExitSteps& exits, const RegisteredTurn& registered, const std::string& key, Context& ctx,
                      Context& toolCtx) {
  LiveTurnPtr turn = registered.turn;
  exits.add("finish turn", [turn] { turn->finishWithExecution(LiveTurn::RunHooks::kYes); });
  ctx = withPlimboConversation(registered.ctx, key);
  exits.add("compact when due", [&ctx, key] { (void)compactAfterTurnIfDue(ctx, key, {}); });
  toolCtx = withBrowserCallCounter(Context::background());
}

bool recoverChannelTurnContext(const Context& ctx, const std::string& key, std::string_view error, bool* recovered,
                               std::vector<Message>& messages, size_t& turnStart) {
  const std::vector<Message> current(messages.begin() + static_cast<std::ptrdiff_t>(turnStart), messages.end());
  auto retry = channelRecoverContext(ctx, key, error, recovered, current);
  if (!retry) return false;
  messages = std::move(*retry);
  turnStart = messages.size() - current.size();
  return true;
}

UsageReport channelUsageReport(std::string_view channel, const std::string& sessionKey, const std::string& model,
                               const AnthropicUsage& sums, std::string prompt, std::string answer) {
  UsageReport report;
  report.sessionID = sessionKey;
  report.model = model;
  report.inputTokens = sums.inputTokens;
  report.outputTokens = sums.outputTokens;
  report.cacheTokens = sums.cacheCreationInputTokens + sums.cacheReadInputTokens;
  report.costSource = "api";
  report.channel = std::string(channel);
  report.userContent = std::move(prompt);
  report.assistantContent = std::move(answer);
  return report;
}

void launchChannelTask(std::string_view area, const char* name, std::function<void()> fn) {
  std::thread([area = std::string(area), name, fn = std::move(fn)] {
    pthread_setname_np(pthread_self(), name);
    try {
      fn();
    } catch (const std::exception& e) {
      KLOG("[{}] {} task failed: {}", area, name, e.what());
    } catch (...) {
      KLOG("[{}] {} task failed", area, name);
    }
  }).detach();
}

std::string compactChatConversation(const std::string& key, std::string_view area) {
  auto done = smartCompactHistory(Context::background(), key, 0, true);
  if (!done) return "ℹ️ /compact: " + done.error().text();
  if (!config()->standalone) {
    if (Status s = mirrorCompactToManager(key, done->summary, done->compacted, done->kept); !s)
      KLOG("[{}] compact mirror failed: {}", area, s.error().text());
  }
  return fmt::format(
      "✅ Compacted {} messages. Estimated context: {} → {} tokens. Recent messages kept; originals archived.",
      done->compacted, done->beforeTokens, done->afterTokens);
}

}  // namespace kelto
