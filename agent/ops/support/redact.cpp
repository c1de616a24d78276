// What the support bundle does to keep secrets out: secret names, credential files, the
// redactor over texts, JSON values and documents, and log lines.
#include "ops/support/redact.hpp"

#include <algorithm>

#include <re2/re2.h>

#include "base/aes_gcm.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "turns/credential_masks.hpp"
#include "turns/execution_history.hpp"

namespace kelto {

using nlohmann::json;

// Decides what counts as a secret and removes it from texts, JSON values, JSON documents and log
// lines. Names are judged first: discover() walks data and stores the strings found under
// secret-named members, and freeze() turns that set into a lookup table. The const methods then
// replace the stored strings exactly and run fixed patterns for what was never stored. The order
// matters: remember, then freeze, then redact, since before freeze() no stored string is replaced
// and after it none is accepted.
bool supportSecretField(std::string_view name) {
  // One spelling for all rules below: "X-Api-Key" becomes "x_api_key" and is caught by the "_key"
  // ending, while "accessToken" becomes "accesstoken" and is caught as a whole name.
  std::string n = toLowerASCII(replaceAll(name, "-", "_"));
  // These names end in "_key" and would be taken for secrets by the last rule, so they must be let
  // through before any other test.
  for (std::string_view never : {"dedupe_key", "session_key", "idempotency_key", "parent_session_key",
                                 "source_session_key", "target_session_key"}) {
    if (n == never) return false;
  }
  for (std::string_view part : {"password", "passwd", "secret", "cipher", "credential"}) {
    if (n.find(part) != std::string::npos) return true;
  }
  // Matched as whole names because as parts they would hit harmless fields: "max_tokens" contains
  // "token" but stays readable.
  for (std::string_view whole : {"authorization", "cookie", "set_cookie", "token", "key", "headers", "env",
                                 "privatekey", "apikey", "accesstoken", "refreshtoken"}) {
    if (n == whole) return true;
  }
  return n.ends_with("_token") || n.ends_with("_key");
}

// A listed folder anywhere on the path condemns all below it, so ".ssh/config" is a credential
// whatever the file is called. The folder names are compared with case; the rules after them look
// at the last component alone, in lower case.
bool supportCredentialFile(std::string_view relPath) {
  const std::vector<std::string> parts = split(relPath, "/");
  for (const std::string& p : parts) {
    if (p == ".ssh" || p == "git-cred" || p == "agent_keys") return true;
  }
  const std::string name = toLowerASCII(parts.empty() ? std::string(relPath) : parts.back());
  for (std::string_view whole :
       {"database.env", ".database-migration-request.json", ".env", ".netrc", ".npmrc", "webui_sessions.json",
        "tui-session.json", "cookies", "cookies.sqlite", "login data"}) {
    if (name == whole) return true;
  }
  // Prefixes also take in variants such as ".env.local" and "id_rsa.pub".
  for (std::string_view start : {".env.", "id_rsa", "id_ed25519", "id_ecdsa", "id_dsa"}) {
    if (name.starts_with(start)) return true;
  }
  if (name.find("credential") != std::string::npos || name.find("secret") != std::string::npos) return true;
  for (std::string_view end : {".key", ".pem", ".p12", ".pfx", ".keystore"}) {
    if (name.ends_with(end)) return true;
  }
  return false;
}

Result<json> supportDecodeJSON(std::string_view bytes) { return parseJSON(bytes); }

// The nonce is the front of the decoded bytes, so the length is checked before opening. A wrong
// key, a different aad and altered bytes all end in the same "cannot decrypt", because GCM reports
// no more than a failed tag.
Result<std::string> supportOpenCipher(std::span<const std::uint8_t, 32> key, std::string_view b64,
                                      std::string_view aad) {
  auto raw = base64Decode(b64);
  if (!raw) return fail("invalid base64");
  if (raw->size() < kGCMNonceSize) return fail("ciphertext too short");
  auto plain = aes256GCMOpen(key, aad, *raw);
  if (!plain) return fail("cannot decrypt");
  return std::move(*plain);
}

// Very short strings are refused because replacing them everywhere would shred ordinary text. The
// redaction mark is refused too, so data that was already redacted adds nothing.
void supportRedactor::rememberText(std::string_view s) {
  if (frozen_ || s.size() < 4 || s.size() > kMaxRedactedLine || s == kRedacted) return;
  secrets_.emplace(s);
}

void supportRedactor::remember(const json& v) {
  if (v.is_string()) {
    rememberText(v.get_ref<const std::string&>());
  } else if (v.is_array() || v.is_object()) {
    for (const json& e : v) remember(e);
  }
}

// Under a secret name all strings at any depth are remembered; under other names the search goes
// on. {"db":{"password":"hunter22","port":5432}} yields just "hunter22", as numbers are not
// remembered.
void supportRedactor::discover(const json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (supportSecretField(it.key())) {
        remember(it.value());
      } else {
        discover(it.value());
      }
    }
  } else if (v.is_array()) {
    for (const json& e : v) discover(e);
  }
}

