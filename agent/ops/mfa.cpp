// Two-factor state: the agent_mfa row, grants, recovery codes, the sealed secret and TOTP.
#include "ops/mfa.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <qrencode.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/shared_library.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "ops/internal/sealing.hpp"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace kelto {

namespace {

// These texts reach callers as the error itself. Database and cipher failures are mapped to them
// in many places, so the underlying cause is not in the message.
constexpr std::string_view kStorageUnavailable = "Security storage unavailable";
constexpr std::string_view kMfaKeyUnavailable = "2FA key unavailable; restore two-factor.key from backup";
constexpr std::string_view kSecretUnavailable = "2FA secret unavailable";
constexpr std::string_view kSecretWrongKey = "2FA secret unavailable; restore the original key";
constexpr std::string_view kTooManyAttempts = "Too many attempts. Try again in 5 minutes";
constexpr std::string_view kMfaInvalidCode = "Invalid, expired or already used code";
constexpr std::string_view kNotEnabled = "2FA is not enabled";

// Fixed labels: changing either makes every stored secret or recovery hash unreadable.
constexpr std::string_view kSealLabel = "kelto-2fa-v1";
constexpr std::string_view kRecoveryPrefix = "kelto-2fa-recovery:";
// The lengths are pinned so that an accidental edit of a label fails to compile. An edit that
// keeps the length still gets through.
static_assert(kSealLabel.size() == 12);
static_assert(kRecoveryPrefix.size() == 19);

// Must agree with period=30 in mfaProvisioningURI, or authenticator apps compute codes for other
// steps.
constexpr std::int64_t kStepSeconds = 30;
constexpr std::int64_t kBlockSeconds = 300;
constexpr std::int64_t kPendingSeconds = 600;
constexpr int kBlockAfterFailures = 5;
constexpr int kRecoveryCodeCount = 10;

// Null means the real clock. Every time in this file comes through nowUnix, so a test clock moves
// codes, blocks and grants together.
std::atomic<const Clock*> mfaGClock{nullptr};

// Held for the whole of verify, setup and manage, so a check and its writes never interleave.
std::mutex gMFAMutex;

std::int64_t nowUnix() {
  const Clock* c = mfaGClock.load();
  auto t = (c ? *c : realClock()).wallNow();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::unexpected<Error> failText(std::string_view text) { return fail(std::string(text)); }

// Empty bytes are stored as NULL, and blobText turns NULL back into an empty string, so "no
// secret" has one form on each side.
DBValue blobValue(std::string_view bytes) {
  if (bytes.empty()) return std::monostate{};
  return DBBlob{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

std::string blobText(const std::optional<DBBlob>& b) {
  return b ? std::string(b->bytes.begin(), b->bytes.end()) : std::string();
}

Result<std::shared_ptr<Database>> mfaDB() {
  auto db = agentDB();
  if (!db) return failText(kStorageUnavailable);
  return db;
}

// Counts a failed attempt: a block that has run out starts the count again at 1.
Status countFailure(Database& db, const MFAState& state, std::int64_t now) {
  // Callers have already turned away a block that is still running, so a nonzero blockedUntil is
  // one that has passed. The fifth failure in a row at time 1000 stores 5 and 1300; the next
  // failure after 1300 stores 1 and 0.
  int failures = state.blockedUntil != 0 ? 1 : state.failures + 1;
  std::int64_t blocked = failures >= kBlockAfterFailures ? now + kBlockSeconds : 0;
  auto r = db.exec(Context::background(), "UPDATE agent_mfa SET failures = ?, blocked_until = ? WHERE id = 1",
                   dbArgs(failures, blocked));
  if (!r) return failText(kStorageUnavailable);
  return {};
}

// Drops the dashes and lowers the case, so a recovery code typed as displayed hashes like the
// plain hex it was made from.
std::string hexDigits(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '-') out += toLowerASCII(c);
  return out;
}

// Four groups of 8 joined by "-".
std::string displayRecoveryCode(const std::string& hex) {
  // Needs the 32 hex digits of mfaRandom; substr throws when the text is shorter than 24.
  return hex.substr(0, 8) + "-" + hex.substr(8, 8) + "-" + hex.substr(16, 8) + "-" + hex.substr(24, 8);
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The byte is unsigned so that values above 127 index the table correctly. A space, 0x20, becomes
// "%20".
void percentByte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// One path segment: "/", ";", ",", "?" and everything outside the unreserved set escaped, except
// the sub-delimiters a segment may hold (so the label's ":" stays).
std::string pathSegmentEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      percentByte(out, c);
    }
  }
  return out;
}

// Callback for the PNG writer; ctx must point to the std::string that collects the bytes.
void appendPNG(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// The QR encoder, loaded when a code is first drawn rather than at start.
struct LibQREncode {
  decltype(&::QRcode_encodeString8bit) encodeString8bit = nullptr;
  decltype(&::QRcode_free) free = nullptr;

  // Both functions have to be found: an encoder without its matching free would leak every code
  // drawn.
  Status bind(const SharedLibrary& lib) {
    TRY(lib.bind(encodeString8bit, "QRcode_encodeString8bit"));
    TRY(lib.bind(free, "QRcode_free"));
    return {};
  }
};

}  // namespace

// ---- State ----

Result<MFAState> mfaRead() {
  auto db = TRY(mfaDB());
  MFAState s;
  std::int64_t enabled = 0;
  // Either column may be NULL, which is why they are read as optionals.
  std::optional<DBBlob> secret, pending;
  TRY(db->queryRow(
      Context::background(),
      "SELECT enabled, secret, hours, last_step, failures, blocked_until, pending, pending_actor, "
      "pending_until FROM agent_mfa WHERE id = 1",
      {}, enabled, secret, s.hours, s.lastStep, s.failures, s.blockedUntil, pending, s.pendingActor,
      s.pendingUntil));
  s.enabled = enabled != 0;
  s.secret = blobText(secret);
  s.pending = blobText(pending);
  return s;
}

// Every failure reports 2FA as enabled with no grant, plus the error, so a storage fault never
// looks like 2FA being off. No grant without an error means the actor has yet to verify.
MFAAccess mfaAccess(const std::string& actor) {
  auto state = mfaRead();
  if (!state) return MFAAccess{true, 0, state.error()};
  if (!state->enabled) return MFAAccess{false, 0, std::nullopt};
  std::int64_t expires = 0;
  auto db = agentDB();
  if (!db) return MFAAccess{true, 0, Error(std::string(kStorageUnavailable))};
  auto st = db->queryRow(Context::background(),
                         "SELECT expires FROM agent_mfa_grants WHERE actor = ? AND expires > ?",
                         dbArgs(actor, nowUnix()), expires);
  if (!st) {
    // No row is the ordinary case of an actor without a live grant, not a fault.
    if (errorIs(st.error(), errNoRows())) return MFAAccess{true, 0, std::nullopt};
    return MFAAccess{true, 0, st.error()};
  }
  return MFAAccess{true, expires, std::nullopt};
}

// Refuses on any error and allows everyone while 2FA is off. A grant ends at its expiry second
// itself, as in the query of mfaAccess.
bool mfaAllowed(const std::string& actor) {
  MFAAccess a = mfaAccess(actor);
  if (a.error) return false;
  if (!a.enabled) return true;
  return nowUnix() < a.expires;
}

// ---- Key file and sealing ----

std::string mfaKeyPath() { return config()->dataDir + "/" + std::string(kMFAKeyFile); }

// Only sealing passes mayCreate. Opening with a freshly made key could not succeed and would hide
// that the original is missing.
Result<MFACipher> mfaCipher(bool mayCreate) {
  return MFACipher{TRY(loadKeyFile(mfaKeyPath(), mayCreate, kMfaKeyUnavailable))};
}

Result<std::string> mfaSeal(std::string_view text) {
  MFACipher c = TRY(mfaCipher(true));
  auto sealed = gcmSeal(c.key, kSealLabel, text);
  if (!sealed) return fail("seal 2FA secret: cipher failure");
  return sealed;
}

Result<std::string> mfaOpen(std::string_view sealed) {
  // Sealed data shorter than its nonce, including an empty column, is refused before the key file
  // is touched.
  if (sealed.size() < kSealNonceSize) return failText(kSecretUnavailable);
  MFACipher c = TRY(mfaCipher(false));
  auto text = gcmOpen(c.key, kSealLabel, sealed);
  // GCM authenticates the data, so a different key or changed bytes fail here instead of yielding
  // garbage.
  if (!text) return failText(kSecretWrongKey);
  return std::move(*text);
}

// ---- Codes ----

std::string base32Encode(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : data) {
    // At most 4 bits wait from the previous byte, so 12 are in use; older bits shift out of the
    // top unused.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // The last bits are filled with zeros on the right and no "=" is added. "f" is 01100110: 01100
  // gives M, then 110 becomes 11000 and gives Y, so the result is "MY".
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

// Takes either case, with or without padding. "MY" is padded to 8 characters; 12 and 24 make 10
// bits, the upper 8 are 0x66, "f", and the 2 left over are dropped. Empty text gives an empty
// result.
Result<std::string> base32Decode(std::string_view text) {
  std::string s = toUpperASCII(text);
  while (s.size() % 8 != 0) s += '=';
  size_t pad = 0;
  while (pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  // Whole 8-character blocks leave only these padding lengths.
  if (pad != 0 && pad != 1 && pad != 3 && pad != 4 && pad != 6)
    return fail("illegal base32 data: bad padding");
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < s.size() - pad; ++i) {
    // Padding at the end lies outside the loop, so a "=" met here is in the middle and is
    // rejected, as is a space.
    char c = s[i];
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= '2' && c <= '7') {
      // The digits continue after the letters: "2" is 26 and "7" is 31.
      v = c - '2' + 26;
    } else {
      return failf("illegal base32 data at input byte {}", i);
    }
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return out;
}

Result<std::string> mfaRandom() { return randomHex(16); }

std::string mfaRecoveryHash(std::string_view code) {
  return sha256Hex(std::string(kRecoveryPrefix) + hexDigits(trimSpace(code)));
}

// HMAC-SHA1 over the number of the 30-second step. Any time within a step gives the same code: 30
// and 59 both count as step 1.
Result<std::string> lockTOTPCode(std::string_view secret, std::int64_t unixTime) {
  std::string key = TRY(base32Decode(secret));
  std::uint64_t counter = static_cast<std::uint64_t>(unixTime / kStepSeconds);
  unsigned char msg[8];
  // The counter is laid out high byte first, as TOTP requires, whatever the machine's byte order.
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, digest, &len) ||
      len != 20) {
    return fail("TOTP: HMAC failure");
  }
  // The low 4 bits of the last byte give an offset of 0 to 15, so the four bytes read end at 18 at
  // most, inside the 20-byte digest. Masking the first with 0x7f keeps the value to 31 bits.
  int offset = digest[19] & 0x0f;
  std::uint32_t value = (static_cast<std::uint32_t>(digest[offset] & 0x7f) << 24) |
                        (static_cast<std::uint32_t>(digest[offset + 1]) << 16) |
                        (static_cast<std::uint32_t>(digest[offset + 2]) << 8) | digest[offset + 3];
  // Leading zeros are kept: 1234 becomes "001234", and mfaStep compares six characters.
  return fmt::format("{:06d}", value % 1'000'000);
}

