// Dictation: the token mint, the real-time address, the batch relay and the settings test.
#include "voice/dictation.hpp"

#include <array>
#include <chrono>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/multipart.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/json_response.hpp"
#include "models/model_errors.hpp"
#include "models/provider_identity.hpp"
#include "voice/speech_provider.hpp"
#include "voice/voice_settings.hpp"

namespace kelto {
namespace {

using OJson = nlohmann::ordered_json;

constexpr auto kTokenTimeout = std::chrono::seconds(15);
constexpr auto kBatchTimeout = std::chrono::seconds(120);
constexpr std::size_t kTokenAnswerLimit = 64u << 10;
// Both answer limits cap what is read into memory. JSON cut off at the limit no longer parses, so
// it is handled like an undecodable answer.
constexpr std::size_t kBatchAnswerLimit = 4u << 20;
constexpr std::size_t kSessionBodyLimit = 4096;
// Has to agree with the "pcm_16000" audio format in dictationWSURL(); the page is told this same
// number.
constexpr int kSampleRate = 16000;
constexpr auto kSessionLifetime = std::chrono::minutes(14);
constexpr std::string_view kBadUpload = "upload too large or malformed";

std::string trimmedBase(std::string_view base) { return std::string(trimBaseURL(base)); }

struct LanguagePair {
  std::string_view from, to;
};
// The `from` codes must be lower case, since dictationLanguageCode() lowers its input before
// comparing.
constexpr std::array<LanguagePair, 16> kLanguageCodes{{{"heb", "he"},
                                                       {"eng", "en"},
                                                       {"ara", "ar"},
                                                       {"rus", "ru"},
                                                       {"fra", "fr"},
                                                       {"spa", "es"},
                                                       {"deu", "de"},
                                                       {"ita", "it"},
                                                       {"por", "pt"},
                                                       {"nld", "nl"},
                                                       {"tur", "tr"},
                                                       {"pol", "pl"},
                                                       {"ukr", "uk"},
                                                       {"jpn", "ja"},
                                                       {"zho", "zh"},
                                                       {"kor", "ko"}}};

// The request body with its size bounded: past the limit the read fails, so the form reader
// reports the body as malformed.
class LimitedSource {
 public:
  LimitedSource(http::Request& r, std::size_t limit) : r_(r), limit_(limit) {}
  Result<size_t> operator()(std::span<char> out) {
    // Keeps the failure lasting: once over the limit, each further read fails too and room below
    // cannot wrap around.
    if (taken_ > limit_) return fail("http: request body too large");
    // One byte past the limit is asked for, so that a body of exactly the limit still ends.
    const std::size_t room = limit_ + 1 - taken_;
    // With a limit of 100 and 98 bytes taken, room is 3. Reading 2 reaches exactly 100, and the
    // next call asks for 1 byte and finds the end. Reading 3 makes 101 and fails.
    const std::size_t n = TRY(r_.readSome(out.first(std::min(out.size(), room))));
    taken_ += n;
    if (taken_ > limit_) return fail("http: request body too large");
    return n;
  }

