// Live tests of the chat bots' credentials: the Telegram bot token and a Parlowick bot.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelto {

// The bot's user name from the Bot API's getMe; Telegram's description when it says no. The
// token goes in the request path, so no error names the request's address.
[[nodiscard]] Result<std::string> testTelegramToken(std::string_view token);
// The bot's user name from <server>/api/v4/users/me. The server is the URL trimmed, without
// trailing "/", with "https://" in front when it names no scheme.
[[nodiscard]] Result<std::string> testParlowick(std::string_view serverURL, std::string_view token);

}  // namespace kelto
