// Bot API calls: raw and journaled sends, updates, downloads, transcription.
#include "channels/telegram_api.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/outside_errors.hpp"
#include "base/text.hpp"
#include "channels/chat_send.hpp"
#include "channels/reply_journal.hpp"
#include "core/config.hpp"
#include "models/openai_client.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

// Longer than the 30-second long poll.
constexpr std::chrono::seconds kCallTimeout{35};
constexpr std::chrono::seconds kTranscribeTimeout{30};
constexpr size_t kAnswerLimit = 16u << 20;
constexpr size_t kTranscriptLimit = 1u << 20;
constexpr std::string_view kPlainFallbackMarker = "can't parse entities";

// No error leaves this layer holding the request's address, the token or its cause chain.
Error scrubbed(const Error& err, const std::string& url, const std::string& token) {
  std::string text = maskBotToken(http::withoutRequestURL(err, url).text());
  if (!token.empty()) text = replaceAll(text, token, "<redacted>");
  return Error(std::move(text));
}

std::string telegramApiStr(const nlohmann::json& j, std::string_view key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::int64_t i64(const nlohmann::json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  return it->get<std::int64_t>();
}
const nlohmann::json* obj(const nlohmann::json& j, std::string_view key) {
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? &*it : nullptr;
}

TGUser parseUser(const nlohmann::json& j) {
  TGUser u;
  u.id = i64(j, "id");
  u.username = telegramApiStr(j, "username");
  u.firstName = telegramApiStr(j, "first_name");
  auto bot = j.find("is_bot");
  u.isBot = bot != j.end() && bot->is_boolean() && bot->get<bool>();
  return u;
}
TGChat parseChat(const nlohmann::json& j) { return {i64(j, "id"), telegramApiStr(j, "type"), telegramApiStr(j, "title")}; }

TGMessage parseMessage(const nlohmann::json& j) {
  TGMessage m;
  m.messageID = i64(j, "message_id");
  if (auto* from = obj(j, "from")) m.from = parseUser(*from);
  if (auto* chat = obj(j, "chat")) m.chat = parseChat(*chat);
  m.text = telegramApiStr(j, "text");
  m.caption = telegramApiStr(j, "caption");
  if (auto it = j.find("photo"); it != j.end() && it->is_array()) {
    for (const auto& p : *it)
      if (p.is_object()) m.photo.push_back({telegramApiStr(p, "file_id"), i64(p, "file_size")});
  }
  if (auto* voice = obj(j, "voice")) m.voice = TGVoice{telegramApiStr(*voice, "file_id"), i64(*voice, "duration")};
  if (auto it = j.find("entities"); it != j.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      TGEntity ent{telegramApiStr(e, "type"), i64(e, "offset"), i64(e, "length"), std::nullopt};
      if (auto* user = obj(e, "user")) ent.user = parseUser(*user);
      m.entities.push_back(std::move(ent));
    }
  }
  if (auto* reply = obj(j, "reply_to_message")) {
    m.replyTo = TGReplyTo{};
    if (auto* from = obj(*reply, "from")) m.replyTo->from = parseUser(*from);
  }
  return m;
}

Result<nlohmann::json> decodeAnswer(const Result<std::string>& body) {
  if (!body) return fail(body.error());
  auto j = parseJSON(*body);
  if (!j) return fail("telegram: answer does not decode: " + j.error().text());
  return std::move(*j);
}