 private:
  http::Request& r_;
  std::size_t limit_;
  std::size_t taken_ = 0;
};

struct Upload {
  std::string body;  // the relayed form: the file part, then the fields are put before it
  std::string language;
  bool hasFile = false;
};

// Reads the browser's form straight into the form sent on: the recording is held once.
Status readUpload(http::Request& r, std::string_view boundary, Upload& up) {
  auto reader = TRY(http::MultipartReader::open(r.headers.get("Content-Type"),
                                                LimitedSource(r, kDictationUploadLimit)));
  // Reserving up front avoids regrowing the buffer, and so copying the recording, as it fills. The
  // extra 1024 bytes leave space for the part headers and the fields added later. A declared
  // length above the limit reserves nothing.
  if (r.contentLength && *r.contentLength <= kDictationUploadLimit) up.body.reserve(*r.contentLength + 1024);
  TRY(reader.firstPart());
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    const std::string& name = reader.formName();
    // Only the first "file" part that has a file name is relayed. Later ones, and a "file" part
    // without a name, are passed over by nextPart().
    if (name == "file" && !up.hasFile && !reader.fileName().empty()) {
      up.hasFile = true;
      http::appendFormFileHeader(up.body, boundary, "file", reader.fileName());
      for (;;) {
        const std::size_t n = TRY(reader.read(buf));
        if (n == 0) break;
        up.body.append(buf.data(), n);
      }
      // This line break ends the part's content; the closing boundary added by uiHandleDictation()
      // relies on it.
      up.body += "\r\n";
    } else if (name == "language") {
      std::string value;
      for (;;) {
        const std::size_t n = TRY(reader.read(buf));
        if (n == 0) break;
        value.append(buf.data(), n);
      }
      // If the form repeats the field, the last value wins. The field may come before or after the
      // recording.
      up.language = toLowerASCII(trimSpace(value));
    }
    if (!TRY(reader.nextPart())) break;
  }
  return {};
}

}  // namespace

DictationTarget dictationTarget(const Config& cfg) {
  if (cfg.dictationProvider == "plimbo") {
    // The key counts only while the UI provider is the same one. Otherwise the target has an
    // address but an empty key, which callers treat as not configured.
    std::string key = uiProvider(cfg) == "plimbo" ? std::string(trimSpace(cfg.openaiCompatKey)) : "";
    return {plimboSpeechBase(), std::move(key)};
  }
  if (cfg.dictationProvider == "elevenlabs") {
    return {speechProviderBase(cfg), std::string(trimSpace(cfg.dictationKey))};
  }
  // An unknown or empty provider gives an empty base and key, so callers check both strings rather
  // than an error.
  return {};
}

// Each of these calls reads the configuration again, so the handlers below, which need address and
// key to match, take one DictationTarget instead.
std::string dictationBase() { return dictationTarget(*config()).base; }
std::string dictationKey() { return dictationTarget(*config()).key; }
bool dictationEnabled() {
  const DictationTarget t = dictationTarget(*config());
  return !t.base.empty() && !t.key.empty();
}

std::string dictationLanguageCode(std::string_view code) {
  const std::string lower = toLowerASCII(code);
  for (const LanguagePair& p : kLanguageCodes) {
    if (lower == p.from) return std::string(p.to);
  }
  // An unlisted code comes back exactly as given: "HEB" becomes "he", while "en" and "SWE" stay as
  // they are.
  return std::string(code);
}

Result<std::string> mintDictationToken(std::string_view base, std::string_view key) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = trimmedBase(base) + std::string(kSpeechRealtimeTokenPath);
  req.headers.set(kSpeechKeyHeader, key);
  req.options.timeout = kTokenTimeout;
  // The key travels in a header, so a redirect must not carry it to another address. A 3xx answer
  // ends in the general HTTP error at the bottom.
  req.options.followRedirects = false;
  // A page that closes does not cut the mint short: its own time-out bounds it.
  auto resp = TRY(http::defaultTransport()->roundTrip(Context::background(), std::move(req)));
  // Read before the status is looked at, because both the token and the error message come out of
  // the body.
  const std::string body = resp.body ? resp.body->readUpTo(kTokenAnswerLimit) : std::string();
  if (resp.body) resp.body->close();
  if (resp.status == 401 || resp.status == 403) {
    return failf("rejected (HTTP {}) — wrong or revoked key", resp.status);
  }
  if (resp.status < 300) {
    std::string token;
    if (auto doc = parseJSON(body); doc && doc->is_object()) (void)readField(*doc, "token", token);
    // An unparsable body, a body that is not an object and a missing token all end here, although
    // the HTTP status was a success.
    if (token.empty()) return fail("no token in the answer");
    return token;
  }
  return failf("HTTP {} — {}", resp.status, apiErrorMessage(body));
}

