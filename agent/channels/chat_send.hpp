// Outbound calls of the chat bots: Telegram Bot API methods and Parlowick posts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace kelto {

inline constexpr std::string_view kTelegramBaseURLEnv = "KELTO_TELEGRAM_BASE_URL";
inline constexpr std::string_view kTelegramDefaultBaseURL = "https://api.telegram.org";

// The Bot API base address (the variable overrides it in tests), without a trailing "/".
std::string telegramBaseURL();

// The Parlowick connector's state, owned by the connector and passed through unchanged.
struct ParlowickState;

// A Bot API method with the configured bot token, answering Telegram's decoded answer; send and
// edit methods go through the reply journal, which retries later.
Result<nlohmann::json> tgCall(std::string_view method, const nlohmann::json& payload);
// Posts text in a channel, under the thread root when one is given; a failure is logged.
void pwPostMessage(ParlowickState* state, std::string_view channelID, std::string_view text,
                   std::string_view rootID);
// Uploads a file and posts the text with it; fails when either step fails.
[[nodiscard]] Status pwUploadAndPost(ParlowickState* state, std::string_view channelID,
                                     std::string_view fileName, std::string_view bytes, std::string_view text,
                                     std::string_view rootID);

// Sends a PNG with the Bot API's sendPhoto (multipart, 35 s). Errors never carry the request
// address or the bot token.
[[nodiscard]] Status lockTGSendPhoto(std::int64_t chatID, std::int64_t replyTo, std::string_view png,
                                     std::string_view fileName, std::string_view caption);

// "/bot<token>/" in a text, with the token hidden.
[[nodiscard]] std::string maskBotToken(std::string_view text);

// Replaces the outbound calls (tests record them); empty members keep the built-in ones.
struct ChatSendHooks {
  std::function<Result<nlohmann::json>(std::string_view method, const nlohmann::json& payload)> tgCall;
  std::function<void(ParlowickState*, std::string_view channelID, std::string_view text,
                     std::string_view rootID)>
      pwPostMessage;
  std::function<Status(ParlowickState*, std::string_view channelID, std::string_view fileName,
                       std::string_view bytes, std::string_view text, std::string_view rootID)>
      pwUploadAndPost;
};
void setChatSendHooksForTesting(ChatSendHooks hooks);

}  // namespace kelto
