// The standard Telegram turn: its set-up, the model rounds with tools, the strict retries and the
// delivery of the answer; the one-shot photo turn; the token and cost texts.
#include "channels/telegram_turn.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "channels/chat_personas.hpp"
#include "channels/channel_turn.hpp"
#include "channels/chat_send.hpp"
#include "channels/restart_guard.hpp"
#include "channels/telegram_bot.hpp"
#include "channels/telegram_cards.hpp"
#include "core/browser_calls.hpp"
#include "core/config.hpp"
#include "core/store.hpp"
#include "manager/usage_reports.hpp"
#include "models/model_errors.hpp"
#include "models/plimbo_session.hpp"
#include "session/ask_user.hpp"
#include "session/workspace_files.hpp"
#include "tools/tool_catalogue.hpp"
#include "tools/tool_services.hpp"
#include "turns/channel_context.hpp"
#include "turns/compaction_budget.hpp"
#include "turns/live_turn.hpp"
#include "turns/reply_checks.hpp"
#include "turns/runtime_context.hpp"
#include "turns/permission_gate.hpp"
#include "turns/supervised_actions.hpp"
#include "turns/turn_prompt.hpp"
#include "turns/turn_stream.hpp"

namespace kelto {
namespace {

constexpr std::string_view kNoResponse = "(no response)";
constexpr std::string_view kTelegramTurnPhotosOnly = "📷";
constexpr std::string_view kGuardCancelledResult = "Tool call was cancelled by admin (restart guard).";
constexpr std::string_view kGuardCancelledNotice = "⏹️ Tool cancelled by admin.";

std::string_view steeringFor(ReplyClass shape) {
  switch (shape) {
    case ReplyClass::kEmpty:
      return "Your last reply was empty. Try again: invoke a tool, or give a direct one-line answer.";
    case ReplyClass::kPlanningOnly:
      return "Stop describing the plan. Take the first concrete action now: invoke the appropriate tool. If the "
             "next step needs my approval, ask one short yes/no question instead of restating the plan.";
    case ReplyClass::kReasoningOnly:
      return "You produced reasoning but no answer. Take the next concrete step now: either invoke a tool, or "
             "give the user a direct one-line answer.";
    case ReplyClass::kComplete:
      break;
  }
  return {};
}

ContentBlock telegramTurnTextBlock(std::string text) {
  ContentBlock b;
  b.type = "text";
  b.text = std::move(text);
  return b;
}

void sendTelegramText(std::int64_t chatID, std::int64_t replyTo, std::string_view text, bool markdown) {
  nlohmann::json payload = {{"chat_id", chatID}, {"text", text}, {"reply_to_message_id", replyTo}};
  if (markdown) payload["parse_mode"] = "Markdown";
  // A failed send stays in the reply journal, which sends it again; the turn goes on.
  (void)tgCall("sendMessage", payload);
}

// One turn of one chat; lives on the intake task that runs it.
class TelegramTurn {
 public:
  TelegramTurn(std::string key, std::string prompt, std::int64_t chatID, std::int64_t messageID)
      : key_(std::move(key)), prompt_(std::move(prompt)), chatID_(chatID), messageID_(messageID) {}

  void run();

 private:
  enum class Loop { kMain, kRetry };

  // Progress texts: repeats dropped, only warnings and cancellations reach the chat.
  void notice(const std::string& text);
  // The rounds of one loop; none when the turn ended (cancelled, or a model error was reported).
  std::optional<std::string> runRounds(Loop loop);
  ContentBlock runTool(const ContentBlock& use, std::vector<ContentBlock>& kept, bool wrap);
  // False when the turn ended during the retries.
  bool strictRetries(std::string& answer);
  void deliver(std::string answer);

  const std::string key_;
  const std::string prompt_;
  const std::int64_t chatID_;
  const std::int64_t messageID_;
  std::shared_ptr<const Config> cfg_ = config();

