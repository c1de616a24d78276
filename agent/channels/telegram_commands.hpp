// What the Telegram intake hands on: the button handlers after the question cards' (in their
// fixed order), the command dispatcher and the command menu. Menus and most commands come with
// later changes; until then their handlers report "not handled".
#pragma once

#include <cstdint>
#include <string_view>

#include "channels/telegram_api.hpp"

namespace kelto {

// Each returns true when the press was its own ("model:", "rg:", approvals).
bool handleModelCallback(const TGCallbackQuery& q);
bool handleRestartGuardCallback(const TGCallbackQuery& q);
bool handleApprovalCallback(const TGCallbackQuery& q);

// True when the text was a command and has been answered.
bool handleChatCommand(std::string_view prompt, std::int64_t chatID, std::int64_t userID,
                       std::string_view displayName, std::int64_t messageID);

// The command menu shown by Telegram clients.
void registerBotCommands();

}  // namespace kelto
