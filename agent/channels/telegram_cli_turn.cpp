// The Telegram side of a Claude Code CLI run: the status message sink, the final answer in
// pieces, rate-limit retries and the Markdown conversion.
#include "channels/telegram_cli_turn.hpp"

#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "channels/channel_turn.hpp"
#include "channels/chat_send.hpp"
#include "channels/telegram_bot.hpp"
#include "cli_engines/claude_code.hpp"
#include "cli_turns/claude_stream.hpp"
#include "cli_turns/cli_prompt.hpp"
#include "core/config.hpp"
#include "manager/usage_reports.hpp"
#include "session/session_prefs.hpp"
#include "session/session_services.hpp"
#include "turns/live_turn.hpp"
#include "turns/turn_stream.hpp"
#include "work/context_generation.hpp"

namespace kelto {
namespace {

std::atomic<std::int64_t>& editEveryMs() {
  static std::atomic<std::int64_t> ms{std::chrono::milliseconds(kCLIStatusEditEvery).count()};
  return ms;
}
std::atomic<std::int64_t>& secondUnitMs() {
  static std::atomic<std::int64_t> ms{1000};
  return ms;
}
std::chrono::milliseconds editEvery() { return std::chrono::milliseconds(editEveryMs().load()); }

constexpr std::string_view kRunning = "🔧 ";
constexpr std::string_view kDone = "✓ ";

std::string withEllipsis(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  return std::string(cutBytes(s, maxBytes)) + "…";
}

// The first piece of at most maxBytes, ending on a character.
std::string_view headPiece(std::string_view s, size_t maxBytes) {
  std::string_view head = cutBytes(s, maxBytes);
  if (head.empty() && !s.empty()) head = s.substr(0, std::min(s.size(), maxBytes));
  return head;
}

nlohmann::json message(std::int64_t chatID, std::string_view text, std::int64_t replyTo, bool markdown) {
  nlohmann::json p = {{"chat_id", chatID}, {"text", text}};
  if (replyTo != 0) p["reply_to_message_id"] = replyTo;
  if (markdown) p["parse_mode"] = "Markdown";
  return p;
}

nlohmann::json edit(std::int64_t chatID, std::int64_t messageID, std::string_view text, bool markdown) {
  nlohmann::json p = {{"chat_id", chatID}, {"message_id", messageID}, {"text", text}};
  if (markdown) p["parse_mode"] = "Markdown";
  return p;
}

// Emphasis pairs with the marker doubled around text without the marker, line feeds excluded.
std::string singleEmphasis(std::string_view line, char marker) {
  std::string out;
  out.reserve(line.size());
  size_t i = 0;
  while (i < line.size()) {
    if (i + 1 < line.size() && line[i] == marker && line[i + 1] == marker) {
      size_t j = i + 2;
      while (j < line.size() && line[j] != marker && line[j] != '\n') ++j;
      if (j > i + 2 && j + 1 < line.size() && line[j] == marker && line[j + 1] == marker) {
        out += marker;
        out.append(line.substr(i + 2, j - i - 2));
        out += marker;
        i = j + 2;
        continue;
      }
    }
    out += line[i++];
  }
  return out;
}

bool fenceLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() &&
         (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\f' || line[i] == '\v'))
    ++i;
  return line.substr(i).starts_with("```");
}

}  // namespace

std::string_view tailBytes(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t start = s.size() - maxBytes;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return s.substr(start);
}

void TelegramClaudeStreamSink::setTyping(std::shared_ptr<TypingPulse> typing) {
  std::lock_guard lk(mu_);
  typing_ = std::move(typing);
}

std::string TelegramClaudeStreamSink::renderStatus() const {
  std::string out;
  if (steps_.empty()) {
    out = "🧠 Thinking…\n";
  } else {
    size_t from = 0;
    if (steps_.size() > kCLIStatusSteps) {
      from = steps_.size() - kCLIStatusSteps;
      out += fmt::format("…({} earlier steps)\n", from);
    }
    for (size_t i = from; i < steps_.size(); ++i) out += steps_[i] + "\n";
  }
  if (!textBuf_.empty()) {
    out += "\n";
    if (textBuf_.size() > kCLIStatusWritingAfter) {
      out += fmt::format("✍️ Writing response ({} chars so far…)", textBuf_.size());
    } else if (textBuf_.size() > kCLIStatusTextBytes) {
      out += "…" + std::string(tailBytes(textBuf_, kCLIStatusTextBytes));
    } else {
      out += textBuf_;
    }
  }
  return withEllipsis(out, kCLIStatusMaxBytes);
}

void TelegramClaudeStreamSink::flush(bool force) {
  if (closed_) return;
  pending_ = false;
  const auto now = std::chrono::steady_clock::now();
  if (!force && lastEdit_ != std::chrono::steady_clock::time_point{} && now - lastEdit_ < editEvery()) {
    pending_ = true;
    return;
  }
  const std::string text = renderStatus();
  if (statusID_ != 0) {
    if (auto edited = tgCall("editMessageText", edit(chatID_, statusID_, text, false));
        !edited && edited.error().text().find("not modified") == std::string::npos)
      KLOG("[telegram] claude-code editMessageText: {}", maskBotToken(edited.error().text()));
  } else {
    auto sent = tgCall("sendMessage", message(chatID_, text, replyTo_, false));
    if (!sent) {
      KLOG("[telegram] claude-code initial sendMessage failed: {}", maskBotToken(sent.error().text()));
      return;
    }
    const nlohmann::json& j = *sent;
    const nlohmann::json* result = j.is_object() && j.contains("result") ? &j["result"] : &j;
    if (result->is_object() && result->contains("message_id") &&
        (*result)["message_id"].is_number_integer()) {
      statusID_ = (*result)["message_id"].get<std::int64_t>();
    } else {
      KLOG("[telegram] claude-code: cant parse sendMessage response: {}", "no result.message_id");
    }
  }
  lastEdit_ = now;
  pending_ = false;
}

void TelegramClaudeStreamSink::scheduleFlush() {
  std::weak_ptr<TelegramClaudeStreamSink> weak = weak_from_this();
  launchChannelTask("telegram", "tg-cli-flush", [weak, wait = editEvery()] {
    std::this_thread::sleep_for(wait);
    auto sink = weak.lock();
    if (!sink) return;
    std::lock_guard lk(sink->mu_);
    if (sink->pending_) sink->flush(true);
  });
}

void TelegramClaudeStreamSink::changed() {
  // The first change of a burst starts the one delayed edit; later ones find it pending.
  const bool alreadyPending = pending_;
  flush(false);
  if (pending_ && !alreadyPending) scheduleFlush();
}

void TelegramClaudeStreamSink::addStep(const std::string& text) {
  std::lock_guard lk(mu_);
  steps_.push_back(text);
  changed();
}

void TelegramClaudeStreamSink::markStepDone() {
  std::lock_guard lk(mu_);
  if (!steps_.empty() && steps_.back().size() > 4 && steps_.back().starts_with(kRunning))
    steps_.back() = std::string(kDone) + steps_.back().substr(kRunning.size());
  changed();
}

void TelegramClaudeStreamSink::addText(const std::string& text) {
  std::lock_guard lk(mu_);
  textBuf_ += text;
  changed();
}

void TelegramClaudeStreamSink::closeLocked() {
  closed_ = true;
  pending_ = false;
  if (typing_) typing_->stop();
}

void TelegramClaudeStreamSink::finish(const std::string& raw) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closeLocked();
  const std::string text = toValidUTF8(raw);
  if (text.empty()) {
    (void)tgCall("sendMessage", message(chatID_, "(no reply)", replyTo_, false));
    return;
  }
  std::string link;
  if (text.size() >= kCLILongMessageBytes)
    link = saveLongMessageToManager(text, "telegram", "telegram:" + std::to_string(chatID_));
  std::string full = telegramMarkdownify(text);
  if (!link.empty()) full = "📄 Full response: " + link + "\n\n" + full;