  Context ctx_;
  Context toolCtx_;
  std::string system_;
  std::vector<ToolDefinition> tools_;
  std::int64_t systemTokens_ = 0;
  std::vector<Message> messages_;
  size_t turnStart_ = 0;  // the first message of this turn in messages_
  bool recovered_ = false;
  size_t toolCalls_ = 0;
  AnthropicUsage sums_;
  std::string lastNotice_;
  std::vector<std::string> images_;
  std::vector<std::string> photos_;
  bool finishing_ = false;
};

void TelegramTurn::notice(const std::string& text) {
  if (text == lastNotice_) return;
  lastNotice_ = text;
  if (text.starts_with("⚠️") || text.starts_with("⏹️")) sendTelegramText(chatID_, messageID_, text, false);
}

void TelegramTurn::run() {
  auto registered = registerTurn(key_, RefuseRunning::kNo);
  if (!registered) {
    KLOG("[telegram] chat={}: turn not started: {}", chatID_, registered.error().text());
    notice("⚠️ " + registered.error().text());
    return;
  }
  ExitSteps exits;
  beginChannelTurn(exits, *registered, key_, ctx_, toolCtx_);

  (void)insertMessageWithImage(ctx_, key_, "user", prompt_, "");  // the history below reads what was kept
  messages_ = channelTurnHistory(ctx_, key_);
  if (messages_.empty() || messages_.back().role != "user") messages_.push_back({.role = "user", .content = prompt_});
  turnStart_ = messages_.size() - 1;

  std::string configured = cfg_->systemPrompt;
  if (auto persona = selectPersona(chatID_, 0)) {
    KLOG("[telegram] persona={} (chat={})", persona->name, chatID_);
    if (persona->name != "default" && !trimSpace(persona->persona.systemPrompt).empty())
      configured += "\n\n## Reply Style (persona=" + persona->name + ")\n" + persona->persona.systemPrompt;
  }
  system_ = std::string(coreRulesPrompt()) + "\n" + configured;

  tools_ = getToolDefinitionsForSession("");
  std::shared_ptr<TypingPulse> pulse = startTypingPulse(chatID_);
  exits.add("stop typing", [pulse] { pulse->stop(); });
  systemTokens_ = channelSystemTokens(system_, tools_);
  exits.add("send photos", [this] {
    if (finishing_) tgSendWorkspacePhotos(chatID_, messageID_, photos_);
  });

  std::optional<std::string> answer = runRounds(Loop::kMain);
  if (!answer) return;
  if (cfg_->strictAgentic && !strictRetries(*answer)) return;
  deliver(std::move(*answer));
}

std::optional<std::string> TelegramTurn::runRounds(Loop loop) {
  const bool main = loop == Loop::kMain;
  const bool wrap = !main || cfg_->strictAgentic;
  const std::string& model = cfg_->anthropicModel;
  for (int round = 0;;) {
    if (round >= kTelegramMaxRounds) return std::string();
    auto cancelled = [&] {
      if (main) {
        KLOG("[telegram] turn cancelled at iter={} (stop or new message)", round);
      } else {
        KLOG("[telegram] retry-loop cancelled at iter={}", round);
      }
      return std::nullopt;
    };
    if (ctx_.done()) return cancelled();

    const std::vector<Message> sent =
        withTurnContext(messages_, currentTimePrompt(std::chrono::system_clock::now()));
    Result<AnthropicResponse> response = callChannelModel(ctx_, model, system_, sent, tools_);
    if (!response) {
      if (ctx_.done()) return cancelled();
      const std::string error = response.error().text();
      if (main && recoverChannelTurnContext(ctx_, key_, error, &recovered_, messages_, turnStart_)) continue;
      notice("⚠️ " + friendlyAPIError(error));
      return std::nullopt;
    }
    if (main) {
      channelRecordUsage(key_, &*response, sent, systemTokens_);
      sums_.inputTokens += response->usage.inputTokens;
      sums_.outputTokens += response->usage.outputTokens;
      sums_.cacheCreationInputTokens += response->usage.cacheCreationInputTokens;
      sums_.cacheReadInputTokens += response->usage.cacheReadInputTokens;
    }

    std::vector<ContentBlock> kept;
    std::vector<ContentBlock> results;
    std::vector<std::string> texts;
    std::string lastText;
    bool usedTools = false;
    for (const ContentBlock& block : response->content) {
      if (block.type == "text") {
        kept.push_back(block);
        texts.push_back(block.text);
        lastText = block.text;
      } else if (block.type == "tool_use") {
        usedTools = true;
        results.push_back(runTool(block, kept, wrap));
      }
      // Thinking and block kinds this loop does not know are not sent back.
    }
    if (!usedTools) return lastText;

    messages_.push_back({.role = "assistant", .content = std::move(kept)});
    images_ = rememberWorkspaceImages(std::move(images_), results);
    messages_.push_back({.role = "user", .content = withVisionBlocks(std::move(results))});
    if (const std::string said = join(texts, "\n"); !said.empty()) notice(said);
    ++round;
  }
}

ContentBlock TelegramTurn::runTool(const ContentBlock& use, std::vector<ContentBlock>& kept, bool wrap) {
  ++toolCalls_;
  ContentBlock call = use;
  // A call without arguments still has to go back to the provider as an object.
  if (trimSpace(call.input).empty()) call.input = "{}";
  const std::string verdict = awaitRestartGuard(ctx_, chatID_, messageID_, call.name, call.input);
  kept.push_back(call);

  ContentBlock result;
  result.type = "tool_result";
  result.toolUseID = call.id;
  if (verdict == kRestartGuardDenied) {
    result.content = kGuardCancelledResult;
    // A stopped turn's wait ends denied too; it sends nothing more, and no admin cancelled anything.
    if (!ctx_.done()) notice(std::string(kGuardCancelledNotice));
    return result;
  }
  // The chat's approval mode holds for the bot's own turns as for the turn loop's.
  const auto action = classifySessionToolCall(key_, call.name, call.input);
  if (SupervisionVerdict supervised = maybeSuperviseAction(key_, action, call.name); supervised.blocked) {
    result.content = std::move(supervised.text);
    return result;
  }
  notice("🔧 Using: *" + call.name + "*...");
  result.content = channelToolResultText(executeToolGated(toolCtx_, call.name, call.input), call.id, call.name, wrap);
  return result;
}

bool TelegramTurn::strictRetries(std::string& answer) {
  for (int retries = 0;;) {
    const ReplyClass shape = classifyReply(answer, toolCalls_);
    if (shape == ReplyClass::kComplete) return true;
    const std::string_view name = replyClassName(shape);
    if (retries == kTelegramStrictRetries) {
      KLOG("[strict-agentic] exhausted retries (shape={}); surfacing blocked reply", name);
      answer = fmt::format(
          "⚠️ I tried but couldn't take action (last shape: {}). Please rephrase your request, or ask me to "
          "inspect the failing tool's output.",
          name);
      return true;
    }
    const std::string steer(steeringFor(shape));
    ++retries;
    KLOG("[strict-agentic] retry {}/{} shape={} steer={}", retries, kTelegramStrictRetries, name, quote(steer));
    messages_.push_back({.role = "assistant", .content = std::vector<ContentBlock>{telegramTurnTextBlock(answer)}});
    messages_.push_back({.role = "user", .content = std::vector<ContentBlock>{telegramTurnTextBlock(steer)}});
    std::optional<std::string> next = runRounds(Loop::kRetry);
    if (!next) return false;
    answer = std::move(*next);
  }
}

void TelegramTurn::deliver(std::string answer) {
  if (answer.empty()) answer = kNoResponse;
  (void)insertMessageWithImage(ctx_, key_, "assistant", answer, "");  // the answer is sent all the same

  StrippedImages stripped = stripWorkspaceImages(appendUnreferencedImages(answer, images_));
  photos_ = std::move(stripped.links);
  finishing_ = true;
  std::string text = stripped.text.empty() ? std::string(kTelegramTurnPhotosOnly) : std::move(stripped.text);
  if (text.size() >= kTelegramLongAnswerBytes) {
    if (std::string link = saveLongMessageToManager(text, "telegram", key_); !link.empty())
      text = "📄 Full response: " + link + "\n\n" + text;
  }
  if (auto card = pwParseAskUser(text)) {
    tgSendAskUser(chatID_, messageID_, key_, card->text, card->spec);
    return;
  }
  for (const std::string& piece : splitReplyChunks(text)) sendTelegramText(chatID_, messageID_, piece, true);

  const TGChatMeta chat = lookupTelegramChat(chatID_);
  UsageReport report = channelUsageReport("telegram", key_, cfg_->anthropicModel, sums_, prompt_, text);
  report.chatTitle = chat.title;
  report.chatType = chat.type;
  report.chatUsername = chat.username;
  reportUsageToManager(report);
}

}  // namespace

std::string chatStreamingTelegram(const std::string& sessionKey, const std::string& prompt, std::int64_t chatID,
                                  std::int64_t messageID) {
  TelegramTurn(sessionKey, prompt, chatID, messageID).run();
  return {};
}

std::string chatWithImage(const std::string& sessionKey, const std::string& prompt, const TGImage& image) {
  const auto cfg = config();
  const Context ctx = Context::background();
  (void)insertMessageWithImage(ctx, sessionKey, "user", prompt, "");  // the turn runs without it too

  ContentBlock picture;
  picture.type = "image";
  picture.source = ImageSource{.type = "base64", .mediaType = image.mediaType, .data = image.base64};
  const std::vector<Message> messages = {
      {.role = "user", .content = std::vector<ContentBlock>{std::move(picture), telegramTurnTextBlock(prompt)}}};
  auto response =
      callChannelModel(ctx, cfg->anthropicModel, cfg->systemPrompt, messages, getToolDefinitionsForSession(""));
  if (!response) return "Error: " + response.error().text();
  std::string reply;
  for (const ContentBlock& b : response->content)
    if (b.type == "text") reply += b.text;
  if (!reply.empty()) (void)insertMessageWithImage(ctx, sessionKey, "assistant", reply, "");  // sent all the same
  return reply;
}

}  // namespace kelto
