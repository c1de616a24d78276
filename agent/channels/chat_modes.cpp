// The Telegram administrators, the manager's agent API, and a chat's approval mode and audience.
#include "channels/chat_modes.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/outside_errors.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/config_commit.hpp"

namespace kelto {
namespace {

constexpr std::size_t kAgentAPIAnswerLimit = 1u << 20;

Status refusedOr(Result<ManagerAnswer> a) {
  if (!a) return fail(a.error());
  if (auto refused = corvRefusal(*a)) return fail(*refused);
  return {};
}

}  // namespace

std::vector<std::int64_t> adminTelegramUserIDs() {
  const auto cfg = config();
  std::string_view list = trimSpace(cfg->telegramAdminUsers);
  if (list.empty()) list = cfg->telegramAllowedUsers;
  std::vector<std::int64_t> out;
  for (const std::string& piece : split(list, ",")) {
    const std::string_view p = trimSpace(piece);
    if (p.empty()) continue;
    if (auto id = leadingInt(p); id && *id != 0) out.push_back(*id);
  }
  return out;
}

Result<ManagerAnswer> corvAPIRequest(const Context& ctx, std::string_view method, std::string_view path,
                                     const std::optional<nlohmann::json>& body, std::chrono::seconds limit) {
  const auto cfg = config();
  if (cfg->managerHost.empty() || cfg->agentID == 0) return fail("manager_host or agent_id missing");
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = managerURL(*cfg, fmt::format("/api/agents/{}{}", cfg->agentID, path));
  req.headers.set("Authorization", "Bearer " + cfg->gatewayToken);
  if (body) {
    req.headers.set("Content-Type", "application/json");
    req.body = dumpJSON(*body);
  }
  req.options.timeout = limit;
  const std::string url = req.url;
  const CancelableContext limited = withTimeout(ctx, limit);
  auto resp = http::fetch(limited.ctx, std::move(req), kAgentAPIAnswerLimit);
  if (!resp) return fail(http::withoutRequestURL(resp.error(), url));
  return ManagerAnswer{.body = std::move(resp->body), .status = resp->status};
}

std::optional<Error> corvRefusal(const ManagerAnswer& a) {
  if (a.status < 300) return std::nullopt;
  return Error(fmt::format("corv {}: {}", a.status, bodyExcerpt(a.body)));
}

Status callCorvSetChatMode(std::int64_t chatID, std::string_view mode, std::int64_t userID) {
  TRY(refusedOr(corvAPIRequest(
      Context::background(), "POST", "/chat-mode",
      nlohmann::json{{"chat_id", chatID}, {"approval_mode", mode}, {"set_by_user_id", userID}})));
  const std::string chat = std::to_string(chatID);
  publishConfigEdit([&](Config& cfg) {
    if (mode == "inline") {
      cfg.telegramChatModes.erase(chat);
    } else {
      cfg.telegramChatModes[chat] = std::string(mode);
    }
  });
  return {};
}

Status callCorvSetChatAudience(std::int64_t chatID, std::string_view audience, std::int64_t userID) {
  return refusedOr(corvAPIRequest(
      Context::background(), "POST", "/chat-audience",
      nlohmann::json{{"chat_id", chatID}, {"audience", audience}, {"set_by_user_id", userID}}));
}

bool setChatModeCmd(std::int64_t chatID, std::int64_t userID, std::string_view mode, bool admin,
                    const ChatReply& reply) {
  std::string stored;
  if (mode == "secure" || mode == "out_of_band") {
    stored = "out_of_band";
  } else if (mode == "disabled") {
    stored = "disabled";
  } else if (mode == "inline") {
    if (!admin) {
      reply("⛔ Only admins can switch to inline (loosens security).");
      return true;
    }
    stored = "inline";
  } else {
    reply("❌ unknown mode. options: secure, disabled, inline");
    return true;
  }
  if (Status s = callCorvSetChatMode(chatID, stored, userID); !s) {
    reply("❌ mode update failed: " + s.error().text());
    return true;
  }
  if (stored == "disabled") {
    reply("⛔ mode=disabled — mutating actions are blocked outright.");
  } else if (stored == "out_of_band") {
    const std::size_t admins = adminTelegramUserIDs().size();
    reply(admins > 0
              ? fmt::format("🔐 mode=secure — mutating actions will be DMed to {} admin(s) for approval.", admins)
              : std::string("⚠️ secure mode enabled but no admins are configured. Set telegram_admin_users in Corv."));
  } else {
    reply("✅ mode=inline — approvals happen inline (default).");
  }
  return true;
}

bool setChatAudienceCmd(std::int64_t chatID, std::int64_t userID, std::string_view audience, const ChatReply& reply) {
  if (Status s = callCorvSetChatAudience(chatID, audience, userID); !s) {
    reply("❌ audience update failed: " + s.error().text());
    return true;
  }
  const std::string chat = std::to_string(chatID);
  const bool closed = audience == "allowed";
  publishConfigEdit([&](Config& cfg) {
    if (closed) {
      cfg.telegramChatAudiences.erase(chat);
    } else {
      cfg.telegramChatAudiences[chat] = std::string(audience);
    }
  });
  reply(closed ? "🔒 audience=closed — only allowed users can talk to the bot here."
               : "🚪 audience=open — anyone in this chat can talk to the bot.");
  return true;
}

std::string showModeState(std::int64_t chatID) {
  const auto cfg = config();
  auto it = cfg->telegramChatModes.find(std::to_string(chatID));
  const std::string mode = it == cfg->telegramChatModes.end() ? "inline (default)" : it->second;
  return fmt::format("mode={}\nadmins: [{}]\nuse: /mode <secure|disabled|inline>", mode,
                     fmt::join(adminTelegramUserIDs(), " "));
}

}  // namespace kelto
