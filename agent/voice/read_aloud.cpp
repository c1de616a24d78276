// Read-aloud: speakable text, parts, the per-row cache and the two routes.
#include "voice/read_aloud.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/serve_content.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "models/content_text.hpp"
#include "models/plimbo_meta.hpp"
#include "models/provider_identity.hpp"
#include "session/session_services.hpp"
#include "voice/helper_client.hpp"
#include "voice/short_voice_job.hpp"
#include "voice/speech_provider.hpp"
#include "voice/speech_synthesis.hpp"
#include "voice/voice_settings.hpp"

namespace kelto {
namespace {

using OJson = nlohmann::ordered_json;

// Turns a stored message into speech part by part and serves the parts as MP3. uiHandleReadAloud
// loads the row, derives speakable text, cuts it and synthesizes the requested part unless the row
// already caches it; uiHandleReadAloudAudio serves from that cache and never synthesizes, so a
// part must be posted for before it is fetched. They meet in the row's read_aloud_key and
// read_aloud_audio: the key hashes the provider base, voice settings and text, so a change to one
// of them puts the old audio out of use. A process-wide set of message ids keeps two requests from
// rewriting one row's cache together.
constexpr std::size_t kRequestLimit = 4096;
constexpr std::size_t kSessionKeyMax = 512;
constexpr auto kSynthesisDeadline = std::chrono::seconds(120);
constexpr std::string_view kChanged = "Voice settings or message changed. Start read-aloud again.";

// Message ids being prepared now, across every page.
struct InFlight {
  // Guards ids and is held just for an insert or erase, not while audio is being made.
  std::mutex mu;
  std::set<std::int64_t> ids;
};
InFlight& inFlight() {
  static auto* s = new InFlight();  // never destroyed: request threads may outlive exit
  return *s;
}

// Holds a message id for the life of one request and gives it back on every return path. A caller
// must test owned(), because construction succeeds even when another request holds the id.
class InFlightClaim {
 public:
  explicit InFlightClaim(std::int64_t id) : id_(id) {
    std::lock_guard lk(inFlight().mu);
    owned_ = inFlight().ids.insert(id).second;
  }
  ~InFlightClaim() {
    // A refused claim must leave the id alone; erasing it would release the request that is still
    // working.
    if (!owned_) return;
    std::lock_guard lk(inFlight().mu);
    inFlight().ids.erase(id_);
  }
  InFlightClaim(const InFlightClaim&) = delete;
  InFlightClaim& operator=(const InFlightClaim&) = delete;
  bool owned() const { return owned_; }