  std::string_view rest = full;
  const std::string first(headPiece(rest, kCLIMessageBytes));
  rest.remove_prefix(first.size());
  constexpr int kWait = 30;
  if (statusID_ != 0) {
    auto md = tgCallWithRateLimitRetry("editMessageText", edit(chatID_, statusID_, first, true), kWait);
    if (!md) {
      KLOG("[telegram] claude-code final edit(MD) failed: {} — retrying plain",
           maskBotToken(md.error().text()));
      auto plain = tgCallWithRateLimitRetry("editMessageText", edit(chatID_, statusID_, first, false), kWait);
      if (!plain) {
        KLOG("[telegram] claude-code final edit(plain) failed: {} — fallback to sendMessage",
             maskBotToken(plain.error().text()));
        if (auto sent =
                tgCallWithRateLimitRetry("sendMessage", message(chatID_, first, replyTo_, false), kWait);
            !sent)
          KLOG("[telegram] claude-code final sendMessage fallback failed: {} — GIVING UP, final answer lost",
               maskBotToken(sent.error().text()));
      }
    }
  } else {
    auto md = tgCallWithRateLimitRetry("sendMessage", message(chatID_, first, replyTo_, true), kWait);
    if (!md) {
      KLOG("[telegram] claude-code final sendMessage(MD) failed: {} - retrying plain",
           maskBotToken(md.error().text()));
      if (auto plain =
              tgCallWithRateLimitRetry("sendMessage", message(chatID_, first, replyTo_, false), kWait);
          !plain)
        KLOG("[telegram] claude-code final sendMessage(plain) failed: {} - GIVING UP, final answer lost",
             maskBotToken(plain.error().text()));
    }
  }
  while (!rest.empty()) {
    const std::string piece(headPiece(rest, kCLIMessageBytes));
    rest.remove_prefix(piece.size());
    auto md = tgCallWithRateLimitRetry("sendMessage", message(chatID_, piece, replyTo_, true), kWait);
    if (md) continue;
    KLOG("[telegram] claude-code overflow sendMessage(MD) failed: {} - retrying plain",
         maskBotToken(md.error().text()));
    if (auto plain = tgCallWithRateLimitRetry("sendMessage", message(chatID_, piece, replyTo_, false), kWait);
        !plain)
      KLOG("[telegram] claude-code overflow sendMessage(plain) failed: {} - chunk lost",
           maskBotToken(plain.error().text()));
  }
}

