// Telegram question cards, their button presses, and the delivery of replies and photos.
#include "channels/telegram_cards.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "channels/chat_send.hpp"
#include "channels/telegram_bot.hpp"
#include "channels/telegram_queue.hpp"
#include "core/config.hpp"
#include "session/workspace_files.hpp"

namespace kelto {
namespace {

constexpr size_t kAskIDBytes = 6;

struct TGPendingAsk {
  std::shared_ptr<const AskUserSpec> spec;
  std::string sessionKey;
  std::int64_t chatID = 0;
  std::string before;
  std::chrono::steady_clock::time_point created;
};

// Cards live in memory only: a restart forgets them and a press then gets the expiry alert.
struct PendingAsks {
  std::mutex mu;
  std::map<std::string, TGPendingAsk> asks;
  const Clock* clock = nullptr;
};

PendingAsks& pendingAsks() {
  static auto* asks = new PendingAsks();  // reached from detached update tasks to the process end
  return *asks;
}

const Clock& askClock(const PendingAsks& p) { return p.clock != nullptr ? *p.clock : realClock(); }

// The option's text as a button shows it and as the answer reads: the question's header first
// when the card asks more than one question.
std::string optionAnswer(const AskUserSpec& spec, const AskUserQuestion& q, const AskUserOption& o) {
  if (spec.questions.size() > 1 && !q.header.empty()) return q.header + ": " + o.label;
  return o.label;
}

std::int64_t indexOf(std::string_view part) { return parseInt(part).value_or(0); }

void answerQuery(const std::string& id, std::optional<std::string_view> alert) {
  nlohmann::json payload = {{"callback_query_id", id}};
  if (alert) {
    payload["text"] = *alert;
    payload["show_alert"] = true;
  }
  (void)tgCall("answerCallbackQuery", payload);  // a lost answer only leaves the button spinning
}

}  // namespace

std::string tgAskUserText(std::string_view before, const AskUserSpec& spec) {
  std::string out;
  if (!trimSpace(before).empty()) out = std::string(trimSpace(before)) + "\n\n";
  for (const AskUserQuestion& q : spec.questions) {
    out += "❓ " + q.question + "\n";
    for (const AskUserOption& o : q.options)
      if (!o.description.empty()) out += "• " + o.label + " — " + o.description + "\n";
  }
  return std::string(trimSpace(out));
}

nlohmann::json tgAskUserKeyboard(const std::string& sessionKey, std::int64_t chatID, const std::string& before,
                                 const AskUserSpec& spec) {
  const std::string id = randomHex(kAskIDBytes);
  {
    PendingAsks& p = pendingAsks();
    std::lock_guard lk(p.mu);
    const auto now = askClock(p).now();
    std::erase_if(p.asks, [&](const auto& entry) { return now - entry.second.created > kPendingAskLifetime; });
    p.asks[id] = TGPendingAsk{std::make_shared<const AskUserSpec>(spec), sessionKey, chatID, before, now};
  }
  nlohmann::json rows = nlohmann::json::array();
  for (size_t qi = 0; qi < spec.questions.size(); ++qi) {
    const AskUserQuestion& q = spec.questions[qi];
    for (size_t oi = 0; oi < q.options.size(); ++oi) {
      std::string text = optionAnswer(spec, q, q.options[oi]);
      if (runeCount(text) > kAskButtonRunes) text = truncateRunes(text, kAskButtonRunes - 1) + "…";
      rows.push_back(nlohmann::json::array(
          {{{"text", text}, {"callback_data", fmt::format("au:{}:{}:{}", id, qi, oi)}}}));
    }
  }
  return {{"inline_keyboard", std::move(rows)}};
}

void tgSendAskUser(std::int64_t chatID, std::int64_t replyTo, const std::string& sessionKey,
                   const std::string& before, const AskUserSpec& spec) {
  // The journal sends a refused card again; the turn has nothing more to do with it.
  (void)tgCall("sendMessage", {{"chat_id", chatID},
                               {"text", tgAskUserText(before, spec)},
                               {"reply_to_message_id", replyTo},
                               {"reply_markup", tgAskUserKeyboard(sessionKey, chatID, before, spec)}});
}

bool handleAskUserCallback(const TGCallbackQuery& q) {
  if (q.data.size() <= 2 || !q.data.starts_with("au:")) return false;
  const std::vector<std::string> parts = split(q.data, ":");
  if (parts.size() != 4) return true;

  std::optional<TGPendingAsk> ask;
  std::string answer;
  std::optional<std::string_view> refusal;
  {
    PendingAsks& p = pendingAsks();
    std::lock_guard lk(p.mu);
    auto it = p.asks.find(parts[1]);
    if (it == p.asks.end()) {
      refusal = kAskExpired;
    } else if (!isTGAllowed(q.from.id, q.chat.id)) {
      refusal = "⛔ Not allowed.";
    } else {
      const AskUserSpec& spec = *it->second.spec;
      const std::int64_t qi = indexOf(parts[2]);
      const std::int64_t oi = indexOf(parts[3]);
      if (qi < 0 || static_cast<size_t>(qi) >= spec.questions.size()) return true;
      const AskUserQuestion& question = spec.questions[static_cast<size_t>(qi)];
      if (oi < 0 || static_cast<size_t>(oi) >= question.options.size()) return true;
      answer = optionAnswer(spec, question, question.options[static_cast<size_t>(oi)]);
      // Taken out on the press itself, so a second tap already finds it answered.
      ask = std::move(it->second);
      p.asks.erase(it);
    }
  }
  if (refusal) {
    answerQuery(q.id, refusal);
    return true;
  }

  answerQuery(q.id, std::nullopt);
  (void)tgCall("editMessageText",
               {{"chat_id", q.chat.id},
                {"message_id", q.messageID},
                {"text", tgAskUserText(ask->before, *ask->spec) + "\n\n✅ " + answer}});  // buttons go either way
  KLOG("[telegram] ask-user answer in chat {}: {}", ask->chatID, quote(answer));
  tgRunTurnAndReply(ask->sessionKey, answer, ask->chatID, q.messageID);
  return true;
}

void tgRunTurnAndReply(const std::string& sessionKey, const std::string& text, std::int64_t chatID,
                       std::int64_t messageID) {
  const bool cliPath = equalFoldASCII(trimSpace(config()->agentType), "claude-code");
  const std::string reply = cliPath ? runClaudeCodeForTelegram(text, chatID, messageID)
                                    : runStandardTelegramWithQueue(sessionKey, text, chatID, messageID);
  tgSendReplyChunks(chatID, messageID, reply);
}

std::vector<std::string> splitReplyChunks(std::string_view text, size_t maxBytes) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::string_view piece = cutBytes(text, maxBytes);
    // A limit below one character's width still has to move on.
    if (piece.empty()) piece = text.substr(0, decodeRune(text).size);
    out.emplace_back(piece);
    text.remove_prefix(piece.size());
  }
  return out;
}