 private:
  std::int64_t id_;
  bool owned_ = false;
};

// Part number to its MP3 in standard base64, as the row stores it. Kept encoded: a hit is served
// by decoding its one part, and a new part joins without the others being decoded again.
using AudioCache = std::map<std::string, std::string>;

bool base64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard base64 with its padding, as a JSON byte string carries it.
bool base64Text(std::string_view s) {
  // Empty text passes with size 0. "QQ==" is cut to "QQ" and passes; "Q===" loses two signs, and
  // the third then fails the alphabet check.
  if (s.size() % 4 != 0) return false;
  std::size_t end = s.size();
  // At most two padding characters, at the end only.
  for (int pad = 0; pad < 2 && end > 0 && s[end - 1] == '='; ++pad) --end;
  for (std::size_t i = 0; i < end; ++i) {
    if (!base64Char(s[i])) return false;
  }
  return true;
}

// The form encodeCache writes, {"<part>":"<base64>",...} without blanks or escapes, scanned member
// by member; `visit` sees each part and its text. False for any other text.
template <class Visit>
bool scanCache(std::string_view t, Visit&& visit) {
  // The cursor shared by both lambdas. take moves it only on a match, so a failed take('}') can be
  // followed by take(',') at the same place.
  std::size_t i = 0;
  auto take = [&](char c) { return i < t.size() && t[i] == c ? (++i, true) : false; };
  auto text = [&](std::string_view& v) {
    if (!take('"')) return false;
    const std::size_t end = t.find('"', i);
    if (end == std::string_view::npos) return false;
    v = t.substr(i, end - i);
    i = end + 1;
    // The search above stops at the first quote, which would be wrong for an escaped one, so text
    // with a backslash is refused and left to the JSON parser.
    return v.find('\\') == std::string_view::npos;
  };
  if (!take('{')) return false;
  if (!take('}')) {
    for (;;) {
      std::string_view key, value;
      if (!text(key) || !take(':') || !text(value)) return false;
      // Members are visited before the rest is known to be well formed. When the scan returns
      // false, callers must discard what they collected.
      visit(key, value);
      if (take('}')) break;
      if (!take(',')) return false;
    }
  }
  // Anything after the closing brace, even a newline, fails the scan.
  return i == t.size();
}

// An undecodable cache counts as empty.
AudioCache decodeCache(const DBBlob& blob) {
  const std::string_view text(reinterpret_cast<const char*>(blob.bytes.data()), blob.bytes.size());
  AudioCache cache;
  bool valid = true;
  const bool scanned = scanCache(text, [&](std::string_view part, std::string_view data) {
    // One part that is not base64 spoils the whole cache: the flag stays false and the result is
    // empty. The parser is not tried then, since it would read the same strings.
    valid = valid && base64Text(data);
    cache[std::string(part)] = std::string(data);
  });
  if (scanned) return valid ? cache : AudioCache{};
  // Any other spelling of the same object, read the slow way.
  cache.clear();
  auto doc = parseJSON(text);
  if (!doc || !doc->is_object()) return {};
  for (const auto& [part, value] : doc->items()) {
    if (!value.is_string() || !base64Text(value.get_ref<const std::string&>())) return {};
    cache[part] = value.get<std::string>();
  }
  return cache;
}

// One part's base64 text, found without copying or checking the others: what a cached part
// costs. Empty when the part is missing, its text is not base64, or the cache is undecodable.
std::string cachedPartText(const DBBlob& blob, const std::string& part) {
  const std::string_view text(reinterpret_cast<const char*>(blob.bytes.data()), blob.bytes.size());
  // A view into the blob, so nothing is copied until the wanted part is known. If a part name
  // occurs twice the last one wins, as it does in decodeCache's map.
  std::string_view found;
  if (scanCache(text, [&](std::string_view key, std::string_view data) {
        if (key == part) found = data;
      }))
    return base64Text(found) ? std::string(found) : std::string();
  AudioCache cache = decodeCache(blob);
  auto it = cache.find(part);
  return it == cache.end() ? std::string() : it->second;
}

std::size_t encodedSize(const AudioCache& cache) {
  // Starts with the two braces. Each member adds four quotes, a colon and a comma, and the comma
  // missing after the last is taken off at the end: {"0":"QUJD"} is 2 + 1 + 4 + 6 - 1 = 12 bytes.
  std::size_t n = 2;
  for (const auto& [part, data] : cache) n += part.size() + data.size() + 6;
  return n - (cache.empty() ? 0 : 1);
}

// Nothing is escaped, because the part names added here are decimal numbers and the data is
// base64. scanCache accepts just this spelling, so a change here without one there sends each read
// through the slower parser.
std::string encodeCache(const AudioCache& cache) {
  std::string out;
  out.reserve(encodedSize(cache));
  out += '{';
  for (const auto& [part, data] : cache) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += part;
    out += "\":\"";
    out += data;
    out += '"';
  }
  out += '}';
  return out;
}

DBBlob blobOf(std::string_view text) {
  DBBlob blob;
  blob.bytes.assign(text.begin(), text.end());
  return blob;
}

// The request's audio, or none: every miss is the same 404 so that nothing is told apart.
std::optional<std::string> cachedPart(const http::Request& r) {
  auto part = parseInt(r.query("part"));
  const std::string key = r.query("key");
  auto db = agentDB();
  if (!part || *part < 0 || key.empty() || !db) return std::nullopt;
  DBBlob blob;
  if (!db->queryRow(r.ctx(),
                    "SELECT read_aloud_audio FROM conversations WHERE id=? AND session_key=? AND "
                    "read_aloud_key=?",
                    dbArgs(parseInt(r.query("message_id")).value_or(0), r.query("session_key"), key), blob))
    return std::nullopt;
  // Writing the parsed number back to text gives the spelling under which the POST route stored
  // the part.
  const std::string text = cachedPartText(blob, std::to_string(*part));
  if (text.empty()) return std::nullopt;
  auto audio = base64Decode(text);
  if (!audio || audio->empty()) return std::nullopt;
  return std::move(*audio);
}

struct PartRequest {
  std::string sessionKey;
  std::int64_t messageID = 0;
  std::int64_t part = 0;
  // May be empty. Otherwise it is the key from an earlier answer, which ties this part to the same
  // text and settings.
  std::string cacheKey;
};

bool decodePartRequest(std::string_view body, PartRequest& out) {
  auto doc = parseJSON(body);
  if (!doc || !doc->is_object()) return false;
  return readField(*doc, "session_key", out.sessionKey) && readField(*doc, "message_id", out.messageID) &&
         readField(*doc, "part", out.part) && readField(*doc, "cache_key", out.cacheKey);
}

}  // namespace