// A whole number from 0 up whose successor is still an offset.
std::optional<std::int64_t> updateID(const nlohmann::json& u) {
  auto it = u.find("update_id");
  if (it == u.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto id = it->get<std::uint64_t>();
    if (id >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(id);
  }
  if (!it->is_number_integer()) return std::nullopt;
  const auto id = it->get<std::int64_t>();
  if (id < 0 || id == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return id;
}

}  // namespace

bool tgLastingRefusal(const Error& err) {
  const auto* r = errorAs<TelegramRefusal>(err);
  return r != nullptr && r->errorCode >= 400 && r->errorCode <= 499 && r->errorCode != 429;
}

Result<std::string> tgCallRaw(const Context& ctx, std::string_view method, const nlohmann::json& payload) {
  const std::string token = config()->telegramToken;
  if (token.empty()) return fail("telegram_token not configured");
  http::ClientRequest req;
  req.method = "POST";
  req.url = telegramBaseURL() + "/bot" + token + "/" + std::string(method);
  if (!payload.is_null() && !payload.is_discarded()) {
    req.headers.set("Content-Type", "application/json");
    req.body = dumpJSON(payload);  // invalid UTF-8 goes out as U+FFFD
  }
  req.options.timeout = kCallTimeout;
  const std::string url = req.url;
  // A fresh client per call: one stuck connection never holds up another sender.
  auto resp = http::fetch(ctx, std::move(req), kAnswerLimit, http::newCurlTransport());
  if (!resp) return fail(scrubbed(resp.error(), url, token));

  auto answer = parseJSON(resp->body);
  const bool isAnswer = answer && answer->is_object() && answer->contains("ok") && (*answer)["ok"].is_boolean();
  if (!isAnswer) return failf("telegram {}: HTTP {}: not a Bot API answer", method, resp->status);
  if ((*answer)["ok"].get<bool>()) return std::move(resp->body);
  TelegramRefusal refusal{static_cast<int>(i64(*answer, "error_code")), telegramApiStr(*answer, "description")};
  std::string text = maskBotToken(
      fmt::format("telegram {}: {} {}", method, refusal.errorCode, bodyExcerpt(refusal.description)));
  return fail(Error(std::move(text)).withDetail(std::move(refusal)));
}

bool tgJournaledMethod(std::string_view method) {
  static constexpr std::string_view kJournaled[] = {
      "sendMessage",   "sendPhoto",      "sendDocument",    "sendVideo",        "sendAudio",         "sendVoice",
      "sendAnimation", "sendMediaGroup", "editMessageText", "editMessageMedia", "editMessageCaption"};
  for (std::string_view m : kJournaled)
    if (m == method) return true;
  return false;
}

TelegramSend tgSendWithPlainFallback(const Context& ctx, std::string_view method, nlohmann::json payload,
                                     std::int64_t rowID) {
  auto body = tgCallRaw(ctx, method, payload);
  if (body || !payload.is_object() || !payload.contains("parse_mode")) return {std::move(body), std::move(payload)};
  const auto* refusal = errorAs<TelegramRefusal>(body.error());
  if (refusal == nullptr || refusal->errorCode != 400 ||
      toLowerASCII(refusal->description).find(kPlainFallbackMarker) == std::string::npos)
    return {std::move(body), std::move(payload)};
  // The same Markdown would be refused for ever: the text goes out plain, and that counts.
  payload.erase("parse_mode");
  if (rowID > 0) updateReplyPayload(rowID, payload);
  return {tgCallRaw(ctx, method, payload), std::move(payload)};
}

Result<nlohmann::json> tgCallJournaled(std::string_view method, const nlohmann::json& payload) {
  const Context ctx = Context::background();
  if (!tgJournaledMethod(method)) return decodeAnswer(tgCallRaw(ctx, method, payload));
  auto id = enqueueReply(method, payload);
  if (!id) {
    KLOG("[telegram] enqueueReply failed ({}) — proceeding with direct send", id.error().text());
    return decodeAnswer(tgSendWithPlainFallback(ctx, method, payload, 0).body);
  }
  TelegramSend sent = tgSendWithPlainFallback(ctx, method, payload, *id);
  if (!sent.body) {
    markReplyFailed(*id, 0, sent.body.error().text());
    return fail(sent.body.error());
  }
  markReplyDelivered(*id);
  return decodeAnswer(sent.body);
}

TGUpdate parseTGUpdate(const nlohmann::json& j) {
  TGUpdate u;
  if (!j.is_object()) return u;
  u.updateID = i64(j, "update_id");
  if (auto* q = obj(j, "callback_query")) {
    TGCallbackQuery cb;
    cb.id = telegramApiStr(*q, "id");
    if (auto* from = obj(*q, "from")) cb.from = parseUser(*from);
    if (auto* msg = obj(*q, "message")) {
      cb.messageID = i64(*msg, "message_id");
      if (auto* chat = obj(*msg, "chat")) cb.chat = parseChat(*chat);
      cb.messageText = telegramApiStr(*msg, "text");
    }
    cb.data = telegramApiStr(*q, "data");
    u.callback = std::move(cb);
  }
  if (auto* m = obj(j, "message")) u.message = parseMessage(*m);
  return u;
}

TGPoll readTGUpdates(std::string_view body, std::int64_t& offset) {
  TGPoll poll;
  auto answer = parseJSON(body);
  if (!answer || !answer->is_object()) return poll;
  auto it = answer->find("result");
  if (it == answer->end() || !it->is_array()) return poll;
  for (const auto& u : *it) {
    const auto id = u.is_object() ? updateID(u) : std::nullopt;
    if (!id) {
      ++poll.withoutID;
      continue;
    }
    if (*id < offset) continue;
    offset = *id + 1;
    poll.updates.push_back(parseTGUpdate(u));
  }
  return poll;
}

Result<TGPoll> tgGetUpdates(const Context& ctx, std::int64_t& offset) {
  const nlohmann::json payload = {
      {"offset", offset}, {"timeout", 30}, {"allowed_updates", {"message", "callback_query"}}};
  std::string body = TRY(tgCallRaw(ctx, "getUpdates", payload));
  return readTGUpdates(body, offset);
}

Result<std::string> tgDownloadFile(const Context& ctx, std::string_view fileID) {
  std::string body = TRY(tgCallRaw(ctx, "getFile", {{"file_id", fileID}}));
  auto answer = parseJSON(body);
  const nlohmann::json* result = answer && answer->is_object() ? obj(*answer, "result") : nullptr;
  const std::string path = result ? telegramApiStr(*result, "file_path") : std::string();
  if (path.empty()) return fail("no file_path");
  if (result && i64(*result, "file_size") > static_cast<std::int64_t>(kTelegramMaxDownload))
    return failf("file of {} bytes is over the {} byte limit", i64(*result, "file_size"), kTelegramMaxDownload);
  const std::string token = config()->telegramToken;
  http::ClientRequest req;
  req.url = telegramBaseURL() + "/file/bot" + token + "/" + path;
  req.options.timeout = kTelegramDownloadTimeout;
  const std::string url = req.url;
  auto resp = http::fetch(ctx, std::move(req), kTelegramMaxDownload, http::newCurlTransport());
  if (!resp) return fail(scrubbed(resp.error(), url, token));
  if (resp->status != 200) return failf("download: HTTP {}", resp->status);
  return std::move(resp->body);
}

Result<std::string> transcribeWhisper(const Context& ctx, std::string_view audio) {
  const std::string key = config()->openaiKey;
  const std::string boundary = randomHex(16);
  std::string body;
  http::appendFormFile(body, boundary, "file", "voice.ogg", audio);
  http::appendFormField(body, boundary, "model", "whisper-1");
  body += fmt::format("--{}--\r\n", boundary);
  http::ClientRequest req;
  req.method = "POST";
  req.url = openAIBaseURL() + "/v1/audio/transcriptions";
  req.headers.set("Content-Type", "multipart/form-data; boundary=" + boundary);
  req.headers.set("Authorization", "Bearer " + key);
  req.body = std::move(body);
  req.options.timeout = kTranscribeTimeout;
  const std::string url = req.url;
  auto resp = http::fetch(ctx, std::move(req), kTranscriptLimit);
  if (!resp) return fail(scrubbed(resp.error(), url, key));
  auto answer = parseJSON(resp->body);
  if (!answer || !answer->is_object()) return std::string();
  return telegramApiStr(*answer, "text");
}

}  // namespace kelto
