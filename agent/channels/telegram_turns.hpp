// The Telegram turn paths and reply delivery. The turns come with a later change: until then a
// prompt is answered with a fixed notice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelto {

inline constexpr std::string_view kTelegramTurnsUnavailable = "⚠️ Telegram turns are not available in this build yet";
inline constexpr size_t kTelegramChunkBytes = 4000;

// A photo handed to a turn: standard Base64 of the bytes and the media type.
struct TGImage {
  std::string base64;
  std::string mediaType = "image/jpeg";
};

// Each returns the reply the intake still has to send; empty when the turn delivered it.
[[nodiscard]] std::string chatWithImage(const std::string& sessionKey, const std::string& prompt,
                                        const TGImage& image);
[[nodiscard]] std::string runStandardTelegramWithQueue(const std::string& sessionKey, const std::string& prompt,
                                                       std::int64_t chatID, std::int64_t messageID);
[[nodiscard]] std::string runClaudeCodeForTelegram(const std::string& prompt, std::int64_t chatID,
                                                   std::int64_t messageID);

// Pieces of at most maxBytes, each cut between UTF-8 characters.
[[nodiscard]] std::vector<std::string> splitReplyChunks(std::string_view text, size_t maxBytes = kTelegramChunkBytes);
// Sends the reply in chunks, each a sendMessage replying to messageID; nothing for an empty reply.
void tgSendReplyChunks(std::string_view reply, std::int64_t chatID, std::int64_t messageID);

}  // namespace kelto