// Accepts the step before, the current one and the next, to allow for clock drift, but only steps
// above guard, so a used code cannot be repeated. At time 1000 the steps are 32, 33 and 34; with
// guard 33 only 34 is tried.
MFAStepMatch mfaStep(std::string_view secret, std::string_view code, std::int64_t now, std::int64_t guard) {
  code = trimSpace(code);
  if (code.size() != 6) return {};
  for (std::int64_t offset : {-1, 0, 1}) {
    std::int64_t step = now / kStepSeconds + offset;
    if (step <= guard) continue;
    auto expected = lockTOTPCode(secret, step * kStepSeconds);
    // A secret that does not decode gives no match rather than an error.
    if (expected && constantTimeEqual(*expected, code)) return {step, true};
  }
  return {};
}

// Tries the code as TOTP, then, for an enabled secret only, as a recovery code. It changes nothing
// on success: the caller must store the step and delete the returned hash in its own transaction,
// while holding gMFAMutex.
Result<MFACheck> mfaCheck(const MFAState& state, std::string_view code, bool pending, MFAFailures failures) {
  const bool stored = failures == MFAFailures::kStored;
  const std::int64_t now = nowUnix();
  if (stored && now < state.blockedUntil) return failText(kTooManyAttempts);
  // An unreadable secret or key returns here, before a failure is counted, so a broken key file
  // does not block the user.
  std::string secret = TRY(mfaOpen(pending ? state.pending : state.secret));
  // A pending secret has no used steps yet; guard -1 lets each step from 0 up count.
  MFAStepMatch m = mfaStep(secret, code, now, pending ? -1 : state.lastStep);
  if (m.matched) return MFACheck{m.step, {}};
  auto db = TRY(mfaDB());
  if (!pending) {
    std::string hash = mfaRecoveryHash(code);
    std::int64_t n = 0;
    auto st = db->queryRow(Context::background(), "SELECT COUNT(*) FROM agent_mfa_recovery WHERE hash = ?",
                           dbArgs(hash), n);
    if (!st) return failText(kStorageUnavailable);
    // The old lastStep is handed back, so the caller's update leaves it unchanged when a recovery
    // code was used.
    if (n == 1) return MFACheck{state.lastStep, std::move(hash)};
  }
  if (stored) TRY(countFailure(*db, state, now));
  return fail(Error(std::string(kMfaInvalidCode)).withDetail(MFAInvalidCode{}));
}