std::string dictationWSURL(std::string_view base, std::string_view token, std::string_view language) {
  std::string url(base);
  if (url.starts_with("https://")) {
    url = "wss://" + url.substr(8);
  } else if (url.starts_with("http://")) {
    url = "ws://" + url.substr(7);
  }
  // Keys in sorted order, as the provider's examples and our tests expect them.
  std::vector<std::pair<std::string_view, std::string>> query{
      {"audio_format", "pcm_16000"}, {"commit_strategy", "vad"}, {"include_timestamps", "false"}};
  const std::string lang = toLowerASCII(trimSpace(language));
  if (!lang.empty()) query.emplace_back("language_code", lang);
  query.emplace_back("model_id", "scribe_v2_realtime");
  query.emplace_back("sample_rate", std::to_string(kSampleRate));
  // Hebrew is paired with English and any other language with Hebrew: "he" gives "en", while "en"
  // and "fr" give "he". With no language, both language parameters are left out.
  if (!lang.empty()) query.emplace_back("secondary_languages", lang == "he" ? "en" : "he");
  // The page connects with this short token in the address; the provider key itself never goes
  // into the URL.
  query.emplace_back("token", std::string(token));
  query.emplace_back("vad_silence_threshold_secs", "1.2");
  url += kSpeechRealtimeSTTPath;
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (i > 0) url += '&';
    url += queryEscape(query[i].first);
    url += '=';
    url += queryEscape(query[i].second);
  }
  return url;
}

Result<std::string> testDictation(std::string_view provider, std::string_view key, std::string_view base) {
  const auto cfg = config();
  const std::string chosen = toLowerASCII(trimSpace(provider));
  std::string useBase, useKey;
  // For this provider the key and address passed in are ignored.
  if (chosen == "plimbo") {
    useBase = plimboSpeechBase();
    useKey = plimboVoiceKey();
  } else if (chosen == "elevenlabs") {
    const std::string storedBase = speechProviderBase(*cfg);
    useBase = trimmedBase(base);
    if (useBase.empty()) useBase = storedBase;
    useKey = std::string(trimSpace(key));
    if (useKey.empty()) {
      // The stored key belongs to the stored address: another address must bring its own.
      if (useBase != storedBase) return fail("enter the key to test another address");
      useKey = std::string(trimSpace(cfg->dictationKey));
    }
  } else {
    return fail("pick a provider first");
  }
  if (useKey.empty()) return fail("no key");
  // The test is a real mint whose token is thrown away. On success the caller gets the address
  // that was actually used, which may be the stored one.
  TRY(mintDictationToken(useBase, useKey));
  return useBase;
}

void uiHandleDictationSession(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return jsonError(w, 405, "method not allowed");
  std::string language;
  // Only a prefix is read, so a longer body is cut, fails to parse and leaves the language empty
  // instead of failing the request.
  if (auto doc = parseJSON(readBodyPrefix(r, kSessionBodyLimit)); doc && doc->is_object()) {
    // Undecodable counts as empty: the session is still worth having.
    if (!readField(*doc, "language", language)) language.clear();
  }
  const auto cfg = config();
  const DictationTarget target = dictationTarget(*cfg);
  // Being switched off is a normal answer with status 200, not an error, so the page can tell it
  // from a failed mint.
  if (target.base.empty() || target.key.empty()) return jsonResponse(w, 200, OJson{{"mode", "off"}});
  if (cfg->dictationBatchOnly)
    return jsonResponse(w, 200, OJson{{"mode", "batch"}, {"provider", cfg->dictationProvider}});
  auto token = mintDictationToken(target.base, target.key);
  if (!token) {
    KLOG("[dictation] token: {}", token.error().text());
    return jsonError(w, 502, "dictation token: " + token.error().text());
  }
  // Counted from this server's clock once the token has arrived, and sent as milliseconds since
  // the epoch: 14 minutes puts it 840000 ms ahead.
  const auto expires = std::chrono::system_clock::now() + kSessionLifetime;
  jsonResponse(w, 200,
               OJson{{"mode", "realtime"},
                     {"provider", cfg->dictationProvider},
                     {"url", dictationWSURL(target.base, *token, language)},
                     {"sampleRate", kSampleRate},
                     {"expiresAt",
                      std::chrono::duration_cast<std::chrono::milliseconds>(expires.time_since_epoch()).count()}});
}