void TelegramClaudeStreamSink::fail(const std::string& message) {
  closeWith("⚠️ " + withEllipsis(toValidUTF8(message), kCLIStatusMaxBytes));
}

void TelegramClaudeStreamSink::closeWith(std::string_view notice) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closeLocked();
  if (statusID_ != 0) {
    auto edited = tgCall("editMessageText", edit(chatID_, statusID_, notice, false));
    if (edited) return;
    KLOG("[telegram] fail() editMessageText failed, falling back to sendMessage: {}",
         maskBotToken(edited.error().text()));
  }
  (void)tgCall("sendMessage", message(chatID_, notice, replyTo_, false));
}

bool TelegramClaudeStreamSink::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::int64_t TelegramClaudeStreamSink::statusID() const {
  std::lock_guard lk(mu_);
  return statusID_;
}

std::string runClaudeCodeForTelegramInner(const std::string& prompt, std::int64_t chatID,
                                          std::int64_t messageID) {
  const std::string key = "telegram:" + std::to_string(chatID);
  auto promptFile = buildClaudeCodeSystemPromptFile(key, "");
  if (!promptFile) {
    KLOG("[telegram] claude-code system prompt setup failed: {}", promptFile.error().text());
    return "Error: " + promptFile.error().text();
  }
  // Registered as the chat's turn, so "/stop" cancels this context and the CLI's process group.
  auto registered = registerTurn(key, RefuseRunning::kNo);
  if (!registered) {
    if (!promptFile->empty()) std::filesystem::remove(*promptFile);
    KLOG("[telegram] chat={}: turn not started: {}", chatID, registered.error().text());
    return "⚠️ " + registered.error().text();
  }
  ExitSteps exits;
  exits.add("finish turn",
            [turn = registered->turn] { turn->finishWithExecution(LiveTurn::RunHooks::kYes); });
  exits.add("remove prompt file", [path = *promptFile] {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove(path, ec);
  });

  auto sink = std::make_shared<TelegramClaudeStreamSink>(chatID, messageID);
  std::shared_ptr<TypingPulse> typing = startTypingPulse(chatID);
  sink->setTyping(typing);
  exits.add("stop typing", [typing] { typing->stop(); });

  const Context ctx = withSessionKey(registered->ctx, key);
  const auto cfg = config();
  std::string model = getSessionPrefs(key).model;
  if (model.empty()) model = cfg->anthropicModel;

  bool failed = false;
  ClaudeCodeCallbacks hooks;
  hooks.onToolUse = [&](const std::string& name, const std::string&) {
    sink->addStep(std::string(kRunning) + name);
  };
  hooks.onToolResult = [&](const std::string&, const std::string&) { sink->markStepDone(); };
  hooks.onText = [&](const std::string& text) { sink->addText(text); };
  hooks.onError = [&](const std::string& msg) {
    failed = true;
    if (ctx.done()) return;  // a stop: the process was ended on purpose
    KLOG("[telegram] claude-code stream error: {}", msg);
    sink->fail(friendlyClaudeError(msg));
  };
  hooks.onDone = [&](const ClaudeResponse& r) {
    if (ctx.done()) {
      sink->closeWith(kCLIStopped);
    } else if (!failed) {
      sink->finish(r.text);
    }
    KLOG("[telegram] claude-code done chat={} tools={} cost={:.4f} dur={:.0f}ms", chatID, r.toolCalls,
         r.costUSD, r.durationMs);
    reportUsageToManager({.sessionID = key,
                          .model = cfg->anthropicModel,
                          .inputTokens = r.inputTokens,
                          .outputTokens = r.outputTokens,
                          .costUSD = r.costUSD,
                          .costSource = "subscription",
                          .channel = "telegram",
                          .userContent = prompt,
                          .assistantContent = r.text});
  };

  ClaudeRunRequest req;
  req.prompt = prompt;
  req.systemPromptFile = *promptFile;
  req.sessionID = sessionUUIDForKey(key, sessionContextGeneration(key));
  req.model = model;
  req.agentTools = true;
  runClaudeCodeStream(ctx, req, hooks);
  // A run that never started, or a stop before the CLI answered, still closes the status message.
  if (!sink->closed()) {
    if (ctx.done()) {
      sink->closeWith(kCLIStopped);
    } else {
      sink->fail(friendlyClaudeError("the Claude CLI ended without an answer"));
    }
  }
  return {};
}

