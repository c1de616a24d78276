// The restart guard asked before each tool call of a Telegram turn. The administrator's card is
// not built yet, so every call is approved.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelto {

inline constexpr std::string_view kRestartGuardApproved = "approved";
inline constexpr std::string_view kRestartGuardDenied = "denied";

// "approved" or "denied"; may wait for an administrator.
[[nodiscard]] std::string awaitRestartGuard(std::int64_t chatID, std::int64_t messageID, std::string_view tool,
                                            std::string_view input);

}  // namespace kelto
