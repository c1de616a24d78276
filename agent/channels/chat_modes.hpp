// What the per-chat settings of the Telegram bot share: its administrators, and the requests to
// this agent's own API at the manager, which keeps the authoritative copy of those settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "manager/manager_client.hpp"

namespace kelto {

// telegram_admin_users, or telegram_allowed_users when that is blank: the leading integer of each
// comma-separated piece, in order; pieces without one and 0 are skipped.
[[nodiscard]] std::vector<std::int64_t> adminTelegramUserIDs();

// One request to "/api/agents/<agent_id>" + path at the manager with the gateway token, 10 s in
// all; any status comes back as the answer. Refused without manager_host or agent_id.
[[nodiscard]] Result<ManagerAnswer> corvAPIRequest(const Context& ctx, std::string_view method, std::string_view path,
                                                   const std::optional<nlohmann::json>& body = std::nullopt);

}  // namespace kelto