std::pair<bool, int> tgIsRateLimit(const Error& err) {
  const std::string text = err.text();
  if (text.find("429") == std::string::npos && text.find("Too Many Requests") == std::string::npos)
    return {false, 0};
  int wait = 1;
  constexpr std::string_view kMark = "retry after ";
  if (size_t at = text.find(kMark); at != std::string::npos) {
    size_t i = at + kMark.size();
    std::int64_t n = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 9) {
      n = n * 10 + (text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits > 0) wait = static_cast<int>(n);
  }
  return {true, wait};
}

Result<nlohmann::json> tgCallWithRateLimitRetry(std::string_view method, const nlohmann::json& payload,
                                                int maxWaitSeconds) {
  auto first = tgCall(method, payload);
  if (first) return first;
  auto [limited, wait] = tgIsRateLimit(first.error());
  if (!limited) return first;
  KLOG("[telegram] {} rate-limited, sleeping {}s then retrying once", method, wait);
  const int seconds = std::max(1, std::min(maxWaitSeconds, wait));
  std::this_thread::sleep_for(std::chrono::milliseconds(secondUnitMs().load() * seconds));
  return tgCall(method, payload);
}

std::string friendlyClaudeError(std::string_view text) {
  auto has = [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; };
  if (has("socket connection was closed unexpectedly"))
    return "❌ Context overflow — the conversation is too long for the model.\n\nThe session history has "
           "grown beyond "
           "the 200K token context window, so the Anthropic API disconnected.\n\n🛠️ Fix: send /compact "
           "to summarize "
           "the history, or /clear to start fresh.";
  if (has("context_length_exceeded") || has("context length"))
    return "❌ Context length exceeded — conversation too long.\n\n🛠️ Send /compact to summarize, or "
           "/clear to start "
           "fresh.";
  if (has("overloaded") || has("529"))
    return "⏳ Anthropic API is overloaded right now.\n\nTry again in a minute. If this keeps happening, the "
           "model "
           "might be under heavy load.";
  if (has("rate_limit") || has("429"))
    return "⏳ Rate limit hit — too many requests.\n\nWait a moment and try again.";
  if (has("authentication") || has("401"))
    return "🔑 Authentication failed — the API key may be invalid or expired.\n\nContact the admin to check "
           "the "
           "Anthropic API key in Kelto settings.";
  if (has("timeout") || has("deadline exceeded"))
    return "⏱️ Request timed out — the model took too long to respond.\n\nTry a simpler question, or "
           "/compact to "
           "reduce context size.";
  if (has("connection refused") || has("ECONNREFUSED"))
    return "🔌 Cannot reach Anthropic API — network issue.\n\nCheck internet connectivity. Try /restart if "
           "the problem "
           "persists.";
  return std::string(text);
}

std::string telegramMarkdownify(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inCode = false;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(0, len);
    text.remove_prefix(len);
    if (fenceLine(line)) {
      inCode = !inCode;
      out.append(line);
      continue;
    }
    if (inCode) {
      out.append(line);
      continue;
    }
    std::string converted = singleEmphasis(singleEmphasis(line, '*'), '_');
    converted = replaceAll(replaceAll(converted, "**", ""), "__", "");
    out += converted;
  }
  return out;
}

void setTelegramCLITimingForTesting(std::chrono::milliseconds every, std::chrono::milliseconds secondUnit) {
  editEveryMs().store(every.count());
  secondUnitMs().store(secondUnit.count());
}

}  // namespace kelto
