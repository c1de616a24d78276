// The standard Telegram turn: the agent's own model and tool loop for one chat prompt, the
// one-shot photo turn, and the token and cost texts of the usage commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "models/message.hpp"
// estimateCostUSD and formatTokens, which the web chat's /usage shares.
#include "session/chat_commands.hpp"

namespace kelto {

struct ToolCallResult;

inline constexpr int kTelegramMaxRounds = 25;
inline constexpr int kTelegramStrictRetries = 3;
inline constexpr size_t kTelegramLongAnswerBytes = 2500;

// A photo handed to a turn: standard Base64 of the bytes and the media type.
struct TGImage {
  std::string base64;
  std::string mediaType = "image/jpeg";
};

// Runs one turn on anthropic_model: sends its notices, answer and photos itself and returns "".
[[nodiscard]] std::string chatStreamingTelegram(const std::string& sessionKey, const std::string& prompt,
                                                std::int64_t chatID, std::int64_t messageID);
// The photo and the prompt in one request without history or tools run; the caller sends the
// answer ("Error: ..." when the call failed).
[[nodiscard]] std::string chatWithImage(const std::string& sessionKey, const std::string& prompt,
                                        const TGImage& image);

}  // namespace kelto
