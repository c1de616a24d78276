// The agent lock's state, codes and gate.
#include "ops/agent_lock.hpp"

namespace kelto {

// Gives each function here a constant answer: no argument is looked at and no state is read or
// kept. Those returning a Result or Status fail with "not built yet"; the others do nothing or
// return false, zero, an empty value, a fixed enum value or a default-built result. Since nothing
// is stored, calls do not affect one another and need no order or locking.
Result<LockState> lockStateGet() { return fail("not built yet"); }
Status lockStateInitSecret(std::string_view) { return fail("not built yet"); }
Status lockStateSetEnabled(bool) { return fail("not built yet"); }
Status lockStateSetLocked(bool) { return fail("not built yet"); }
Status lockStateReset() { return fail("not built yet"); }
Status lockChannelUnlock(const std::string&) { return fail("not built yet"); }
bool lockChannelIsUnlocked(const std::string&) { return false; }
Result<std::vector<std::string>> lockChannelsList() { return fail("not built yet"); }
// kUnavailable and not kLocked: the caller learns that the state cannot be read, not that the lock
// is engaged.
LockHold lockChannelHold(const std::string&) { return LockHold::kUnavailable; }
std::string lockKeyPath() { return {}; }
Result<std::array<std::uint8_t, 32>> lockEncKey(bool) { return fail("not built yet"); }
Result<std::string> lockEncrypt(std::string_view) { return fail("not built yet"); }
Result<std::string> lockDecrypt(std::string_view) { return fail("not built yet"); }
Result<std::string> lockTOTPSecret() { return fail("not built yet"); }
bool lockTOTPVerify(std::string_view, std::string_view) { return false; }
std::string lockOtpauthURI(std::string_view, std::string_view) { return {}; }
std::string lockExtractCode(std::string_view) { return {}; }
void lockNoteFailure(const std::string&) {}
void lockClearFailures(const std::string&) {}
std::int64_t lockCooldownRemaining(const std::string&) { return 0; }
std::string lockCooldownReply(std::int64_t) { return {}; }
void lockBudgetNoteWrong() {}
void lockBudgetClear() {}
std::int64_t lockBudgetRemaining() { return 0; }
// The default LockGuessResult carries kWrong with 0 ms remaining, so the outcome is neither kRight
// nor kRefused.
LockGuessResult lockGuess(std::string_view, std::string_view) { return {}; }
LockGateResult LockGate(const std::string&, std::string_view) { return {}; }
LockCmdLockResult LockCmdLock(std::string_view, const std::string&) { return {}; }
LockCmdUnlockResult LockCmdUnlock(const std::string&, std::string_view) { return {}; }
LockEnrollmentResult LockCmdVerifyEnrollment(std::string_view) { return {}; }
void setLockClockForTesting(const Clock*) {}
void resetLockMemoryForTesting() {}

}  // namespace kelto