void uiHandleDictation(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return jsonError(w, 405, "method not allowed");
  const auto cfg = config();
  const DictationTarget target = dictationTarget(*cfg);
  if (target.base.empty() || target.key.empty()) return jsonError(w, 400, "dictation is not configured");
  // Turns away a body that declares itself too large before any of it is read. One without a
  // declared length is caught by LimitedSource while reading.
  if (r.contentLength && *r.contentLength > kDictationUploadLimit) return jsonError(w, 400, kBadUpload);

  // Chosen before the upload is read, because readUpload() writes it into the outgoing form as it
  // goes. It is random because the recording's bytes are copied unescaped and must not contain it.
  const std::string boundary = randomHex(16);
  Upload up;
  if (!readUpload(r, boundary, up)) return jsonError(w, 400, kBadUpload);
  if (!up.hasFile) return jsonError(w, 400, "file is required");
  std::string fields;
  http::appendFormField(fields, boundary, "model_id", kSpeechSTTModel);
  if (!up.language.empty()) http::appendFormField(fields, boundary, "language_code", up.language);
  http::appendFormField(fields, boundary, "tag_audio_events", "false");
  http::appendFormField(fields, boundary, "diarize", "false");
  // The language may arrive after the recording, so the fields can only be built now. Inserting
  // them shifts the recording within its buffer instead of building a second body.
  up.body.insert(0, fields);
  up.body += "--" + boundary + "--\r\n";

  http::ClientRequest req;
  req.method = "POST";
  req.url = target.base + std::string(kSpeechBatchSTTPath);
  req.headers.set(kSpeechKeyHeader, target.key);
  req.headers.set("Content-Type", "multipart/form-data; boundary=" + boundary);
  req.body = std::move(up.body);
  req.options.timeout = kBatchTimeout;
  req.options.followRedirects = false;
  const auto start = std::chrono::steady_clock::now();
  // Not tied to the browser's request: if the page goes away, the call still runs until it ends or
  // reaches its 120 second limit.
  auto resp = http::defaultTransport()->roundTrip(Context::background(), std::move(req));
  if (!resp) return jsonError(w, 502, "speech-to-text: " + resp.error().text());
  const std::string answer = resp->body ? resp->body->readUpTo(kBatchAnswerLimit) : std::string();
  if (resp->body) resp->body->close();
  // Measured after the answer has been read, so it covers sending the recording, the transcription
  // and the download.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // Redirects are not followed, so a 3xx answer counts as a failure here as well.
  if (resp->status >= 300) {
    return jsonError(w, 502, fmt::format("speech-to-text HTTP {} — {}", resp->status, apiErrorMessage(answer)));
  }
  std::string text, language;
  // A success whose body does not decode still gives the page a 200, with empty text and language.
  if (auto doc = parseJSON(answer); doc && doc->is_object()) {
    // A field of another type reads as empty, like an answer that does not decode.
    if (!readField(*doc, "text", text)) text.clear();
    if (!readField(*doc, "language_code", language)) language.clear();
  }
  jsonResponse(w, 200,
               OJson{{"text", std::string(trimSpace(text))},
                     {"provider", cfg->dictationProvider},
                     {"model", kSpeechSTTModel},
                     {"language", dictationLanguageCode(language)},
                     {"ms", ms}});
}

}  // namespace kelto
