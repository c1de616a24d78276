// Live voice settings, the sealed provider key, the provider dial and the setup acknowledgement.
#include "voice/live_settings.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "base/aes_gcm.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/ws_client.hpp"
#include "core/config.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "models/provider_identity.hpp"
#include "ops/live_key_seal.hpp"
#include "turns/execution_history.hpp"
#include "voice/live_sessions.hpp"
#include "voice/voice_settings.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Returned for a settings or key file that fails its access checks and for an open that fails with
// anything but ENOENT, so the caller learns neither the path nor the cause.
constexpr std::string_view kCannotRead = "cannot read Gemini Live settings";
constexpr std::string_view kInvalid = "invalid Gemini Live settings";
constexpr std::string_view kKeyUnavailable = "Gemini Live credential key unavailable; restore the key file";
constexpr std::string_view kPlimboKeyFixed =
    "Plimbo Live uses the main key from Engine settings; a separate Live key cannot be set or removed here";
// Caps the whole posted JSON at 16 KiB, while the key inside it has its own lower limit of 4096
// bytes, checked after decoding and before trimming.
constexpr size_t kSettingsBodyLimit = 16384;
constexpr size_t kAPIKeyLimit = 4096;
// 1 MiB, compared with the size from fstat before a byte is read.
constexpr size_t kSettingsFileLimit = 1 << 20;
constexpr auto kHandshakeTimeout = std::chrono::seconds(12);
constexpr auto kSetupWriteLimit = std::chrono::seconds(10);
constexpr size_t kProviderReadLimit = 2097152;
// Counts every message read while waiting for the acknowledgement, including those that are
// neither an acknowledgement nor an error.
constexpr int kSetupReplies = 5;
constexpr size_t kPublicErrorRunes = 1200;

// The view lists these in this order, and validation accepts a language only if its code stands
// here. The size is part of the type: a row added without raising 17 does not compile, and a row
// removed without lowering it leaves an entry with an empty code and name.
constexpr std::array<GeminiLiveLanguage, 17> kLanguages = {{
    {"he", "Hebrew"},
    {"en", "English"},
    {"ar", "Arabic"},
    {"ru", "Russian"},
    {"fr", "French"},
    {"es", "Spanish"},
    {"de", "German"},
    {"it", "Italian"},
    {"pt-BR", "Portuguese (Brazil)"},
    {"pt-PT", "Portuguese (Portugal)"},
    {"tr", "Turkish"},
    {"uk", "Ukrainian"},
    {"pl", "Polish"},
    {"nl", "Dutch"},
    {"ja", "Japanese"},
    {"zh-Hans", "Chinese (Simplified)"},
    {"hi", "Hindi"},
}};

// The settings route's GET and POST, one request at a time.
std::mutex& settingsMutex() {
  // Allocated once and never freed, so the mutex stays usable for a request that is still running
  // while static objects are destroyed at exit.
  static auto* mu = new std::mutex;
  return *mu;
}

std::atomic<std::int64_t>& setupWaitMs() {
  // Atomic because a test may store a new value while another thread reads it in
  // waitGeminiLiveSetup. The default of 15000 is in milliseconds.
  static std::atomic<std::int64_t> ms{15000};
  return ms;
}

std::string dataPath(std::string_view name) { return config()->dataDir + "/" + std::string(name); }

// The Plimbo domain names the service's host; a test domain may carry a port, which an endpoint
// may not.
std::string plimboHost() {
  std::string domain = plimboDomain();
  // Without a colon, find gives npos and substr keeps the whole domain; "example.test:8443"
  // becomes "example.test". The cut matters because validateGeminiLiveSettings refuses an endpoint
  // with any port, the built-in one included.
  return domain.substr(0, domain.find(':'));
}

// The flags record only that a part was present, since validation refuses such parts whatever they
// hold. Scheme is lower-cased by the parser; host and path keep their spelling.
struct ParsedEndpoint {
  std::string scheme, host, path;
  bool userInfo = false, port = false, query = false, fragment = false;
};

