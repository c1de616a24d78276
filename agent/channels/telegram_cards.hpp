// Question cards in Telegram (an answer's ASK_USER block as one button per option, a press
// answering it with a new turn) and the delivery of replies and workspace photos.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "channels/telegram_api.hpp"
#include "session/ask_user.hpp"

namespace kelto {

inline constexpr size_t kTelegramChunkBytes = 4000;
inline constexpr std::chrono::hours kPendingAskLifetime{1};
inline constexpr size_t kAskButtonRunes = 60;
inline constexpr std::string_view kAskExpired = "This question has expired — please type your answer.";

// The card's text: the lead text, each question and the options that have a description.
[[nodiscard]] std::string tgAskUserText(std::string_view before, const AskUserSpec& spec);
// The reply_markup of a new card, one button a row with data "au:<ask id>:<question>:<option>";
// records the card as waiting for its press (and forgets those older than an hour).
[[nodiscard]] nlohmann::json tgAskUserKeyboard(const std::string& sessionKey, std::int64_t chatID,
                                               const std::string& before, const AskUserSpec& spec);
void tgSendAskUser(std::int64_t chatID, std::int64_t replyTo, const std::string& sessionKey,
                   const std::string& before, const AskUserSpec& spec);
// True for every press whose data starts with "au:". The first press of a card answers it and
// runs the label as the conversation's next message.
bool handleAskUserCallback(const TGCallbackQuery& q);

// One turn on the path agent_type chooses, its reply delivered with tgSendReplyChunks.
void tgRunTurnAndReply(const std::string& sessionKey, const std::string& text, std::int64_t chatID,
                       std::int64_t messageID);

// Pieces of at most maxBytes, each cut between UTF-8 characters.
[[nodiscard]] std::vector<std::string> splitReplyChunks(std::string_view text, size_t maxBytes = kTelegramChunkBytes);
// A reply holding a card goes as a card, any other in pieces replying to messageID; nothing for "".
void tgSendReplyChunks(std::int64_t chatID, std::int64_t messageID, std::string_view reply);
// Each linked workspace file as a photo; links to nothing in the workspace are skipped, failed
// sends logged.
void tgSendWorkspacePhotos(std::int64_t chatID, std::int64_t messageID, const std::vector<std::string>& links);

class Clock;
// Tests: the clock that dates cards (null: the real one).
void setPendingAskClockForTesting(const Clock* clock);

}  // namespace kelto
