// The Telegram administrators and the manager's agent API.
#include "channels/chat_modes.hpp"

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"

namespace kelto {
namespace {

constexpr std::chrono::seconds kAgentAPITimeout{10};
constexpr std::size_t kAgentAPIAnswerLimit = 1u << 20;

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
                                     const std::optional<nlohmann::json>& body) {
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
  req.options.timeout = kAgentAPITimeout;
  const std::string url = req.url;
  const CancelableContext limited = withTimeout(ctx, kAgentAPITimeout);
  auto resp = http::fetch(limited.ctx, std::move(req), kAgentAPIAnswerLimit);
  if (!resp) return fail(http::withoutRequestURL(resp.error(), url));
  return ManagerAnswer{.body = std::move(resp->body), .status = resp->status};
}

}  // namespace kelto