std::optional<ParsedEndpoint> parseEndpoint(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  ParsedEndpoint p;
  p.scheme = toLowerASCII(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  // The fragment is cut before the query because a '?' after '#' belongs to the fragment. Both go
  // before the search for the slash, so a slash inside them cannot be taken for the start of the
  // path.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    p.fragment = true;
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    p.query = true;
    rest = rest.substr(0, q);
  }
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  p.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  // The last '@' ends the credentials, so in "a@b@host" the host is "host" and not "b@host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    p.userInfo = true;
    authority = authority.substr(at + 1);
  }
  // A bracketed IPv6 address contains colons of its own, so the port is looked for only behind the
  // bracket: "[::1]:443" gives host "::1" with the port flag, "[::1]" gives it without. Anything
  // else behind the bracket sets the flag too.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = std::string(authority.substr(1, close - 1));
    p.port = close + 1 < authority.size();
  } else {
    const auto colon = authority.find(':');
    p.host = std::string(authority.substr(0, colon));
    // A bare trailing colon, as in "host:", counts as a port as well.
    p.port = colon != std::string_view::npos;
  }
  if (p.host.empty()) return std::nullopt;
  return p;
}

bool fileIsSymlink(const std::string& path) {
  // lstat looks at the link itself, where stat would report its target. A path that does not exist
  // gives false, so callers must handle absence separately.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The key file, refused unless it is a private regular file (a link is never followed).
Result<std::array<std::uint8_t, 32>> liveCipherKey(bool mayCreate) {
  const std::string path = dataPath(kGeminiLiveKeyFile);
  auto raw = readGeminiLiveKeyFile(path);
  // A new key is made only when sealing asks for it and the file is truly absent. A link whose
  // target is missing can also look absent, hence the extra test. Any other read failure leaves
  // the file alone, because replacing the key would make the stored cipher impossible to open.
  if (!raw && mayCreate && isNotExist(raw.error()) && !fileIsSymlink(path)) {
    std::array<std::uint8_t, 32> fresh{};
    randomBytes(fresh);
    const std::string_view bytes(reinterpret_cast<const char*>(fresh.data()), fresh.size());
    // Exclusive creation settles a race between two writers: one creates the file, the other fails
    // here and reads the winner's key. Were the file overwritten instead, a key sealed by the
    // first writer could no longer be opened.
    if (auto made = writeFileExclusive(path, bytes, 0600); made) return fresh;
    // Another writer made it first: use what it wrote.
    raw = readGeminiLiveKeyFile(path);
  }
  // AES-256 needs exactly 32 bytes; a shorter or longer file is refused, never padded or cut.
  if (!raw || raw->size() != 32) return fail(std::string(kKeyUnavailable));
  std::array<std::uint8_t, 32> key{};
  std::copy_n(raw->begin(), 32, key.begin());
  OPENSSL_cleanse(raw->data(), raw->size());
  return key;
}

// Language, google_search and key_cipher are written only when set. Loading starts from the
// defaults, where they are empty or false, so leaving them out reads back as the same settings. A
// new optional field needs a default for which that still holds.
ordered_json settingsFileJSON(const GeminiLiveSettings& s) {
  ordered_json j;
  j["enabled"] = s.enabled;
  j["provider"] = s.provider;
  j["endpoint"] = s.endpoint;
  j["model"] = s.model;
  j["voice"] = s.voice;
  j["thinking"] = s.thinking;
  if (!s.language.empty()) j["language"] = s.language;
  if (s.googleSearch) j["google_search"] = true;
  if (!s.keyCipher.empty()) j["key_cipher"] = s.keyCipher;
  return j;
}

// Through a temporary file and a rename, so a reader sees the old file or the new one.
Status writeSettingsFile(const GeminiLiveSettings& s) {
  const std::string dir = config()->dataDir;
  // The temporary file lies in the data folder itself, because rename replaces a file atomically
  // only within one file system. Mode 0600 carries over to the final file.
  auto tmp = writeTempFile(dir, dumpJSONIndent(settingsFileJSON(s), 2) + "\n", 0600, ".gemini-live-");
  if (!tmp) return fail(tmp.error());
  if (::rename(tmp->c_str(), dataPath(kGeminiLiveSettingsFile).c_str()) != 0) {
    // Saved first, since the unlink that follows may overwrite errno.
    const int err = errno;
    ::unlink(tmp->c_str());
    return fail(osError("rename", *tmp, err));
  }
  // The rename is an entry in the directory, so the directory has to be synced for the new file to
  // survive a crash.
  return syncDir(dir);
}

bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::span<const GeminiLiveLanguage> geminiLiveLanguages() { return kLanguages; }

// The match is exact, including case: "pt-BR" is found, "pt-br" is not. An empty code finds
// nothing, which is why validation tests for an empty language first.
std::optional<std::string_view> geminiLiveLanguageName(std::string_view code) {
  for (const GeminiLiveLanguage& l : kLanguages) {
    if (l.code == code) return l.name;
  }
  return std::nullopt;
}

std::string geminiLivePlimboEndpoint() {
  return "wss://" + plimboHost() + "/native/google/ws" + std::string(kGeminiLivePathEnd);
}

std::string geminiLiveGoogleEndpoint() {
  return "wss://" + std::string(kGeminiLiveGoogleHost) + "/ws" + std::string(kGeminiLivePathEnd);
}

GeminiLiveSettings defaultGeminiLiveSettings() {
  // The endpoint is worked out on each call from the current domain. Live starts disabled, so a
  // fresh data folder needs no key.
  return {.enabled = false,
          .provider = "plimbo",
          .endpoint = geminiLivePlimboEndpoint(),
          .model = std::string(kGeminiLiveThinkingModel),
          .voice = "Puck",
          .thinking = "low"};
}

Result<GeminiLiveSettings> loadGeminiLiveSettings() {
  const std::string path = dataPath(kGeminiLiveSettingsFile);
  // A key file that others can read, or that points elsewhere, makes the settings unusable
  // rather than leaving the sealed key to whoever can read it.
  if (const std::string keyPath = dataPath(kGeminiLiveKeyFile); fileIsSymlink(keyPath)) {
    // This check comes first, so it applies even when there is no settings file. A missing key
    // file is accepted, because it is made only when a key is first sealed.
    return fail(std::string(kCannotRead));
  } else if (auto st = checkPrivateFile(keyPath); !st && !isNotExist(st.error())) {
    return fail(std::string(kCannotRead));
  }
  // Fields absent from the file keep these defaults, as readField fills in only what it finds.
  GeminiLiveSettings s = defaultGeminiLiveSettings();
  // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from hanging if the
  // path is a FIFO with no writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return s;
    return fail(std::string(kCannotRead));
  }
  struct stat st {};
  // Type and size are taken from the open descriptor rather than the path, so they describe the
  // very file that is read below, even if the path is replaced in between.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                       static_cast<std::uint64_t>(st.st_size) <= kSettingsFileLimit;
  std::string data;
  if (regular) {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (!regular) return fail(std::string(kCannotRead));
  auto parsed = parseJSON(data);
  if (!parsed || !parsed->is_object()) return fail(std::string(kInvalid));
  const json& j = *parsed;
  const bool ok = readField(j, "enabled", s.enabled, KeyMatch::kFoldCase) &&
                  readField(j, "provider", s.provider, KeyMatch::kFoldCase) &&
                  readField(j, "endpoint", s.endpoint, KeyMatch::kFoldCase) &&
                  readField(j, "model", s.model, KeyMatch::kFoldCase) &&
                  readField(j, "voice", s.voice, KeyMatch::kFoldCase) &&
                  readField(j, "thinking", s.thinking, KeyMatch::kFoldCase) &&
                  readField(j, "language", s.language, KeyMatch::kFoldCase) &&
                  readField(j, "google_search", s.googleSearch, KeyMatch::kFoldCase) &&
                  readField(j, "key_cipher", s.keyCipher, KeyMatch::kFoldCase);
  if (!ok) return fail(std::string(kInvalid));
  // Whatever endpoint the file holds is replaced by the current built-in one, so a changed domain
  // takes effect without rewriting the file and a stale address does not fail validation.
  if (s.provider == "plimbo") {
    s.endpoint = geminiLivePlimboEndpoint();
    s.keyCipher.clear();
  }
  return s;
}

// Checks run in order and the first failure decides the text. No key is looked at here: settings
// without a key can be valid, and openGeminiLiveKey reports a missing one.
Status validateGeminiLiveSettings(const GeminiLiveSettings& s) {
  const auto url = parseEndpoint(s.endpoint);
  // Any explicit port is refused, even ":443" on an otherwise correct endpoint.
  if (!url || url->scheme != "wss" || url->userInfo || url->query || url->fragment || url->port) {
    return fail("use a wss endpoint without credentials, query parameters or a custom port");
  }
  if (s.provider != "google" && s.provider != "plimbo") return fail("select Plimbo or Google");
  if (s.provider == "plimbo") {
    // The built-in endpoint is compared as a whole string, whereas for Google only the host is
    // compared, without regard to case, and the path is left to the suffix check below.
    if (s.endpoint != geminiLivePlimboEndpoint()) return fail("Plimbo Live uses the built-in endpoint");
  } else if (toLowerASCII(url->host) != kGeminiLiveGoogleHost) {
    return fail("direct Google endpoint must use " + std::string(kGeminiLiveGoogleHost));
  }
  if (!url->path.ends_with(kGeminiLivePathEnd)) return fail("use the v1alpha BidiGenerateContent endpoint");
  if (s.model != kGeminiLiveThinkingModel && s.model != kGeminiLivePlainModel) {
    return fail("select an exact supported Gemini Live model");
  }
  if (s.thinking != "low" && s.thinking != "medium" && s.thinking != "high") {
    return fail("thinking must be low, medium or high");
  }
  if (s.voice != "Puck" && s.voice != "Kore") return fail("select Puck or Kore");
  if (!s.language.empty() && !geminiLiveLanguageName(s.language)) {
    return fail("select a supported spoken language");
  }
  return {};
}

Result<std::string> sealGeminiLiveKey(std::string_view key) {
  // Passing true allows the key file to be created here, on the first seal.
  const std::array<std::uint8_t, 32> cipherKey = TRY(liveCipherKey(true));
  auto sealed = aes256GCMSeal(cipherKey, geminiLiveKeyLabel(), key);
  if (!sealed) return fail(std::string(kKeyUnavailable));
  return base64Encode(*sealed);
}

Result<std::string> openGeminiLiveKey(const GeminiLiveSettings& s) {
  // For this provider the main key is read at each call and nothing sealed is used, so a change to
  // it applies to the next dial.
  if (s.provider == "plimbo") {
    std::string key = plimboVoiceKey();
    if (key.empty()) return fail("set the main Plimbo key in Engine settings before using Gemini Live");
    return key;
  }
  if (s.keyCipher.empty()) return fail("set a Google Gemini API key first");
  // Never creates a key file: a fresh random key could not open a cipher made under another one.
  const std::array<std::uint8_t, 32> cipherKey = TRY(liveCipherKey(false));
  auto raw = base64Decode(s.keyCipher);
  // The nonce comes first in the decoded bytes, so anything shorter than a nonce cannot be split.
  if (!raw || raw->size() < kGCMNonceSize) return fail("invalid Gemini Live credential");
  // The label must equal the one given to aes256GCMSeal, because GCM authenticates it; a different
  // label, key or altered byte makes the open fail instead of yielding wrong text.
  auto plain = aes256GCMOpen(cipherKey, geminiLiveKeyLabel(), *raw);
  if (!plain) return fail("cannot decrypt Gemini Live credential");
  return std::move(*plain);
}

ordered_json geminiLiveView(const GeminiLiveSettings& s) {
  const bool plimboKeySet = !plimboVoiceKey().empty();
  const bool plimbo = s.provider == "plimbo";
  ordered_json languages = ordered_json::array();
  for (const GeminiLiveLanguage& l : kLanguages) languages.push_back({{"code", l.code}, {"name", l.name}});
  ordered_json v;
  v["enabled"] = s.enabled;
  v["provider"] = s.provider;
  v["endpoint"] = plimbo ? geminiLivePlimboEndpoint() : s.endpoint;
  v["model"] = s.model;
  v["voice"] = s.voice;
  v["thinking"] = s.thinking;
  v["language"] = s.language;
  v["languages"] = std::move(languages);
  v["google_search"] = s.googleSearch;
  // Tells whether a key is stored, not whether it opens. For "google" a cipher whose key file is
  // gone still shows as set.
  v["key_set"] = plimbo ? plimboKeySet : !s.keyCipher.empty();
  v["key_source"] = plimbo ? "plimbo" : "separate";
  v["plimbo_key_set"] = plimboKeySet;
  v["models"] = {kGeminiLiveThinkingModel, kGeminiLivePlainModel};
  v["max_minutes"] = kGeminiLiveMaxMinutes;
  return v;
}

// Takes the settings by value because it changes its own copy for "plimbo". The result is an open
// socket only; waitGeminiLiveSetup must succeed on it before the provider has accepted the
// session.
Result<std::unique_ptr<ws::Conn>> dialGeminiLive(const Context& ctx, GeminiLiveSettings s) {
  if (s.provider == "plimbo") {
    s.endpoint = geminiLivePlimboEndpoint();
    s.keyCipher.clear();
  }
  // Validation comes before the key is opened and put in a header, so the key goes only to an
  // endpoint that passed the host rules.
  TRY(validateGeminiLiveSettings(s));
  std::string key = TRY(openGeminiLiveKey(s));
  ws::DialOptions options;
  options.handshakeTimeout = kHandshakeTimeout;
  options.readMessageMax = kProviderReadLimit;
  if (s.provider == "plimbo") {
    options.headers.add("Authorization", "Bearer " + key);
  } else {
    options.headers.add("x-goog-api-key", key);
  }
  OPENSSL_cleanse(key.data(), key.size());
#ifdef KELTO_LIVE_CONNECT_HOOK
  // Test builds only: the provider's host is fixed and takes no port, so a loopback fake is
  // reached by connecting elsewhere while the TLS checks still name the endpoint's host.
  if (const char* to = std::getenv("KELTO_LIVE_CONNECT_TO"); to != nullptr && *to != '\0') {
    const std::string_view target = to;
    const auto colon = target.rfind(':');
    const auto port = colon == std::string_view::npos ? std::nullopt : parseInt(target.substr(colon + 1));
    if (port && target.substr(0, colon) == "127.0.0.1") {
      options.connectAddress = "127.0.0.1";
      options.connectPort = static_cast<int>(*port);
    }
  }
#endif
  auto conn = ws::Conn::dial(ctx, s.endpoint, std::move(options));
  if (!conn) {
    // A refusal means the server answered, so its HTTP status is passed on to point at key or
    // access. Other failures get a general text without the underlying detail.
    if (const auto* refused = errorAs<ws::HandshakeRefusal>(conn.error())) {
      return failf(
          "Live handshake failed (HTTP {}); check the provider key and Gemini Live access for this account",
          refused->status);
    }
    return fail("Live connection failed; check the endpoint and network");
  }
  return std::move(*conn);
}

Status waitGeminiLiveSetup(const Context& ctx, ws::Conn& conn, std::string_view setup) {
  if (!conn.writeText(setup, kSetupWriteLimit)) return fail("could not send Live setup");
  // One deadline covers the whole wait, not each message: with 15 seconds, a first reply after 10
  // leaves 5 for the rest.
  conn.setReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(setupWaitMs().load()));
  for (int i = 0; i < kSetupReplies; ++i) {
    auto message = conn.read(ctx);
    if (!message) {
      const auto* closed = errorAs<ws::PeerClose>(message.error());
      if (closed != nullptr && !closed->reason.empty()) {
        return failf("Live setup rejected (code {}): {}", closed->code, closed->reason);
      }
      return fail("Live setup failed; check exact model, key permissions and account quota");
    }
    auto frame = parseJSON(*message);
    // Unreadable or non-object messages are skipped, yet each uses up one of the five replies.
    if (!frame || !frame->is_object()) continue;
    if (frame->contains("setupComplete")) {
      // The deadline stays on the connection, so without this reset the first session read after
      // it would fail.
      conn.setReadDeadline(std::chrono::steady_clock::time_point::max());
      return {};
    }
    if (auto e = frame->find("error"); e != frame->end()) {
      if (e->is_object()) {
        if (auto m = e->find("message");
            m != e->end() && m->is_string() && !m->get_ref<const std::string&>().empty()) {
          return failf("Live setup rejected: {}", m->get_ref<const std::string&>());
        }
      }
      return fail("provider rejected Live setup; check model, key permissions and account quota");
    }
  }
  return fail("provider did not acknowledge Live setup");
}