// Rebuilds the table from the set. Taking s[0] is valid because rememberText() admits no string
// under 4 bytes. Longest first matters when one secret begins another: with "abcd" tried before
// "abcd1234", the tail "1234" would stay in the output.
void supportRedactor::freeze() {
  frozen_ = true;
  for (auto& list : byFirst_) list.clear();
  for (const std::string& s : secrets_) byFirst_[static_cast<unsigned char>(s[0])].push_back(s);
  for (auto& list : byFirst_) {
    std::sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
  }
}

// One pass from left to right; inserted marks are not scanned again. With "abcd" and "abcd1234"
// stored, "x=abcd1234;" becomes "x=[REDACTED];".
std::string supportRedactor::replaceSecrets(std::string_view s) const {
  if (!frozen_ || secrets_.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto& list = byFirst_[static_cast<unsigned char>(s[i])];
    bool hit = false;
    for (const std::string& secret : list) {
      if (s.compare(i, secret.size(), secret) == 0) {
        out += kRedacted;
        i += secret.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += s[i++];
  }
  return out;
}

namespace {

// Group 1 keeps the name, separator, opening quote and any scheme word; the value runs to a space,
// quote, comma, ampersand, semicolon or brace. api_key="abc123" becomes api_key="[REDACTED]". The
// pattern is built on first use and kept until exit.
const RE2& assignmentPattern() {
  static const auto* re = new RE2(
      R"((?i)(["']?(?:password|passwd|api[_-]?key|access[_-]?token|refresh[_-]?token|client[_-]?secret|secret|authorization|cookie)["']?\s*[:=]\s*["']?(?:(?:bearer|basic)\s+)?)[^\s"'&,;}]+)");
  return *re;
}

// The six-character minimum leaves a phrase like "basic auth" alone.
const RE2& schemePattern() {
  static const auto* re = new RE2(R"((?i)\b(bearer|basic)\s+[A-Za-z0-9+/=_.\-]{6,})");
  return *re;
}

// Keeps the user name and hides the password: "://app:pw@db" becomes "://app:[REDACTED]@db".
const RE2& urlPattern() {
  static const auto* re = new RE2(R"((://[^\s/:@]+:)[^\s/@]+@)");
  return *re;
}

const RE2& queryPattern() {
  static const auto* re = new RE2(R"((?i)([?&](?:key|token|api_key|access_token|password|secret)=)[^&#\s]+)");
  return *re;
}

}  // namespace

// Stored secrets go first, while the text is still intact: a pattern that cut out part of one
// would keep the exact search from finding the rest. The later patterns may meet a mark already in
// place; "password=[REDACTED]" comes out unchanged.
std::string supportRedactor::text(std::string_view s) const {
  std::string out = replaceSecrets(s);
  out = maskCredentialTokens(redactPrivateKeyBlocks(out));
  RE2::GlobalReplace(&out, assignmentPattern(), "\\1[REDACTED]");
  RE2::GlobalReplace(&out, schemePattern(), "\\1 [REDACTED]");
  RE2::GlobalReplace(&out, urlPattern(), "\\1[REDACTED]@");
  RE2::GlobalReplace(&out, queryPattern(), "\\1[REDACTED]");
  return out;
}

json supportRedactor::value(const json& v) const {
  if (v.is_array()) {
    json out = json::array();
    for (const json& e : v) out.push_back(value(e));
    return out;
  }
  if (v.is_object()) {
    json out = json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      const json& m = it.value();
      // Null and empty values stay visible under a secret name, so a reader can tell an unset
      // secret from a set one.
      const bool blank = m.is_null() || (m.is_string() && m.get_ref<const std::string&>().empty());
      out[it.key()] = supportSecretField(it.key()) && !blank ? json(kRedacted) : value(m);
    }
    return out;
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.starts_with('{') || s.starts_with('[')) {
      // A string that is itself JSON is redacted by its member names, which plain text patterns
      // would miss. If it does not parse, it is treated as text.
      if (auto inner = supportDecodeJSON(s)) return json(dumpJSON(value(*inner)));
    }
    return json(text(s));
  }
  return v;
}

namespace {

// Writes a document back as it is read, event by event, so nothing is reparsed into numbers:
// the redactor decides each string and each secret-named member's value.
class LiteralRewriter final : public nlohmann::json_sax<json> {
 public:
  explicit LiteralRewriter(const supportRedactor& red) : red_(red) {}

  bool null() override { return scalar("null", true); }
  bool boolean(bool v) override { return scalar(v ? "true" : "false", false); }
  bool number_integer(number_integer_t v) override { return scalar(std::to_string(v), false); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(std::to_string(v), false); }
  // Uses the literal from the input, since printing the parsed double could change its digits.
  bool number_float(number_float_t, const string_t& literal) override { return scalar(literal, false); }
  bool string(string_t& v) override {
    if (skip_ > 0) return true;
    // On false, startValue() has already written the mark in place of this string.
    if (!startValue(v.empty())) return true;
    // A text holding JSON is rewritten the same way, as value() does.
    if (v.starts_with('{') || v.starts_with('[')) {
      if (auto inner = red_.jsonText(v)) {
        out_ += dumpJSON(json(*inner));
        return true;
      }
    }
    out_ += dumpJSON(json(red_.text(v)));
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open('{', true); }
  bool end_object() override { return close('}'); }
  bool start_array(std::size_t) override { return open('[', false); }
  bool end_array() override { return close(']'); }
  // Writes the comma between members, and notes whether the value that follows belongs to a secret
  // name.
  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    out_ += dumpJSON(json(k));
    out_ += ':';
    secretNext_ = supportSecretField(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  std::string take() { return std::move(out_); }

 private:
  // Before a value: its comma in an array, and whether it is written (false: a secret-named
  // member's value, written as the redaction mark). blank: null or an empty text, kept as is.
  bool startValue(bool blank) {
    if (!inObject_.empty() && !inObject_.back()) {
      if (!first_.back()) out_ += ',';
      first_.back() = false;
    }
    // Reading the flag also clears it, so it applies to one value and not to the next.
    const bool secret = std::exchange(secretNext_, false);
    if (secret && !blank) {
      out_ += dumpJSON(json(kRedacted));
      return false;
    }
    return true;
  }
  bool scalar(std::string_view text, bool blank) {
    if (skip_ > 0) return true;
    if (startValue(blank)) out_ += text;
    return true;
  }
  // A container under a secret name is replaced by one mark, and skip_ then counts the nesting
  // until its end. In {"secret":{"a":[1]},"b":2} it goes 1, 2, 1, 0, and the output is
  // {"secret":"[REDACTED]","b":2}.
  bool open(char c, bool object) {
    if (skip_ > 0 || !startValue(false)) {
      ++skip_;
      return true;
    }
    out_ += c;
    inObject_.push_back(object);
    first_.push_back(true);
    return true;
  }
  bool close(char c) {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    out_ += c;
    inObject_.pop_back();
    first_.pop_back();
    return true;
  }

  const supportRedactor& red_;
  std::string out_;
  // Parallel stacks with one entry per container that was written; skipped containers are not
  // pushed, so close() must not pop for them.
  std::vector<bool> inObject_, first_;
  int skip_ = 0;  // depth inside a container that is redacted whole
  bool secretNext_ = false;
};

}  // namespace

Result<std::string> supportRedactor::jsonText(std::string_view document) const {
  // The same refusals as a decode (depth, trailing bytes), before any event is written.
  TRY(supportDecodeJSON(document));
  LiteralRewriter rw(*this);
  if (!json::sax_parse(document, &rw)) return fail("not one JSON value");
  return rw.take();
}

// Memory stays bounded: a line is gathered across reads up to the limit, and past it the bytes are
// thrown away until the newline.
Status supportRedactor::lines(ByteWriter& out, ByteReader& in) const {
  std::string buf(64 * 1024, '\0');
  std::string line;
  bool oversized = false, inKey = false;
  auto emit = [&]() -> Status {
    if (oversized) {
      oversized = false;
      line.clear();
      return out.write(std::string(kOversizedLine) + "\n");
    }
    const bool begins =
        line.find("-----BEGIN") != std::string::npos && line.find("PRIVATE KEY-----") != std::string::npos;
    const bool ends =
        line.find("-----END") != std::string::npos && line.find("PRIVATE KEY-----") != std::string::npos;
    Status st;
    // Inside a key block nothing is written, the END line included; its notice went out at the
    // BEGIN line.
    if (inKey) {
      if (ends) inKey = false;
    } else if (begins) {
      st = out.write(std::string(kPrivateKeyRedacted) + "\n");
      // The END marker must come after the BEGIN one on the same line to close the block there.
      inKey = !(ends && line.rfind("-----END") > line.find("-----BEGIN"));
    } else {
      st = out.write(text(line));
    }
    line.clear();
    return st;
  };
  for (;;) {
    std::size_t n = TRY(in.read(buf.data(), buf.size()));
    if (n == 0) break;
    std::string_view chunk(buf.data(), n);
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      // The piece keeps its newline, which therefore reaches the output with the line.
      const std::string_view piece = chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1);
      chunk.remove_prefix(piece.size());
      if (!oversized) {
        line.append(piece);
        // The newline does not count towards the limit: exactly 1 MiB of text plus its newline
        // still passes.
        if (line.size() > kMaxRedactedLine + (line.ends_with('\n') ? 1 : 0)) {
          oversized = true;
          line.clear();
        }
      }
      if (piece.ends_with('\n')) TRY(emit());
    }
  }
  // The last line may lack a newline and still has to be written or reported as oversized.
  if (!line.empty() || oversized) TRY(emit());
  return {};
}

}  // namespace kelto
