// What the per-chat settings of the Telegram bot share: its administrators, the requests to this
// agent's own API at the manager, which keeps the authoritative copy of those settings, and the
// approval mode and audience of a chat.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "manager/manager_client.hpp"

namespace kelto {

// One text sent as the answer to a chat command.
using ChatReply = std::function<void(std::string_view)>;

// telegram_admin_users, or telegram_allowed_users when that is blank: the leading integer of each
// comma-separated piece, in order; pieces without one and 0 are skipped.
[[nodiscard]] std::vector<std::int64_t> adminTelegramUserIDs();

// One request to "/api/agents/<agent_id>" + path at the manager with the gateway token, limit in
// all; any status comes back as the answer. Refused without manager_host or agent_id.
[[nodiscard]] Result<ManagerAnswer> corvAPIRequest(const Context& ctx, std::string_view method, std::string_view path,
                                                   const std::optional<nlohmann::json>& body = std::nullopt,
                                                   std::chrono::seconds limit = std::chrono::seconds(10));
// "corv <status>: <body>" (the body cut to an excerpt) for a status of 300 or more; else none.
[[nodiscard]] std::optional<Error> corvRefusal(const ManagerAnswer& a);

// Tell the manager first; only what it accepted changes the live maps (never saved here: the
// manager pushes them back).
[[nodiscard]] Status callCorvSetChatMode(std::int64_t chatID, std::string_view mode, std::int64_t userID);
[[nodiscard]] Status callCorvSetChatAudience(std::int64_t chatID, std::string_view audience, std::int64_t userID);

// "secure"/"out_of_band", "disabled", and "inline" (administrators only). Always handled.
bool setChatModeCmd(std::int64_t chatID, std::int64_t userID, std::string_view mode, bool admin,
                    const ChatReply& reply);
// "allowed" closes the chat, any other audience ("everyone") opens it. Always handled.
bool setChatAudienceCmd(std::int64_t chatID, std::int64_t userID, std::string_view audience, const ChatReply& reply);
[[nodiscard]] std::string showModeState(std::int64_t chatID);

}  // namespace kelto