ReadAloudTarget readAloudProvider() {
  // A Plimbo voice key takes precedence over the user's own ElevenLabs key. With neither, or with
  // a blank key, the returned key is empty, and that is what the caller tests.
  if (std::string key = plimboVoiceKey(); !key.empty()) return {plimboSpeechBase(), std::move(key)};
  const auto cfg = config();
  if (cfg->dictationProvider == "elevenlabs") {
    return {speechProviderBase(*cfg), std::string(trimSpace(cfg->dictationKey))};
  }
  return {};
}

std::string readAloudText(std::string_view sessionKey, std::string_view content) {
  static const RE2* images = new RE2(R"(!\[[^\]]*\]\([^\n]*?\))");
  static const RE2* links = new RE2(R"(\[([^\]]+)\]\([^\n]*?\))");
  static const RE2* dataURIs = new RE2(R"(data:[^\s"<>]+)");
  static const RE2* headings = new RE2(R"((?m)^\s{0,3}#{1,6}\s+)");
  FlattenedContent flat = uiFlatten(content);
  if (!flat.ok) return "";
  std::string text = redactSubagentReport(sessionKey, flat.text);
  // Images must go before links: the link pattern also matches the bracketed part of "![cat](u)"
  // and would leave "!cat" to be spoken. Links keep their label, so "[docs](u)" becomes "docs".
  RE2::GlobalReplace(&text, *images, "");
  RE2::GlobalReplace(&text, *links, "\\1");
  RE2::GlobalReplace(&text, *dataURIs, "");
  RE2::GlobalReplace(&text, *headings, "");
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Only doubled marks are dropped: "**bold**" becomes "bold", while "snake_case" and "2 * 3"
    // keep theirs.
    if ((c == '*' || c == '_') && i + 1 < text.size() && text[i + 1] == c) {
      ++i;
      continue;
    }
    // Backticks go but the code between them stays. Dropping NUL also keeps the separator of
    // readAloudCacheKey out of the text.
    if (c == '`' || c == '\0') continue;
    out += c;
  }
  return std::string(trimSpace(out));
}

