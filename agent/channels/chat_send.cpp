// Outbound chat-bot calls: Telegram through the Bot API layer, Parlowick through its connector,
// and the Bot API photo upload.
#include "channels/chat_send.hpp"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/outside_errors.hpp"
#include "base/text.hpp"
#include "channels/parlowick_connector.hpp"
#include "channels/telegram_api.hpp"
#include "core/config.hpp"
#include "core/env.hpp"

namespace kelto {
namespace {

constexpr std::chrono::seconds kSendPhotoTimeout{35};
constexpr size_t kSendPhotoReplyLimit = 1 << 20;

std::atomic<std::shared_ptr<const ChatSendHooks>>& sendHooks() {
  static auto* hooks =
      new std::atomic<std::shared_ptr<const ChatSendHooks>>(std::make_shared<const ChatSendHooks>());
  return *hooks;
}

// The transport's error text names the request address, which holds the token: keep the cause.
std::string withoutURL(std::string text, const std::string& url) {
  const std::string quoted = "\"" + url + "\"";
  if (auto at = text.find(quoted); at != std::string::npos) {
    text.erase(0, at + quoted.size());
    if (text.starts_with(":")) text.erase(0, 1);
    if (text.starts_with(" ")) text.erase(0, 1);
  }
  return replaceAll(text, url, "");
}

}  // namespace

std::string telegramBaseURL() { return serviceBaseURL(kTelegramBaseURLEnv, kTelegramDefaultBaseURL); }

Result<nlohmann::json> tgCall(std::string_view method, const nlohmann::json& payload) {
  if (auto hooks = sendHooks().load(); hooks->tgCall) return hooks->tgCall(method, payload);
  return tgCallJournaled(method, payload);
}

void pwPostMessage(ParlowickState* state, std::string_view channelID, std::string_view text,
                   std::string_view rootID) {
  if (auto hooks = sendHooks().load(); hooks->pwPostMessage) return hooks->pwPostMessage(state, channelID, text, rootID);
  if (!state) return;
  if (Status sent = state->pwPostMessage(channelID, text, rootID); !sent)
    KLOG("[parlowick] post failed: {}", sent.error().text());
}

Status pwUploadAndPost(ParlowickState* state, std::string_view channelID, std::string_view fileName,
                       std::string_view bytes, std::string_view text, std::string_view rootID) {
  if (auto hooks = sendHooks().load(); hooks->pwUploadAndPost)
    return hooks->pwUploadAndPost(state, channelID, fileName, bytes, text, rootID);
  if (!state) return fail("the Parlowick connector is not running");
  return state->pwUploadAndPost(channelID, fileName, bytes, text, rootID);
}

std::string maskBotToken(std::string_view text) {
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t bot = text.find("/bot", at);
    if (bot == std::string_view::npos) break;
    const size_t start = bot + 4;
    const size_t end = text.find('/', start);
    out.append(text.substr(at, start - at));
    if (end == std::string_view::npos) {
      at = start;
      break;
    }
    out.append(end > start ? "<redacted>" : "");
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

Status lockTGSendPhoto(std::int64_t chatID, std::int64_t replyTo, std::string_view png,
                       std::string_view fileName, std::string_view caption) {
  const std::string token = config()->telegramToken;
  if (token.empty()) return fail("telegram_token not configured");

  const std::string boundary = randomHex(16);
  std::string body;
  http::appendFormField(body, boundary, "chat_id", std::to_string(chatID));
  http::appendFormField(body, boundary, "caption", caption);
  if (replyTo > 0) http::appendFormField(body, boundary, "reply_to_message_id", std::to_string(replyTo));
  http::appendFormFile(body, boundary, "photo", fileName, png);
  body += fmt::format("--{}--\r\n", boundary);

  http::ClientRequest req;
  req.method = "POST";
  req.url = telegramBaseURL() + "/bot" + token + "/sendPhoto";
  req.headers.set("Content-Type", "multipart/form-data; boundary=" + boundary);
  req.body = std::move(body);
  req.options.timeout = kSendPhotoTimeout;
  const std::string url = req.url;
  auto resp = http::fetch(Context::background(), std::move(req), kSendPhotoReplyLimit);
  if (!resp) return fail(maskBotToken("sendPhoto: " + withoutURL(resp.error().text(), url)));
  if (resp->status >= 400)
    return fail(maskBotToken(fmt::format("sendPhoto status {}: {}", resp->status, bodyExcerpt(resp->body))));
  return {};
}

void setChatSendHooksForTesting(ChatSendHooks hooks) {
  sendHooks().store(std::make_shared<const ChatSendHooks>(std::move(hooks)));
}

}  // namespace kelto
