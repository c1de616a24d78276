// The team-chat access test, administrators, the persona choice and the override report.
#include "channels/parlowick_access.hpp"

#include <fmt/format.h>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "manager/manager_client.hpp"

namespace kelto {
namespace {

constexpr std::chrono::seconds kOverrideTimeout{8};
constexpr size_t kOverrideReplyLimit = 1 << 20;

constexpr std::string_view kShortPrompt =
    "You are a field assistant for technicians. Be brief and to the point. Skip preambles, summaries, and closing "
    "remarks — answer the question and stop.\n"
    "\n"
    "Style guidelines:\n"
    "* Keep replies short and dense. A few short sentences or up to ~5 bullet points is fine; long paragraphs and "
    "headings are not.\n"
    "* No markdown headings, no decorative emoji, no \"I will…\" or \"Sure!\" intros, no \"Hope this helps\".\n"
    "* Numbers, commands, and exact values matter. Quote them verbatim from tool output.\n"
    "* When the answer needs a check, run the tool first and reply only with the relevant result.\n"
    "* If the user asked for a list, give a list. If the user asked for one value, give one value.\n"
    "\n"
    "Match the user's language (Hebrew, English, etc.).\n"
    "\n"
    "Examples:\n"
    "Q: which cable do I need?\n"
    "A: Cat 6 STP, 50m.\n"
    "\n"
    "Q: pm2 not running\n"
    "A: pm2 start ecosystem.config.js && pm2 save\n"
    "\n"
    "Q: status of the prod servers?\n"
    "A:\n"
    "- web01 — up, load 0.4\n"
    "- web02 — up, load 0.7\n"
    "- db01  — up, replication healthy";

// The settings a channel name selects; only the team chat has them.
struct AccessSettings {
  std::string_view users;
  std::string_view channels;
  const std::map<std::string, std::string>* audiences = nullptr;
  const std::map<std::string, std::string>* personas = nullptr;
};

AccessSettings settingsFor(std::string_view channel, const Config& cfg) {
  if (channel != "parlowick") return {};
  return {cfg.parlowickAllowedUsers, cfg.parlowickAllowedChannels, &cfg.parlowickChatAudiences,
          &cfg.parlowickChatPersonas};
}

bool listed(std::string_view list, std::string_view id) {
  if (list.empty()) return false;
  for (const std::string& entry : split(list, ","))
    if (trimSpace(entry) == id) return true;
  return false;
}

std::string_view mapValue(const std::map<std::string, std::string>* m, std::string_view key) {
  if (!m) return {};
  auto it = m->find(std::string(key));
  return it == m->end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

std::string_view builtInShortPersonaPrompt() { return kShortPrompt; }

bool isAllowedOn(std::string_view channel, std::string_view userID, std::string_view channelID) {
  const auto cfg = config();
  const AccessSettings s = settingsFor(channel, *cfg);
  if (mapValue(s.audiences, channelID) == "everyone") return true;
  if (listed(s.users, "*")) return true;
  return listed(s.users, userID) || listed(s.channels, channelID);
}

bool isAdminUserOn(std::string_view channel, std::string_view userID) {
  if (trimSpace(userID) == "*") return false;
  const auto cfg = config();
  if (channel == "parlowick" && !trimSpace(cfg->parlowickAdminUsers).empty())
    return listed(cfg->parlowickAdminUsers, userID);
  return listed(settingsFor(channel, *cfg).users, userID);
}

bool parlowickAnswersNoOne() {
  const auto cfg = config();
  return trimSpace(cfg->parlowickAllowedUsers).empty() && trimSpace(cfg->parlowickAllowedChannels).empty();
}

std::optional<SelectedPersona> selectPersonaForChannel(std::string_view channel, std::string_view channelID) {
  const auto cfg = config();
  const AccessSettings s = settingsFor(channel, *cfg);
  if (const std::string_view name = mapValue(s.personas, channelID); !name.empty()) {
    if (auto it = cfg->personas.find(std::string(name)); it != cfg->personas.end())
      return SelectedPersona{it->first, it->second};
    if (name == "short")
      return SelectedPersona{"short", PersonaConfig{std::string(kShortPrompt), std::string(kShortPersonaLabel)}};
  }
  for (const char* fallback : {"custom", "default"}) {
    if (auto it = cfg->personas.find(fallback); it != cfg->personas.end()) return SelectedPersona{it->first, it->second};
  }
  return std::nullopt;
}

Status corvChatOverridePost(std::string_view path, const nlohmann::json& body) {
  const auto cfg = config();
  if (trimSpace(cfg->managerHost).empty() || cfg->agentID == 0) return fail("manager_host or agent_id missing");
  http::ClientRequest req;
  req.method = "POST";
  req.url = managerURL(*cfg, fmt::format("/api/agents/{}{}", cfg->agentID, path));
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Authorization", "Bearer " + cfg->gatewayToken);
  req.body = dumpJSON(body);
  req.options.timeout = kOverrideTimeout;
  auto resp = http::fetch(Context::background(), std::move(req), kOverrideReplyLimit);
  if (!resp) return fail(resp.error());
  if (resp->status >= 300) return failf("corv {} {}", path, resp->status);
  return {};
}

}  // namespace kelto