// The key is replaced first, as a literal, since the general masking need not recognise its form.
// When it cannot be opened, only the general masking applies.
std::string geminiLivePublicError(const GeminiLiveSettings& s, const Error& err) {
  std::string text = err.text();
  if (auto key = openGeminiLiveKey(s); key && !key->empty()) {
    text = replaceAll(text, *key, "[REDACTED]");
    OPENSSL_cleanse(key->data(), key->size());
  }
  text = redactExecutionText(text);
  std::string collapsed;
  bool space = false;
  // A run of blanks becomes one space, written only when another character follows, so leading and
  // trailing blanks vanish: "  a \n b " becomes "a b".
  for (char c : text) {
    if (isSpaceByte(c)) {
      space = true;
      continue;
    }
    if (space && !collapsed.empty()) collapsed += ' ';
    space = false;
    collapsed += c;
  }
  // Cutting comes after masking; a key cut in half beforehand would no longer match the
  // replacement. The length is counted in runes, so no multi-byte character is split.
  if (runeCount(collapsed) > kPublicErrorRunes) collapsed = truncateRunes(collapsed, kPublicErrorRunes) + "…";
  return collapsed;
}

void uiHandleGeminiLiveSettings(http::ResponseWriter& w, http::Request& r) {
  // Held from load to save, so two posts cannot both start from the same stored settings and lose
  // one change.
  std::lock_guard lk(settingsMutex());
  // POST needs the stored settings too, for the sealed key it may keep, so an unreadable file
  // fails both methods with 500.
  auto stored = loadGeminiLiveSettings();
  if (!stored) return jsonError(w, 500, stored.error().text());
  if (r.method == "GET") return jsonResponse(w, 200, geminiLiveView(*stored));
  if (!geminiLivePOST(w, r)) return;
  auto raw = r.readBody(kSettingsBodyLimit);
  auto parsed = raw ? parseJSON(*raw) : Result<json>(fail("no body"));
  // Starts empty rather than from the stored settings: the page has to post the complete form. An
  // omitted model stays empty and fails validation, and an omitted "enabled" means off.
  GeminiLiveSettings posted;
  std::string apiKey;
  bool clearKey = false;
  const bool decoded = parsed && parsed->is_object() &&
                       readField(*parsed, "enabled", posted.enabled, KeyMatch::kFoldCase) &&
                       readField(*parsed, "provider", posted.provider, KeyMatch::kFoldCase) &&
                       readField(*parsed, "endpoint", posted.endpoint, KeyMatch::kFoldCase) &&
                       readField(*parsed, "model", posted.model, KeyMatch::kFoldCase) &&
                       readField(*parsed, "voice", posted.voice, KeyMatch::kFoldCase) &&
                       readField(*parsed, "thinking", posted.thinking, KeyMatch::kFoldCase) &&
                       readField(*parsed, "language", posted.language, KeyMatch::kFoldCase) &&
                       readField(*parsed, "google_search", posted.googleSearch, KeyMatch::kFoldCase) &&
                       readField(*parsed, "api_key", apiKey, KeyMatch::kFoldCase) &&
                       readField(*parsed, "clear_key", clearKey, KeyMatch::kFoldCase);
  if (raw) OPENSSL_cleanse(raw->data(), raw->size());
  if (!decoded) return jsonError(w, 400, "invalid JSON");

  GeminiLiveSettings next = *stored;
  // A sealed key belongs to its provider. Going from Google to Plimbo and back therefore requires
  // entering the Google key again, while a post that keeps the provider and sends no key keeps the
  // stored one.
  if (posted.provider != stored->provider) next.keyCipher.clear();
  next.enabled = posted.enabled;
  next.provider = posted.provider;
  next.endpoint = std::string(trimSpace(posted.endpoint));
  next.model = posted.model;
  next.voice = posted.voice;
  next.thinking = posted.thinking;
  next.language = std::string(trimSpace(posted.language));
  next.googleSearch = posted.googleSearch;
  if (next.provider == "plimbo") {
    next.endpoint = geminiLivePlimboEndpoint();
    next.keyCipher.clear();
  }
  // Runs before any sealing, so rejected settings do not cause a key file to be created.
  if (auto st = validateGeminiLiveSettings(next); !st) return jsonError(w, 400, st.error().text());
  const bool keyGiven = !trimSpace(apiKey).empty();
  if (next.provider == "plimbo" && (clearKey || keyGiven)) return jsonError(w, 400, kPlimboKeyFixed);
  // Clearing wins over a key sent in the same request and also turns Live off, because "google"
  // cannot run without a key.
  if (clearKey) {
    next.keyCipher.clear();
    next.enabled = false;
  } else if (keyGiven) {
    if (apiKey.size() > kAPIKeyLimit) {
      OPENSSL_cleanse(apiKey.data(), apiKey.size());
      return jsonError(w, 400, "API key is too long");
    }
    auto sealed = sealGeminiLiveKey(trimSpace(apiKey));
    OPENSSL_cleanse(apiKey.data(), apiKey.size());
    if (!sealed) return jsonError(w, 500, sealed.error().text());
    next.keyCipher = std::move(*sealed);
  }
  // Live is saved as enabled only if its key can be opened now. Without this, a missing key or
  // lost key file would show up only at the next dial.
  if (next.enabled) {
    auto key = openGeminiLiveKey(next);
    if (!key) return jsonError(w, 400, key.error().text());
    OPENSSL_cleanse(key->data(), key->size());
  }
  if (!writeSettingsFile(next)) return jsonError(w, 500, "cannot save Gemini Live settings");
  // An empty key stops every session. It comes after the save, so a failed write leaves running
  // sessions alone.
  if (!next.enabled) (void)stopGeminiLive("");  // how many stopped is not reported
  jsonResponse(w, 200, geminiLiveView(next));
}

void setGeminiLiveSetupWaitForTesting(std::chrono::milliseconds wait) { setupWaitMs() = wait.count(); }

}  // namespace kelto
