// The Telegram bot: its poll loop and the intake of messages and button presses.
#include "channels/telegram_bot.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <map>
#include <shared_mutex>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "channels/channel_lock.hpp"
#include "channels/channel_services.hpp"
#include "channels/channel_turn.hpp"
#include "channels/chat_modes.hpp"
#include "channels/chat_send.hpp"
#include "channels/telegram_cards.hpp"
#include "channels/telegram_commands.hpp"
#include "channels/telegram_model_menu.hpp"
#include "channels/telegram_queue.hpp"
#include "channels/telegram_turn.hpp"
#include "core/config.hpp"
#include "ops/mfa.hpp"
#include "ops/mfa_gate.hpp"
#include "session/workspace.hpp"

namespace kelto {

struct TypingPulse::State {
  std::int64_t chatID = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
};

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kPollErrorPause{5};
constexpr std::chrono::seconds kPollPause{1};
constexpr std::string_view kNotAllowed = "⛔ Not allowed.";
constexpr std::string_view kCallbackMFA = "2FA required. Send /2fa CODE in a private chat.";
constexpr std::string_view kDefaultPhotoPrompt = "Describe this image";

struct BotState {
  std::mutex nameMu;
  std::string botName;
  std::shared_mutex chatsMu;
  std::map<std::int64_t, TGChatMeta> chats;
};

BotState& bot() {
  static auto* state = new BotState();  // lives to the end of the process, as the update tasks do
  return *state;
}

bool listed(std::string_view list, std::int64_t id) {
  for (const std::string& piece : split(list, ",")) {
    if (auto n = parseInt(trimSpace(piece)); n && *n == id) return true;
  }
  return false;
}

bool allowsEveryUser(std::string_view list) {
  for (const std::string& piece : split(list, ","))
    if (trimSpace(piece) == "*") return true;
  return false;
}

// The byte range of UTF-16 units [offset, offset+length) of text; none when it does not fall on
// character bounds inside the text.
std::optional<std::string_view> utf16Slice(std::string_view text, std::int64_t offset, std::int64_t length) {
  if (offset < 0 || length < 0) return std::nullopt;
  const std::int64_t end = offset + length;
  std::optional<size_t> from;
  std::int64_t units = 0;
  size_t at = 0;
  for (;;) {
    if (units == offset && !from) from = at;
    if (units == end && from) return text.substr(*from, at - *from);
    if (units > end || at >= text.size()) return std::nullopt;
    DecodedRune r = decodeRune(text, at);
    units += r.rune >= 0x10000 ? 2 : 1;
    at += r.size;
  }
}

void sendPlain(std::int64_t chatID, std::string_view text) {
  // The journal retries a failed send; the intake has nothing to add.
  (void)tgCall("sendMessage", {{"chat_id", chatID}, {"text", text}});
}

void sendTyping(std::int64_t chatID) {
  (void)tgCall("sendChatAction", {{"chat_id", chatID}, {"action", "typing"}});  // a hint only
}

// The photo of a coding-CLI turn stays on this machine, readable by this user only.
Result<std::string> savePhoto(const std::string& sessionKey, std::string_view bytes) {
  std::string dir = TRY(sessionWorkspace(sessionKey));
  dir += "/telegram-images";
  TRY(makeDirs(dir, 0700));
  const std::string path = dir + "/" + uuidV4() + ".jpg";
  TRY(atomicWriteFile(path, bytes, 0600));
  return path;
}

// getMe until it answers, paused as a failed poll is: a start without network or during an
// outage must not leave the bot off until the next start. A failure is logged when it differs
// from the one before. None when the service stops first.
std::optional<std::string> awaitBotName(const Context& ctx) {
  std::string lastError;
  int failures = 0;
  for (;;) {
    auto me = tgCallRaw(ctx, "getMe", nullptr);
    if (me) {
      if (failures > 0) KLOG("[telegram] getMe answered after {} failed attempt(s)", failures);
      std::string name;
      if (auto answer = parseJSON(*me); answer && answer->is_object() && (*answer)["result"].is_object()) {
        const auto& result = (*answer)["result"];
        if (result.contains("username") && result["username"].is_string()) name = result["username"].get<std::string>();
      }
      return name;
    }
    if (ctx.done()) return std::nullopt;
    ++failures;
    if (me.error().text() != lastError) {
      lastError = me.error().text();
      KLOG("[telegram] getMe failed: {}", lastError);
    }
    if (!sleepFor(ctx, kPollErrorPause)) return std::nullopt;
  }
}

}  // namespace

