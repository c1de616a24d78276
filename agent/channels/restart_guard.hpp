// The restart guard asked before each tool call of a Telegram turn: after every start, a tool
// call waits for an administrator's button until the first approval. And the self restart.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"

namespace kelto {

inline constexpr std::string_view kRestartGuardApproved = "approved";
inline constexpr std::string_view kRestartGuardDenied = "denied";
// Nobody answering a card must not hold the chat's queue for ever.
inline constexpr std::chrono::minutes kRestartGuardWaitLimit{10};
inline constexpr std::chrono::seconds kSelfRestartDelay{2};

// "approved" or "denied". Sends a card and waits for an administrator's press until the first
// approval of the process; "denied" at once without administrators, and when ctx ends or the
// limit passes (the card is then marked expired).
[[nodiscard]] std::string awaitRestartGuard(const Context& ctx, std::int64_t chatID, std::int64_t messageID,
                                            std::string_view tool, std::string_view input,
                                            std::chrono::nanoseconds limit = kRestartGuardWaitLimit);

// 10 lower-case hexadecimal characters.
[[nodiscard]] std::string newRestartGuardID();

// Puts automatic work into a restartable state, cancels the chat turns and stops the service
// 2 s later (exit status 0). False when a restart was already scheduled.
bool scheduleSelfRestart();

// Tests: forget the approval and the scheduled restart; replace the final stop of the process.
void resetRestartGuardForTesting();
void setSelfRestartExitForTesting(std::function<void()> exit);

}  // namespace kelto
