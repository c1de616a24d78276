// Telegram and Parlowick gates and commands of the agent lock.
#include "channels/channel_lock.hpp"

#include <array>
#include <functional>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "ops/agent_lock.hpp"
#include "ops/lock_channels.hpp"

namespace kelto {
namespace {

using Send = std::function<void(const std::string& text)>;

std::string telegramKey(std::int64_t chatID) { return "telegram:" + std::to_string(chatID); }
std::string parlowickKey(const std::string& channelID) { return "parlowick:" + channelID; }

// The gate both bots share; send delivers one reply.
bool botGate(const std::string& key, std::string_view text, const Send& send) {
  const std::string_view trimmed = lockTrimSpace(text);
  if (trimmed.starts_with("/")) {
    if (lockBotCommandPasses(trimmed) || lockChannelHold(key) == LockHold::kOpen) return false;
    // Not a code attempt: the gate sees no text, so it only tells what holds the channel.
    auto held = LockGate(key, "");
    if (held.decision == LockDecision::kPass) return false;
    send(held.reply);
    return true;
  }
  auto gate = LockGate(key, text);
  if (gate.decision == LockDecision::kPass) return false;
  send(gate.reply);
  if (gate.decision == LockDecision::kLocked) {
    if (auto enrolled = lockPendingEnrollmentReply(text)) send(*enrolled);
  }
  return true;
}

std::string firstArg(const std::vector<std::string>& args) {
  return args.empty() ? std::string() : args.front();
}

void tgSendMessage(std::int64_t chatID, std::int64_t replyTo, const std::string& text) {
  // The journal behind tgCall retries; the lock has nothing to add on failure.
  (void)tgCall("sendMessage", {{"chat_id", chatID}, {"text", text}, {"reply_to_message_id", replyTo}});
}

}  // namespace

bool lockBotCommandPasses(std::string_view trimmed) {
  static constexpr std::array<std::string_view, 7> kPassing = {"/lock", "/qv-lock", "/unlock", "/qv-unlock",
                                                               "/2fa",  "/help",    "/qv-help"};
  std::string_view word = trimmed.substr(0, trimmed.find_first_of(" \t\r\n"));
  word = word.substr(0, word.find('@'));
  for (std::string_view pass : kPassing)
    if (equalFoldASCII(word, pass)) return true;
  return false;
}

bool lockTelegramGate(std::int64_t chatID, std::string_view text, std::int64_t replyTo) {
  return botGate(telegramKey(chatID), text,
                 [&](const std::string& reply) { tgSendMessage(chatID, replyTo, reply); });
}

void lockTelegramHandleLock(std::int64_t chatID, std::int64_t replyTo) {
  auto cmd = LockCmdLock(config()->agentName, telegramKey(chatID));
  if (cmd.png) {
    Status sent = lockTGSendPhoto(chatID, replyTo, *cmd.png, kLockSetupFileName, cmd.reply);
    if (sent) return;
    KLOG("[lock][telegram] sendPhoto failed: {} — falling back to text", sent.error().text());
  }
  tgSendMessage(chatID, replyTo, cmd.reply);
}

void lockTelegramHandleUnlock(std::int64_t chatID, std::int64_t replyTo,
                              const std::vector<std::string>& args) {
  tgSendMessage(chatID, replyTo, lockUnlockCommandReply(telegramKey(chatID), firstArg(args)));
}

bool lockParlowickGate(ParlowickState* state, const std::string& channelID, std::string_view text,
                       const std::string& rootID) {
  return botGate(parlowickKey(channelID), text,
                 [&](const std::string& reply) { pwPostMessage(state, channelID, reply, rootID); });
}

void lockParlowickHandleLock(ParlowickState* state, const std::string& channelID, const std::string& rootID) {
  auto cmd = LockCmdLock(config()->agentName, parlowickKey(channelID));
  if (cmd.png) {
    Status sent = pwUploadAndPost(state, channelID, kLockSetupFileName, *cmd.png, cmd.reply, rootID);
    if (sent) return;
    KLOG("[lock][parlowick] upload failed: {} — falling back to text", sent.error().text());
  }
  pwPostMessage(state, channelID, cmd.reply, rootID);
}

void lockParlowickHandleUnlock(ParlowickState* state, const std::string& channelID, const std::string& rootID,
                               const std::vector<std::string>& args) {
  pwPostMessage(state, channelID, lockUnlockCommandReply(parlowickKey(channelID), firstArg(args)), rootID);
}

}  // namespace kelto
