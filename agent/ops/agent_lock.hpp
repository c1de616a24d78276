// The agent lock: one command freezes every channel, a TOTP code reopens one channel key (a web
// conversation key, "telegram:<chat id>" or "parlowick:<channel id>"). It owns the stored state,
// the sealed lock secret, code checks with their cooldowns, the gate decision and the three chat
// commands every channel shares.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelto {

class Clock;

// ---- Stored state ----

struct LockState {
  std::string secret;  // decrypted base32; empty when not configured or unreadable
  bool enabled = false;
  bool locked = false;
  std::optional<std::chrono::system_clock::time_point> updated;
};

// "db not initialized" without a database; a missing row is an empty, disabled, unlocked state. A
// secret that does not decrypt is logged and read as empty, keeping the stored flags.
[[nodiscard]] Result<LockState> lockStateGet();
// Stores a new secret (not enabled, not locked) and forgets every channel unlock.
[[nodiscard]] Status lockStateInitSecret(std::string_view secret);
[[nodiscard]] Status lockStateSetEnabled(bool enabled);
// Every change of locked forgets every channel unlock. Engaging runs the engage hook afterwards.
[[nodiscard]] Status lockStateSetLocked(bool locked);
// What engaging asks of the subsystems that run conversation work (app installs it): stop every
// running turn the lock now holds, as a stop request would. Empty: nothing runs to stop.
void setLockEngagedHook(std::function<void()> onEngaged);
// Back to not configured.
[[nodiscard]] Status lockStateReset();

// "invalid args" without a database or with an empty key.
[[nodiscard]] Status lockChannelUnlock(const std::string& key);
// False without a database, for an empty key and on read errors.
[[nodiscard]] bool lockChannelIsUnlocked(const std::string& key);
// Newest unlock first; empty when none (the routes show that as null).
[[nodiscard]] Result<std::vector<std::string>> lockChannelsList();

// What every runner of conversation work asks first: kLocked while the lock is engaged and the
// key holds no unlock; kUnavailable when the state cannot be read.
enum class LockHold { kOpen, kLocked, kUnavailable };
[[nodiscard]] LockHold lockChannelHold(const std::string& key);

// ---- Key and sealing ----

inline constexpr std::string_view kLockKeyFile = "agent-lock.key";
// <data_dir>/agent-lock.key, used only while gateway_token is empty.
[[nodiscard]] std::string lockKeyPath();
// SHA-256 of a fixed label and gateway_token, or the key file's 32 bytes (mayCreate makes a
// missing file; a file of another size is an error and is never replaced).
[[nodiscard]] Result<std::array<std::uint8_t, 32>> lockEncKey(bool mayCreate);
// nonce(12) || ciphertext || tag(16), no additional data. An empty blob decrypts to empty;
// a blob shorter than a nonce fails with "lock blob too short".
[[nodiscard]] Result<std::string> lockEncrypt(std::string_view plain);
[[nodiscard]] Result<std::string> lockDecrypt(std::string_view blob);

// ---- Codes ----

// 20 random bytes as 32 base32 characters.
[[nodiscard]] Result<std::string> lockTOTPSecret();
// The trimmed code against the steps of now - 30 s, now, now + 30 s; no replay guard.
[[nodiscard]] bool lockTOTPVerify(std::string_view secret, std::string_view code);
// otpauth://totp/Kelto:<name>?secret=..&issuer=Kelto&algorithm=SHA1&digits=6&period=30
[[nodiscard]] std::string lockOtpauthURI(std::string_view agentName, std::string_view secret);
// Every ASCII digit of the text in order when there are exactly 6, else empty.
[[nodiscard]] std::string lockExtractCode(std::string_view text);

// ---- Failure records (memory only) ----

// Per channel key: 5 failures start a 30 s cooldown for that key.
void lockNoteFailure(const std::string& key);
void lockClearFailures(const std::string& key);
// Milliseconds of the key's cooldown left; 0 when none.
[[nodiscard]] std::int64_t lockCooldownRemaining(const std::string& key);
// "🔒 Too many failed attempts. Try again in N seconds." with N = ms / 1000 + 1.
[[nodiscard]] std::string lockCooldownReply(std::int64_t remainingMs);

// Process-wide guess budget over every key and route: 20 wrong codes without a right one between
// refuse every code check for 300 s; a right code clears it.
void lockBudgetNoteWrong();
void lockBudgetClear();
// Milliseconds of the refusal left; 0 when codes may be checked.
[[nodiscard]] std::int64_t lockBudgetRemaining();

// One budgeted code check for routes that take a code outside a channel (disengage, reset). The
// code is taken from text as lockExtractCode does; none is kWrong and counts nothing. Refused
// while the budget is spent; otherwise a wrong code counts and a right one clears the budget.
enum class LockGuess { kRight, kWrong, kRefused };
struct LockGuessResult {
  LockGuess outcome = LockGuess::kWrong;
  std::int64_t remainingMs = 0;  // for kRefused
};
[[nodiscard]] LockGuessResult lockGuess(std::string_view secret, std::string_view code);

// ---- Gate and commands ----

// kError: the state could not be read; the reply says so and the message must not go on.
enum class LockDecision { kPass = 0, kLocked = 1, kCooldown = 2, kUnlocked = 3, kError = 4 };
struct LockGateResult {
  LockDecision decision = LockDecision::kPass;
  std::string reply;
};
[[nodiscard]] LockGateResult LockGate(const std::string& key, std::string_view text);

struct LockCmdLockResult {
  std::string reply;
  std::optional<std::string> png;
  bool failed = false;
};
// The key does not take part in the decision.
[[nodiscard]] LockCmdLockResult LockCmdLock(std::string_view agentName, const std::string& key);

struct LockCmdUnlockResult {
  std::string reply;
  bool failed = false;
};
[[nodiscard]] LockCmdUnlockResult LockCmdUnlock(const std::string& key, std::string_view code);

struct LockEnrollmentResult {
  bool confirmed = false;
  std::string reply;
};
// Counts no failures and has no cooldown.
[[nodiscard]] LockEnrollmentResult LockCmdVerifyEnrollment(std::string_view code);

// Tests only: the clock the lock reads (null puts the real one back), and empty failure records
// and budget as after a restart.
void setLockClockForTesting(const Clock* clock);
void resetLockMemoryForTesting();

}  // namespace kelto