void TypingPulse::stop() {
  if (!state_) return;
  {
    std::lock_guard lk(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
  }
  state_->cv.notify_all();
}

std::shared_ptr<TypingPulse> startTypingPulse(std::int64_t chatID) {
  auto state = std::make_shared<TypingPulse::State>();
  state->chatID = chatID;
  sendTyping(chatID);
  launchChannelTask("telegram", "tg-typing", [state] {
    std::unique_lock lk(state->mu);
    while (!state->cv.wait_for(lk, kTypingPulseEvery, [&] { return state->stopped; })) {
      lk.unlock();
      sendTyping(state->chatID);
      lk.lock();
    }
  });
  return std::make_shared<TypingPulse>(std::move(state));
}

void rememberTelegramChat(std::int64_t chatID, std::string_view type, std::string_view title,
                          std::string_view username, std::string_view firstName) {
  TGChatMeta meta;
  meta.title = !title.empty() ? std::string(title) : !firstName.empty() ? std::string(firstName) : std::string(username);
  meta.type = type;
  meta.username = username;
  std::unique_lock lk(bot().chatsMu);
  bot().chats[chatID] = std::move(meta);
}

TGChatMeta lookupTelegramChat(std::int64_t chatID) {
  std::shared_lock lk(bot().chatsMu);
  auto it = bot().chats.find(chatID);
  return it == bot().chats.end() ? TGChatMeta{} : it->second;
}

std::string telegramBotName() {
  std::lock_guard lk(bot().nameMu);
  return bot().botName;
}

void setTelegramBotNameForTesting(std::string name) {
  std::lock_guard lk(bot().nameMu);
  bot().botName = std::move(name);
}

bool isTGAllowed(std::int64_t userID, std::int64_t chatID) {
  auto cfg = config();
  auto groupAdmitted = [&] {
    return chatID >= 0 || trimSpace(cfg->telegramAllowedGroups).empty() || listed(cfg->telegramAllowedGroups, chatID);
  };
  auto audience = cfg->telegramChatAudiences.find(std::to_string(chatID));
  if (audience != cfg->telegramChatAudiences.end() && audience->second == "everyone") return groupAdmitted();
  // The bot runs shell and file tools and its name is public: only listed users get in.
  if (!allowsEveryUser(cfg->telegramAllowedUsers) && !listed(cfg->telegramAllowedUsers, userID)) return false;
  return groupAdmitted();
}

bool tgAddressesBot(const TGMessage& m, std::string_view botName) {
  if (botName.empty()) return false;
  const std::string handle = "@" + std::string(botName);
  if (m.text.find(handle) != std::string::npos) return true;
  for (const TGEntity& e : m.entities) {
    if (e.type == "mention") {
      auto covered = utf16Slice(m.text, e.offset, e.length);
      // Some clients let the entity take the space after the name.
      if (covered && equalFoldASCII(trimSpace(*covered), handle)) return true;
    } else if (e.type == "text_mention" && e.user && equalFoldASCII(e.user->username, botName)) {
      return true;
    }
  }
  if (m.replyTo && m.replyTo->from && m.replyTo->from->isBot && equalFoldASCII(m.replyTo->from->username, botName))
    return true;
  return false;
}

void handleTGMessage(const TGUpdate& update) {
  if (!update.message) return;
  const TGMessage& m = *update.message;
  if (m.text.empty() && m.photo.empty() && !m.voice) return;
  if (!isTGAllowed(m.from.id, m.chat.id)) return;
  auto cfg = config();
  const std::string botName = telegramBotName();
  const bool privateChat = m.chat.type == "private";
  if (!privateChat && cfg->telegramMentionOnly && !tgAddressesBot(m, botName)) return;

  std::string prompt(trimSpace(botName.empty() ? m.text : replaceAll(m.text, "@" + botName, "")));
  const std::string actor = "telegram-user:" + std::to_string(m.from.id);
  MFAChannelVerdict gate = mfaChannelGate(actor, prompt, privateChat);
  if (gate.consumed) {
    const std::string lower = toLowerASCII(prompt);
    if (lower.size() > 3 && lower.starts_with("/2fa")) {
      // The code must not stay readable in the chat.
      (void)tgCall("deleteMessage", {{"chat_id", m.chat.id}, {"message_id", m.messageID}});
    }
    if (!gate.reply.empty()) sendPlain(m.chat.id, gate.reply);
    return;
  }

  const std::string sessionKey = "telegram:" + std::to_string(m.chat.id);
  const bool cliPath = equalFoldASCII(trimSpace(cfg->agentType), "claude-code");
  const Context ctx = Context::background();
  std::optional<TGImage> image;
  std::string imagePath;
  if (!m.photo.empty()) {
    auto bytes = tgDownloadFile(ctx, m.photo.back().fileID);
    if (!bytes) {
      KLOG("[telegram] photo download failed: {}", bytes.error().text());
    } else if (cliPath) {
      auto saved = savePhoto(sessionKey, *bytes);
      if (saved) {
        imagePath = *saved;
        KLOG("[telegram] photo saved: {}", imagePath);
      } else {
        KLOG("[telegram] photo save failed: {}", saved.error().text());
      }
    } else {
      image = TGImage{base64Encode(*bytes), "image/jpeg"};
    }
    if (prompt.empty()) prompt = !m.caption.empty() ? m.caption : std::string(kDefaultPhotoPrompt);
  }
  if (m.voice && !cfg->openaiKey.empty()) {
    Result<std::string> transcript = tgDownloadFile(ctx, m.voice->fileID);
    if (transcript) transcript = transcribeWhisper(ctx, *transcript);
    if (!transcript || transcript->empty()) {
      KLOG("[telegram] voice transcription failed: {}", transcript ? "empty transcript" : transcript.error().text());
    } else {
      KLOG("[telegram] voice transcribed: {}", cutBytes(*transcript, 50));
      prompt = *transcript;
    }
  }
  if (prompt.empty() && !image) return;

  sendTyping(m.chat.id);
  if (lockTelegramGate(m.chat.id, prompt, m.messageID)) return;
  rememberTelegramChat(m.chat.id, m.chat.type, m.chat.title, m.from.username, m.from.firstName);

  std::string reply;
  if (image) {
    reply = chatWithImage(sessionKey, prompt, *image);
  } else {
    std::string name(trimSpace(m.from.firstName));
    if (name.empty()) name = m.from.username;
    if (handleChatCommand(prompt, m.chat.id, m.from.id, name, m.messageID)) return;
    if (cliPath) {
      if (!imagePath.empty()) prompt += "\n\nImage: " + imagePath;
      reply = runClaudeCodeForTelegram(prompt, m.chat.id, m.messageID);
    } else {
      reply = runStandardTelegramWithQueue(sessionKey, prompt, m.chat.id, m.messageID);
    }
  }
  tgSendReplyChunks(m.chat.id, m.messageID, reply);
}

void handleTGCallback(const std::optional<TGCallbackQuery>& query) {
  if (!query) return;
  const TGCallbackQuery& q = *query;
  auto refuse = [&](std::string_view text) {
    (void)tgCall("answerCallbackQuery", {{"callback_query_id", q.id}, {"text", text}, {"show_alert", true}});
  };
  // Administrators answer cards (restart guard, approvals, model menu) even when they are not
  // on the allowed list.
  const auto admins = adminTelegramUserIDs();
  const bool admin = std::ranges::find(admins, q.from.id) != admins.end();
  if (!admin && !isTGAllowed(q.from.id, q.chat.id)) return refuse(kNotAllowed);
  if (!mfaAllowed("telegram-user:" + std::to_string(q.from.id))) return refuse(kCallbackMFA);
  if (handleAskUserCallback(q) || handleModelCallback(q) || handleRestartGuardCallback(q)) return;
  (void)handleApprovalCallback(q);
}

void startTelegram(const Context& ctx) {
  auto cfg = config();
  if (cfg->telegramToken.empty()) return;
  KLOG("[telegram] starting bot...");
  if (trimSpace(cfg->telegramAllowedUsers).empty())
    KLOG("[telegram] telegram_allowed_users is empty: the bot answers no one (list user ids, or * for everyone)");
  // No turn of this process has started yet: every turn still marked running was cut off.
  closeInterruptedTelegramTurns();
  std::optional<std::string> name = awaitBotName(ctx);
  if (!name) return;
  {
    std::lock_guard lk(bot().nameMu);
    bot().botName = *name;
  }
  KLOG("[telegram] bot @{} started", *name);
  registerBotCommands();

  std::int64_t offset = 0;
  bool sawInvalidIDs = false;
  while (!ctx.done()) {
    auto poll = tgGetUpdates(ctx, offset);
    if (!poll) {
      if (ctx.done()) return;
      KLOG("[telegram] poll error: {}", poll.error().text());
      (void)sleepFor(ctx, kPollErrorPause);  // ends early when the service stops
      continue;
    }
    // Telegram sends such an update again with every poll: one line until the polls are clean.
    if (poll->withoutID > 0 && !sawInvalidIDs)
      KLOG("[telegram] ignoring {} update(s) without a valid update_id", poll->withoutID);
    sawInvalidIDs = poll->withoutID > 0;
    for (TGUpdate& u : poll->updates) {
      if (u.callback) {
        launchChannelTask("telegram", "tg-callback", [q = std::move(u.callback)] { handleTGCallback(q); });
      } else {
        launchChannelTask("telegram", "tg-message", [u = std::move(u)] { handleTGMessage(u); });
      }
    }
    (void)sleepFor(ctx, kPollPause);
  }
}

}  // namespace kelto