std::vector<std::string> readAloudParts(std::string_view text) {
  struct Rune {
    std::size_t at, size;
    bool space;
  };
  // Limits count code points while slices need bytes, so each rune's offset and size are kept. The
  // parts joined in order give back the text exactly, with nothing dropped or repeated.
  std::vector<Rune> runes;
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune d = decodeRune(text, i);
    runes.push_back({i, d.size, isSpaceRune(d.rune)});
    i += d.size;
  }
  std::vector<std::string> parts;
  std::size_t from = 0;  // first rune of the remaining text
  while (from < runes.size()) {
    const std::size_t limit = parts.empty() ? kReadAloudFirstPart : kReadAloudPart;
    std::size_t count = runes.size() - from;
    if (count > limit) {
      count = limit;
      // Looks backwards for white space in the last quarter of the part. For a limit of 1000, i
      // runs from 999 down to 750, so the part has 751 to 1000 runes and ends with the space. If
      // none is found, the cut falls at the limit, even inside a word.
      for (std::size_t i = limit - 1; i + 1 > limit * 3 / 4; --i) {
        if (runes[from + i].space) {
          count = i + 1;
          break;
        }
      }
    }
    const Rune& last = runes[from + count - 1];
    parts.emplace_back(text.substr(runes[from].at, last.at + last.size - runes[from].at));
    from += count;
  }
  return parts;
}

std::string readAloudCacheKey(std::string_view base, const ShortVoiceConfig& settings, std::string_view text) {
  // Changing this prefix retires all cached audio at once. The NUL after each field keeps "ab" +
  // "c" from hashing like "a" + "bc". The provider's API key is not included, so replacing it
  // keeps the cache.
  std::string input = "read-aloud-v2";
  input += '\0';
  input += base;
  input += '\0';
  input += shortVoiceSettingsJSON(settings);
  input += '\0';
  input += text;
  return sha256Hex(input);
}