// Replaces the whole set inside the caller's transaction. Only hashes are stored, so the returned
// texts are the one chance to show the codes.
Result<std::vector<std::string>> mfaRecoveryCodes(const Context& ctx, DBTx& tx) {
  TRY(tx.exec(ctx, "DELETE FROM agent_mfa_recovery"));
  std::vector<std::string> codes;
  for (int i = 0; i < kRecoveryCodeCount; ++i) {
    std::string code = TRY(mfaRandom());
    TRY(tx.exec(ctx, "INSERT INTO agent_mfa_recovery (hash) VALUES (?)", dbArgs(mfaRecoveryHash(code))));
    codes.push_back(displayRecoveryCode(code));
  }
  return codes;
}

// ---- Operations ----

Result<std::int64_t> mfaVerify(const std::string& actor, std::string_view code, MFAFailures failures) {
  std::lock_guard lk(gMFAMutex);
  MFAState state = TRY(mfaRead());
  if (!state.enabled) return failText(kNotEnabled);
  MFACheck check = TRY(mfaCheck(state, code, false, failures));
  auto db = TRY(mfaDB());
  const Context ctx = Context::background();
  const std::int64_t now = nowUnix();
  const std::int64_t expires = now + static_cast<std::int64_t>(state.hours) * 3600;
  DBTx tx = TRY(db->begin(ctx));
  if (!check.recoveryHash.empty()) {
    TRY(tx.exec(ctx, "DELETE FROM agent_mfa_recovery WHERE hash = ?", dbArgs(check.recoveryHash)));
  }
  // With stored failures, success clears the count and any old block; otherwise those two columns
  // are left as they are. The step is saved either way, which is what stops reuse of the code.
  if (failures == MFAFailures::kStored) {
    TRY(tx.exec(ctx, "UPDATE agent_mfa SET last_step = ?, failures = 0, blocked_until = 0 WHERE id = 1",
                dbArgs(check.step)));
  } else {
    TRY(tx.exec(ctx, "UPDATE agent_mfa SET last_step = ? WHERE id = 1", dbArgs(check.step)));
  }
  TRY(tx.exec(ctx, "DELETE FROM agent_mfa_grants WHERE expires <= ?", dbArgs(now)));
  TRY(tx.exec(ctx, "INSERT OR REPLACE INTO agent_mfa_grants (actor, expires) VALUES (?, ?)",
              dbArgs(actor, expires)));
  TRY(tx.commit());
  return expires;
}

