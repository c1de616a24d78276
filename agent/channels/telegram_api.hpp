// The Telegram Bot API call layer: raw calls, the journaled calls, long polling, file downloads
// and voice-note transcription. No error text carries the bot token or a key.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

// A Bot API answer with ok false, attached to the call's error.
struct TelegramRefusal {
  int errorCode = 0;
  std::string description;
};

// A refusal that sending again cannot cure: a Bot API error 400-499 other than 429.
[[nodiscard]] bool tgLastingRefusal(const Error& err);

// POST <base>/bot<token>/<method>: the JSON of payload as body, or no body when payload is null.
// Succeeds only on a Bot API answer with ok true, and returns that answer's bytes.
[[nodiscard]] Result<std::string> tgCallRaw(const Context& ctx, std::string_view method,
                                            const nlohmann::json& payload);

// Whether tgCall writes the method into the reply journal first.
[[nodiscard]] bool tgJournaledMethod(std::string_view method);

// One raw send; a payload whose Markdown Telegram cannot parse is sent again at once without
// parse_mode (the journal row, when rowID is set, is changed first), and only that answer counts.
struct TelegramSend {
  Result<std::string> body;
  nlohmann::json payload;  // the payload sent last
};
[[nodiscard]] TelegramSend tgSendWithPlainFallback(const Context& ctx, std::string_view method,
                                                   nlohmann::json payload, std::int64_t rowID);

// tgCall without its test hook: a journaled method is a journal row first, deleted once Telegram
// accepted it and left for the flusher when the direct send failed.
[[nodiscard]] Result<nlohmann::json> tgCallJournaled(std::string_view method, const nlohmann::json& payload);

struct TGUser {
  std::int64_t id = 0;
  std::string username;
  std::string firstName;
  bool isBot = false;
};
struct TGChat {
  std::int64_t id = 0;
  std::string type;
  std::string title;
};
struct TGEntity {
  std::string type;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::optional<TGUser> user;
};
struct TGPhotoSize {
  std::string fileID;
  std::int64_t fileSize = 0;
};
struct TGVoice {
  std::string fileID;
  std::int64_t duration = 0;
};
struct TGReplyTo {
  std::optional<TGUser> from;
};
struct TGMessage {
  std::int64_t messageID = 0;
  TGUser from;
  TGChat chat;
  std::string text;
  std::string caption;
  std::vector<TGPhotoSize> photo;
  std::optional<TGVoice> voice;
  std::vector<TGEntity> entities;
  std::optional<TGReplyTo> replyTo;
};
struct TGCallbackQuery {
  std::string id;
  TGUser from;
  std::int64_t messageID = 0;
  TGChat chat;
  std::string messageText;
  std::string data;
};
struct TGUpdate {
  std::int64_t updateID = 0;
  std::optional<TGMessage> message;
  std::optional<TGCallbackQuery> callback;
};

// One update as the Bot API writes it; fields of the wrong kind read as absent.
[[nodiscard]] TGUpdate parseTGUpdate(const nlohmann::json& j);

// The updates of one poll answer that are new at offset, in order; offset moves past each and
// never back. An update without a whole-number update_id from 0 up cannot be confirmed, so it
// is left out and counted; one below offset was handed over before and is left out. A body whose
// result does not decode gives none.
struct TGPoll {
  std::vector<TGUpdate> updates;
  size_t withoutID = 0;
};
[[nodiscard]] TGPoll readTGUpdates(std::string_view body, std::int64_t& offset);

// getUpdates from offset, held up to 30 s by Telegram, read as readTGUpdates does.
[[nodiscard]] Result<TGPoll> tgGetUpdates(const Context& ctx, std::int64_t& offset);

// Largest file accepted from Telegram, and how long its download may take.
inline constexpr size_t kTelegramMaxDownload = 20u << 20;
inline constexpr std::chrono::seconds kTelegramDownloadTimeout{60};
// getFile, then the file's bytes.
[[nodiscard]] Result<std::string> tgDownloadFile(const Context& ctx, std::string_view fileID);

// The transcript of an Ogg voice note through the OpenAI transcription API; an answer that does
// not decode is an empty transcript.
[[nodiscard]] Result<std::string> transcribeWhisper(const Context& ctx, std::string_view audio);

}  // namespace kelto
