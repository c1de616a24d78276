// Telegram turn paths (not built yet) and chunked reply delivery.
#include "channels/telegram_turns.hpp"

#include "base/text.hpp"
#include "channels/chat_send.hpp"

namespace kelto {

std::string chatWithImage(const std::string&, const std::string&, const TGImage&) {
  return std::string(kTelegramTurnsUnavailable);
}

std::string runStandardTelegramWithQueue(const std::string&, const std::string&, std::int64_t, std::int64_t) {
  return std::string(kTelegramTurnsUnavailable);
}

std::string runClaudeCodeForTelegram(const std::string&, std::int64_t, std::int64_t) {
  return std::string(kTelegramTurnsUnavailable);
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

void tgSendReplyChunks(std::string_view reply, std::int64_t chatID, std::int64_t messageID) {
  for (const std::string& chunk : splitReplyChunks(reply)) {
    // A failed chunk stays in the journal, which sends it again; the next chunk goes on.
    (void)tgCall("sendMessage", {{"chat_id", chatID}, {"text", chunk}, {"reply_to_message_id", messageID}});
  }
}

}  // namespace kelto