// Starts an enrolment but does not enable 2FA: the new secret waits as pending until the same
// actor calls mfaManage with "enable" and a code from it, within 600 seconds.
Result<MFASetupResult> mfaSetup(const std::string& actor, std::string_view password) {
  std::lock_guard lk(gMFAMutex);
  MFAState state = TRY(mfaRead());
  if (state.enabled) return fail("Disable 2FA with a current code before replacing it");
  const std::int64_t now = nowUnix();
  if (now < state.blockedUntil) return failText(kTooManyAttempts);
  auto db = TRY(mfaDB());
  auto cfg = config();
  if (!constantTimeEqual(password, cfg->webuiPassword)) {
    // Wrong passwords share the failure count with wrong codes, so five in any mix start the
    // block.
    TRY(countFailure(*db, state, now));
    return fail("Current sign-in password required");
  }
  // A live enrolment that no longer opens means the key is broken: stop before sealing under a
  // new key. One that has lapsed is replaced below without being opened, so a lost key file
  // cannot block setup for good.
  if (!state.pending.empty() && now <= state.pendingUntil) TRY(mfaOpen(state.pending));

  // 20 bytes are 160 bits, exactly 32 base32 characters with no bits left over.
  std::array<std::uint8_t, 20> raw{};
  randomBytes(raw);
  const std::string secret =
      base32Encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  std::string sealed = TRY(mfaSeal(secret));
  TRY(db->exec(Context::background(),
               "UPDATE agent_mfa SET pending = ?, pending_actor = ?, pending_until = ? WHERE id = 1",
               dbArgs(blobValue(sealed), actor, now + kPendingSeconds)));

  // The pending row is already written when drawing fails; another setup call overwrites it.
  std::string png = TRY(lockRenderQRPNG(mfaProvisioningURI(cfg->agentName, secret)));
  return MFASetupResult{secret, "data:image/png;base64," + base64Encode(png)};
}