void tgSendReplyChunks(std::int64_t chatID, std::int64_t messageID, std::string_view reply) {
  if (reply.empty()) return;
  if (auto card = pwParseAskUser(reply)) {
    tgSendAskUser(chatID, messageID, "telegram:" + std::to_string(chatID), card->text, card->spec);
    return;
  }
  for (const std::string& chunk : splitReplyChunks(reply)) {
    // A failed chunk stays in the journal, which sends it again; the next chunk goes on.
    (void)tgCall("sendMessage", {{"chat_id", chatID}, {"text", chunk}, {"reply_to_message_id", messageID}});
  }
}

void tgSendWorkspacePhotos(std::int64_t chatID, std::int64_t messageID, const std::vector<std::string>& links) {
  for (const std::string& link : links) {
    // Followed to its real path: a link inside the workspace may point anywhere.
    auto path = wsFileRealPath(link);
    std::error_code ec;
    if (!path || !std::filesystem::is_regular_file(*path, ec)) continue;
    auto bytes = readFile(*path);
    if (!bytes) {
      KLOG("[telegram] photo {}: {}", link, bytes.error().text());
      continue;
    }
    const std::string name = std::filesystem::path(*wsFileFromURL(link)).filename().string();
    if (auto sent = lockTGSendPhoto(chatID, messageID, *bytes, name, ""); !sent)
      KLOG("[telegram] sendPhoto {} failed: {}", name, sent.error().text());
  }
}

void setPendingAskClockForTesting(const Clock* clock) {
  PendingAsks& p = pendingAsks();
  std::lock_guard lk(p.mu);
  p.clock = clock;
}

}  // namespace kelto
