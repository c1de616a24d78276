// Two-factor authentication: the stored state, the sealed TOTP secret, one-time and recovery
// codes, and the grants that admit one caller ("actor") until an expiry. Times are Unix seconds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

class Clock;
class DBTx;

// Row 1 of agent_mfa. secret and pending are sealed blobs (empty when NULL).
struct MFAState {
  bool enabled = false;
  int hours = 8;
  std::string secret;
  std::string pending;
  std::int64_t lastStep = -1;
  std::int64_t blockedUntil = 0;
  std::int64_t pendingUntil = 0;
  int failures = 0;
  std::string pendingActor;
};

// Reads row 1 without a lock; "Security storage unavailable" without an open database, other
// read errors (a missing row included) unchanged.
[[nodiscard]] Result<MFAState> mfaRead();

// What a gate needs to know about one actor. On a read error enabled stays true (never admit)
// and error holds it.
struct MFAAccess {
  bool enabled = true;
  std::int64_t expires = 0;  // the live grant's expiry; 0 when none
  std::optional<Error> error;
};
[[nodiscard]] MFAAccess mfaAccess(const std::string& actor);
// True when two-factor authentication is off or the actor holds a live grant; false on errors.
[[nodiscard]] bool mfaAllowed(const std::string& actor);

// ---- Key file and sealing ----

inline constexpr std::string_view kMFAKeyFile = "two-factor.key";
// <data_dir>/two-factor.key.
[[nodiscard]] std::string mfaKeyPath();

// The AES-256-GCM key of two-factor.key. mayCreate makes a missing file (exclusively, 0600,
// flushed with its folder); it is never replaced.
struct MFACipher {
  std::array<std::uint8_t, 32> key{};
};
[[nodiscard]] Result<MFACipher> mfaCipher(bool mayCreate);
// nonce(12) || ciphertext || tag(16). Sealing may create the key file; opening never does.
[[nodiscard]] Result<std::string> mfaSeal(std::string_view text);
[[nodiscard]] Result<std::string> mfaOpen(std::string_view sealed);

// ---- Codes ----

// RFC 4648 base32, upper-case alphabet; encoding writes no padding, decoding upper-cases and
// pads first.
[[nodiscard]] std::string base32Encode(std::string_view data);
[[nodiscard]] Result<std::string> base32Decode(std::string_view text);

// 32 lower-case hex digits from 16 random bytes.
[[nodiscard]] Result<std::string> mfaRandom();
// The stored form of a recovery code: trimmed, "-" removed, lower-cased, prefixed and hashed
// (64 lower-case hex digits).
[[nodiscard]] std::string mfaRecoveryHash(std::string_view code);

// The 6-digit RFC 6238 (HMAC-SHA-1, 30 s) code of the step holding unixTime.
[[nodiscard]] Result<std::string> lockTOTPCode(std::string_view secret, std::int64_t unixTime);

struct MFAStepMatch {
  std::int64_t step = 0;
  bool matched = false;
};
// Tries the steps now/30 - 1, + 0, + 1 above the replay guard, in that order.
[[nodiscard]] MFAStepMatch mfaStep(std::string_view secret, std::string_view code, std::int64_t now,
                                   std::int64_t guard);

struct MFACheck {
  std::int64_t step = 0;
  std::string recoveryHash;  // the recovery code used; empty for a TOTP code
};
// Who counts wrong codes: the stored counter shared by the web UI and the API (its 5-minute
// block included), or the caller, which keeps a budget of its own (the chat gates).
enum class MFAFailures { kStored, kCaller };
// Attached to the "Invalid, expired or already used code" error.
struct MFAInvalidCode {};

// Checks a code against the secret in force (recovery codes too) or the pending one; with
// kStored a failure moves the shared failure counter and may set the 5-minute block.
[[nodiscard]] Result<MFACheck> mfaCheck(const MFAState& state, std::string_view code, bool pending,
                                        MFAFailures failures = MFAFailures::kStored);

// Replaces every recovery code inside tx; returns the 10 display codes.
[[nodiscard]] Result<std::vector<std::string>> mfaRecoveryCodes(const Context& ctx, DBTx& tx);

// ---- Operations (each under the one two-factor mutex) ----

// Grants the actor for the configured hours; returns the expiry. With kCaller the stored failure
// counter is neither consulted, moved nor cleared.
[[nodiscard]] Result<std::int64_t> mfaVerify(const std::string& actor, std::string_view code,
                                             MFAFailures failures = MFAFailures::kStored);

struct MFASetupResult {
  std::string secret;  // base32
  std::string qr;      // "data:image/png;base64,..."
};
// Starts an enrolment for the actor after checking the web UI sign-in password.
[[nodiscard]] Result<MFASetupResult> mfaSetup(const std::string& actor, std::string_view password);

struct MFAManageResult {
  bool ok = true;
  bool enabled = false;
  int hours = 0;
  std::vector<std::string> recoveryCodes;  // filled for "enable" and "recovery" only
};
// "enable", "duration", "disable", "lock" or "recovery".
[[nodiscard]] Result<MFAManageResult> mfaManage(const std::string& actor, std::string_view action,
                                                std::string_view code, int hours);

// ---- Enrolment image ----

// otpauth://totp/Kelto:<agent name>?algorithm=SHA1&digits=6&issuer=Kelto&period=30&secret=...
[[nodiscard]] std::string mfaProvisioningURI(std::string_view agentName, std::string_view secret);
// A 256 x 256 PNG of a level-M QR code of text; "empty URI" for an empty text.
[[nodiscard]] Result<std::string> lockRenderQRPNG(std::string_view text);

// Unix seconds of the clock below.
[[nodiscard]] std::int64_t mfaNow();

// Tests only: the wall clock the two-factor functions read; null puts the real one back.
void setMFAClockForTesting(const Clock* clock);

}  // namespace kelto