// Handles "enable", "disable", "recovery", "duration" and "lock". Each needs a valid code, ends
// all grants and drops any pending enrolment; apart from the failure count, the changes land in
// one transaction.
Result<MFAManageResult> mfaManage(const std::string& actor, std::string_view action, std::string_view code,
                                  int hours) {
  std::lock_guard lk(gMFAMutex);
  MFAState state = TRY(mfaRead());
  const bool enable = action == "enable";
  int newHours = state.hours;
  // The hours argument counts only for these two actions; the others keep the stored value.
  if (enable || action == "duration") {
    if (hours < 1 || hours > 168) return fail("Choose between 1 and 168 hours");
    newHours = hours;
  }
  const std::int64_t now = nowUnix();
  if (enable) {
    // The pending secret must belong to this actor, so nobody can confirm an enrolment that
    // another one started.
    if (state.enabled || state.pending.empty() || state.pendingActor != actor || now > state.pendingUntil) {
      return fail("Scan a new QR code first");
    }
  } else if (!state.enabled) {
    return failText(kNotEnabled);
  }
  const bool disable = action == "disable";
  const bool recovery = action == "recovery";
  // Tested before mfaCheck, so an unknown action neither uses up a code nor counts as a failed
  // attempt.
  if (!enable && !disable && !recovery && action != "duration" && action != "lock") {
    return fail("Unknown security action");
  }
  // Enabling checks the pending secret, since the stored one is not in force yet; a recovery code
  // does not work for it.
  MFACheck check = TRY(mfaCheck(state, code, enable));

  auto db = TRY(mfaDB());
  const Context ctx = Context::background();
  DBTx tx = TRY(db->begin(ctx));
  if (!check.recoveryHash.empty()) {
    TRY(tx.exec(ctx, "DELETE FROM agent_mfa_recovery WHERE hash = ?", dbArgs(check.recoveryHash)));
  }
  // Enabling moves the sealed bytes over as they are, without opening and sealing them again.
  // Disabling stores NULL.
  DBValue secret = disable ? DBValue(std::monostate{}) : blobValue(enable ? state.pending : state.secret);
  TRY(tx.exec(ctx,
              "UPDATE agent_mfa SET enabled = ?, secret = ?, hours = ?, last_step = ?, failures = 0, "
              "blocked_until = 0, pending = NULL, pending_actor = '', pending_until = 0 WHERE id = 1",
              dbArgs(!disable, secret, newHours, check.step)));
  // This ends the grants of every actor, not just the caller's.
  TRY(tx.exec(ctx, "DELETE FROM agent_mfa_grants"));
  MFAManageResult result{true, !disable, newHours, {}};
  if (enable || recovery) result.recoveryCodes = TRY(mfaRecoveryCodes(ctx, tx));
  if (disable) TRY(tx.exec(ctx, "DELETE FROM agent_mfa_recovery"));
  // The caller has just proved a code and gets a new grant, so the change does not shut them out.
  // "lock" gets none, so everyone must verify again; after "disable" none is needed.
  if (enable || recovery || action == "duration") {
    TRY(tx.exec(ctx, "INSERT INTO agent_mfa_grants (actor, expires) VALUES (?, ?)",
                dbArgs(actor, now + static_cast<std::int64_t>(newHours) * 3600)));
  }
  TRY(tx.commit());
  return result;
}

