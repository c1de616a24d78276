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

bool supportSecretField(std::string_view name) {
  std::string n = toLowerASCII(replaceAll(name, "-", "_"));
  for (std::string_view never : {"dedupe_key", "session_key", "idempotency_key", "parent_session_key",
                                 "source_session_key", "target_session_key"}) {
    if (n == never) return false;
  }
  for (std::string_view part : {"password", "passwd", "secret", "cipher", "credential"}) {
    if (n.find(part) != std::string::npos) return true;
  }
  for (std::string_view whole : {"authorization", "cookie", "set_cookie", "token", "key", "headers", "env",
                                 "privatekey", "apikey", "accesstoken", "refreshtoken"}) {
    if (n == whole) return true;
  }
  return n.ends_with("_token") || n.ends_with("_key");
}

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

Result<std::string> supportOpenCipher(std::span<const std::uint8_t, 32> key, std::string_view b64,
                                      std::string_view aad) {
  auto raw = base64Decode(b64);
  if (!raw) return fail("invalid base64");
  if (raw->size() < kGCMNonceSize) return fail("ciphertext too short");
  auto plain = aes256GCMOpen(key, aad, *raw);
  if (!plain) return fail("cannot decrypt");
  return std::move(*plain);
}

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

const RE2& assignmentPattern() {
  static const auto* re = new RE2(
      R"((?i)(["']?(?:password|passwd|api[_-]?key|access[_-]?token|refresh[_-]?token|client[_-]?secret|secret|authorization|cookie)["']?\s*[:=]\s*["']?(?:(?:bearer|basic)\s+)?)[^\s"'&,;}]+)");
  return *re;
}

const RE2& schemePattern() {
  static const auto* re = new RE2(R"((?i)\b(bearer|basic)\s+[A-Za-z0-9+/=_.\-]{6,})");
  return *re;
}

const RE2& urlPattern() {
  static const auto* re = new RE2(R"((://[^\s/:@]+:)[^\s/@]+@)");
  return *re;
}

const RE2& queryPattern() {
  static const auto* re = new RE2(R"((?i)([?&](?:key|token|api_key|access_token|password|secret)=)[^&#\s]+)");
  return *re;
}

}  // namespace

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
      const bool blank = m.is_null() || (m.is_string() && m.get_ref<const std::string&>().empty());
      out[it.key()] = supportSecretField(it.key()) && !blank ? json(kRedacted) : value(m);
    }
    return out;
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.starts_with('{') || s.starts_with('[')) {
      if (auto inner = supportDecodeJSON(s)) return json(dumpJSON(value(*inner)));
    }
    return json(text(s));
  }
  return v;
}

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
      const std::string_view piece = chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1);
      chunk.remove_prefix(piece.size());
      if (!oversized) {
        line.append(piece);
        if (line.size() > kMaxRedactedLine + (line.ends_with('\n') ? 1 : 0)) {
          oversized = true;
          line.clear();
        }
      }
      if (piece.ends_with('\n')) TRY(emit());
    }
  }
  if (!line.empty() || oversized) TRY(emit());
  return {};
}

}  // namespace kelto