void uiHandleReadAloud(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Cache-Control", "no-store");
  if (!geminiLivePOST(w, r)) return;
  PartRequest req;
  if (!decodePartRequest(readBodyPrefix(r, kRequestLimit), req) || req.messageID < 1 || req.part < 0 ||
      req.sessionKey.empty() || req.sessionKey.size() > kSessionKeyMax)
    return jsonError(w, 400, "Invalid message");
  const ReadAloudTarget target = readAloudProvider();
  if (target.key.empty()) return jsonError(w, 400, "Configure ElevenLabs in Voice settings");
  auto db = agentDB();
  if (!db) return jsonError(w, 503, "Database unavailable");
  // Taken before the row is read and held until the handler returns. The cache is read, extended
  // and written back whole, so two overlapping requests would each drop the other's part. The
  // claim covers the message, so a request for another of its parts also gets 409.
  InFlightClaim claim(req.messageID);
  if (!claim.owned()) return jsonError(w, 409, "This message is already being prepared. Try again shortly.");

  std::string content, storedKey;
  DBBlob storedAudio;
  if (!db->queryRow(r.ctx(),
                    "SELECT content,read_aloud_key,read_aloud_audio FROM conversations WHERE id=? AND "
                    "session_key=? AND role IN ('user','assistant') AND message_kind NOT IN "
                    "('template_start','template_input','context_summary','cycle_start','cycle_receipt')",
                    dbArgs(req.messageID, req.sessionKey), content, storedKey, storedAudio))
    return jsonError(w, 404, "Message not found");
  const std::string text = readAloudText(req.sessionKey, content);
  const std::size_t runes = runeCount(text);
  // Also guarantees that readAloudParts returns at least one part. Content that could not be
  // flattened arrives here as empty text and is refused.
  if (runes < 1 || runes > kReadAloudTextMax)
    return jsonError(w, 400, "Read-aloud supports messages with 1–100,000 text characters");
  const ShortVoiceConfig settings = shortVoiceConfig();
  const std::string cacheKey = readAloudCacheKey(target.base, settings, text);
  // The key is computed from the current row and settings. If it differs from the client's, the
  // part boundaries may have moved, and this part might not continue what was already played.
  if (!req.cacheKey.empty() && req.cacheKey != cacheKey) return jsonError(w, 409, kChanged);
  const std::vector<std::string> parts = readAloudParts(text);
  if (req.part >= static_cast<std::int64_t>(parts.size())) return jsonError(w, 400, "Invalid audio part");
  const std::string partName = std::to_string(req.part);

  const bool cached = storedKey == cacheKey && !cachedPartText(storedAudio, partName).empty();
  if (!cached) {
    // Audio stored under another key is not carried over, so a row never mixes parts of two texts
    // or voices.
    AudioCache cache = storedKey == cacheKey ? decodeCache(storedAudio) : AudioCache{};
    const std::string& partText = parts[static_cast<std::size_t>(req.part)];
    KLOG("[read-aloud] preparing message={} part={}/{} characters={}", req.messageID, req.part + 1, parts.size(),
         runeCount(partText));
    const auto start = std::chrono::steady_clock::now();
    // Detached from the page: a part the user gave up on is still cached for the next request.
    CancelableContext job = withTimeout(
        withValue(withSessionKey(Context::background(), req.sessionKey), plimboWorkflowKey, std::string("read-aloud")),
        kSynthesisDeadline);
    // Runs on each return below. The slot is given back only if it was taken, and job is still
    // alive then because it was declared first.
    struct Release {
      CancelableContext& job;
      bool slot = false;
      ~Release() {
        if (slot) giveVoiceSynthesisSlot();
        job.cancel();
      }
    } release{job};
    // Waiting for a slot and the synthesis share the 120 s of job.ctx, so a long wait leaves less
    // time for the provider.
    if (!takeVoiceSynthesisSlot(job.ctx)) return jsonError(w, 503, "Voice service is busy. Try again shortly.");
    release.slot = true;
    auto audio = synthesizeElevenVoice(job.ctx, target.base, target.key, settings.voiceID, settings.style, partText,
                                       settings.speed);
    if (!audio) return jsonError(w, 502, audio.error().text());
    const std::size_t bytes = audio->size();
    cache[partName] = base64Encode(*audio);
    // Over the limit, the older parts are dropped and the new one kept, because the URL returned
    // below must find it. A dropped part is synthesized again when it is next requested.
    if (encodedSize(cache) > kReadAloudCacheLimit) {
      AudioCache only;
      only[partName] = std::move(cache[partName]);
      cache = std::move(only);
    }
    const std::string encoded = encodeCache(cache);
    // The content condition catches a message edited during synthesis: no row is updated and audio
    // of the old text is not stored under it. The background context lets the save finish after
    // the page has gone.
    auto saved = db->exec(Context::background(),
                          "UPDATE conversations SET read_aloud_key=?,read_aloud_audio=? WHERE id=? AND "
                          "session_key=? AND content=?",
                          dbArgs(cacheKey, blobOf(encoded), req.messageID, req.sessionKey, content));
    if (!saved) return jsonError(w, 500, "Could not save read-aloud audio");
    if (saved->rowsAffected == 0) return jsonError(w, 404, "Message was removed or changed");
    KLOG("[read-aloud] ready message={} part={}/{} bytes={} elapsed_ms={}", req.messageID, req.part + 1,
         parts.size(), bytes,
         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  }
  // The URL carries the cache key, so it stops matching once the row's audio is replaced under
  // another key. The session key alone needs escaping; the other values are numbers and hex.
  jsonResponse(w, 200,
               OJson{{"audio_url", fmt::format("/ui/api/read-aloud/audio?session_key={}&message_id={}&part={}&key={}",
                                               queryEscape(req.sessionKey), req.messageID, req.part, cacheKey)},
                     {"cache_key", cacheKey},
                     {"part", req.part},
                     {"parts", parts.size()}});
}

void uiHandleReadAloudAudio(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Cache-Control", "private, no-store");
  w.header().set("X-Content-Type-Options", "nosniff");
  if (r.method != "GET" && r.method != "HEAD") return plainTextError(w, 405, "Method not allowed");
  // A part evicted or replaced since its POST is a 404 here, and the page has to post for it
  // again.
  auto audio = cachedPart(r);
  if (!audio) return plainTextError(w, 404, "404 page not found");
  // Set after the miss check, so that the 404 text is not labelled as audio.
  w.header().set("Content-Type", "audio/mpeg");
  http::serveBytesContent(w, r, *audio);
}

}  // namespace kelto