// ---- Enrolment image ----

std::string mfaProvisioningURI(std::string_view agentName, std::string_view secret) {
  // Period, digits and algorithm repeat what lockTOTPCode computes and must change with it. An
  // agent called "My Bot" gives the label "Kelto:My%20Bot".
  return "otpauth://totp/" + pathSegmentEscape("Kelto:" + std::string(agentName)) +
         "?algorithm=SHA1&digits=6&issuer=Kelto&period=30&secret=" + queryEscape(secret);
}

// Draws the code into a fixed 256 by 256 grey image by mapping each pixel back to a module. An
// empty text is an error.
Result<std::string> lockRenderQRPNG(std::string_view text) {
  if (text.empty()) return fail("empty URI");
  const LibQREncode& qrencode = *TRY_CTX(loadLibraryTable<LibQREncode>("libqrencode.so.4"), "encode QR code");
  // The encoder reads up to a zero byte, which a string_view need not have, hence the copy.
  const std::string s(text);
  // Version 0 lets the library choose the smallest symbol that holds the text.
  QRcode* qr = qrencode.encodeString8bit(s.c_str(), 0, QR_ECLEVEL_M);
  if (!qr) return failf("encode QR code: {}", std::strerror(errno));
  constexpr int kSize = 256;
  constexpr int kQuiet = 4;  // the quiet zone readers need, in modules
  const int modules = qr->width + 2 * kQuiet;
  std::vector<unsigned char> pixels(kSize * kSize, 255);
  for (int y = 0; y < kSize; ++y) {
    // Subtracting the quiet zone makes border pixels negative, so they stay white. With a width of
    // 41 there are 49 modules: x = 20 gives 3 - 4 = -1, and x = 21 gives 4 - 4 = 0, the first
    // drawn column.
    int my = y * modules / kSize - kQuiet;
    for (int x = 0; x < kSize; ++x) {
      int mx = x * modules / kSize - kQuiet;
      // The bounds must be tested before the data is indexed. The lowest bit of a module is its
      // colour, 1 for black; the other bits are the library's own marks.
      if (mx >= 0 && my >= 0 && mx < qr->width && my < qr->width && (qr->data[my * qr->width + mx] & 1)) {
        pixels[y * kSize + x] = 0;
      }
    }
  }
  // The pixels are a full copy by now, so the code can be freed before the PNG step, which may
  // fail.
  qrencode.free(qr);
  std::string png;
  if (!stbi_write_png_to_func(appendPNG, &png, kSize, kSize, 1, pixels.data(), kSize)) {
    return fail("encode QR code: PNG writer failed");
  }
  return png;
}

std::int64_t mfaNow() { return nowUnix(); }

// Stores the pointer only: the clock must outlive its use, and null brings the real clock back.
void setMFAClockForTesting(const Clock* clock) { mfaGClock.store(clock); }

}  // namespace kelto
