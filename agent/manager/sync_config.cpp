// Decoding of the check-in answer and the push, and the adoption rules of each pushed key.
#include "manager/sync_config.hpp"

#include <algorithm>
#include <limits>

#include "base/json.hpp"
#include "base/text.hpp"
#include "manager/manager_client.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;

std::unexpected<Error> mismatch(const json& v, std::string_view path, std::string_view type) {
  return failf("json: cannot unmarshal {} into field {} of type {}", jsonKind(v), quote(path), type);
}

// A null element is the zero value, as in Go.
template <class T>
Status decodeInto(const json& v, std::vector<T>& out, const std::string& path);
template <class T>
Status decodeInto(const json& v, std::map<std::string, T>& out, const std::string& path);

Status decodeInto(const json& v, std::string& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_string()) return mismatch(v, path, "string");
  out = v.get<std::string>();
  return {};
}

Status decodeInto(const json& v, bool& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return mismatch(v, path, "bool");
  out = v.get<bool>();
  return {};
}

Status decodeInto(const json& v, std::int64_t& out, const std::string& path) {
  if (v.is_null()) return {};
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return {};
  }
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return {};
  }
  return mismatch(v, path, "int64");
}

Status decodeInto(const json& v, int& out, const std::string& path) {
  std::int64_t n = out;
  TRY(decodeInto(v, n, path));
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) return mismatch(v, path, "int");
  out = static_cast<int>(n);
  return {};
}

template <class T>
Status field(const json& obj, const char* key, T& out, const std::string& path) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  return decodeInto(*it, out, path.empty() ? std::string(key) : path + "." + key);
}

Status decodeInto(const json& v, PeerConfig& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_object()) return mismatch(v, path, "PeerEntry");
  TRY(field(v, "id", out.id, path));
  TRY(field(v, "name", out.name, path));
  TRY(field(v, "host", out.host, path));
  TRY(field(v, "port", out.port, path));
  TRY(field(v, "token", out.token, path));
  TRY(field(v, "can_message", out.canMessage, path));
  TRY(field(v, "can_assign_task", out.canAssignTask, path));
  TRY(field(v, "scheme", out.scheme, path));
  return {};
}

Status decodeInto(const json& v, ServerUserConfig& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_object()) return mismatch(v, path, "ServerUser");
  TRY(field(v, "username", out.username, path));
  TRY(field(v, "domain", out.domain, path));
  TRY(field(v, "home", out.home, path));
  return {};
}

Status decodeInto(const json& v, PersonaConfig& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_object()) return mismatch(v, path, "Persona");
  TRY(field(v, "system_prompt", out.systemPrompt, path));
  TRY(field(v, "label", out.label, path));
  return {};
}

template <class T>
Status decodeInto(const json& v, std::vector<T>& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_array()) return mismatch(v, path, "list");
  std::vector<T> list(v.size());
  for (size_t i = 0; i < v.size(); ++i) TRY(decodeInto(v[i], list[i], path));
  out = std::move(list);
  return {};
}

template <class T>
Status decodeInto(const json& v, std::map<std::string, T>& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_object()) return mismatch(v, path, "object");
  std::map<std::string, T> map;
  for (const auto& [key, value] : v.items()) TRY(decodeInto(value, map[key], path));
  out = std::move(map);
  return {};
}

// A present, non-null key; null counts as left out.
template <class T>
Status optional(const json& obj, const char* key, std::optional<T>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  T v{};
  TRY(decodeInto(*it, v, key));
  out = std::move(v);
  return {};
}

// Replaced only by a text that is not empty.
void nonEmpty(std::string& dst, const std::optional<std::string>& v) {
  if (v && !v->empty()) dst = *v;
}
// Replaced only by a number greater than 0.
void nonEmpty(int& dst, const std::optional<std::int64_t>& v) {
  if (v && *v > 0) dst = static_cast<int>(std::min<std::int64_t>(*v, std::numeric_limits<int>::max()));
}
// Replaced whenever the key is present.
template <class T, class U>
void present(T& dst, const std::optional<U>& v) {
  if (v) dst = *v;
}
// Replaced by the value received, or the empty value when left out.
template <class T>
void always(T& dst, const std::optional<T>& v) {
  dst = v.value_or(T{});
}

void adoptMaxTokens(Config& c, const std::optional<std::int64_t>& v) {
  const int before = c.maxTokens;
  nonEmpty(c.maxTokens, v);
  if (c.maxTokens != before) c.maxTokensConfigured = true;
}

void adoptWebSearchProvider(Config& c, const std::optional<std::string>& v) {
  always(c.webSearchProvider, v);
  if (c.webSearchProvider.empty()) c.webSearchProvider = "auto";
}

void adoptAllowedIps(Config& c, const SyncConfig& s, AdoptionEffects& fx) {
  if (!s.allowedIps || c.standalone) return;
  // Stored by the network-access list once normalised, which compares it with the list before.
  fx.allowedIps = *s.allowedIps;
}

void adoptParlowick(Config& c, const SyncConfig& s) {
  nonEmpty(c.parlowickURL, s.parlowickURL);
  nonEmpty(c.parlowickBotToken, s.parlowickBotToken);
  nonEmpty(c.parlowickAllowedUsers, s.parlowickAllowedUsers);
  nonEmpty(c.parlowickAllowedChannels, s.parlowickAllowedChannels);
  nonEmpty(c.parlowickAdminUsers, s.parlowickAdminUsers);
  // Only ever switched on by the manager: a local choice to require mentions stays.
  if (s.parlowickMentionOnly.value_or(false)) c.parlowickMentionOnly = true;
  present(c.parlowickChatPersonas, s.parlowickChatPersonas);
  present(c.parlowickChatModes, s.parlowickChatModes);
  present(c.parlowickChatAudiences, s.parlowickChatAudiences);
}

std::string trimmedHostURL(std::string_view s) {
  std::string out(trimSpace(s));
  while (out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace

Result<SyncConfig> decodeSyncConfig(const json& j) {
  SyncConfig s;
  if (j.is_null()) return s;
  if (!j.is_object()) return mismatch(j, "config", "SyncConfig");
  TRY(optional(j, "anthropic_key", s.anthropicKey));
  TRY(optional(j, "anthropic_model", s.anthropicModel));
  TRY(optional(j, "gateway_models", s.gatewayModels));
  TRY(optional(j, "cloud_engine", s.cloudEngine));
  TRY(optional(j, "openai_key", s.openaiKey));
  TRY(optional(j, "max_tokens", s.maxTokens));
  TRY(optional(j, "system_prompt", s.systemPrompt));
  TRY(optional(j, "manager_token", s.managerToken));
  TRY(optional(j, "manager_host", s.managerHost));
  TRY(optional(j, "tunnel_host", s.tunnelHost));
  TRY(optional(j, "public_url", s.publicURL));
  TRY(optional(j, "gateway_token", s.gatewayToken));
  TRY(optional(j, "tunnel_mode", s.tunnelMode));
  TRY(optional(j, "agent_username", s.agentUsername));
  TRY(optional(j, "agent_name", s.agentName));
  TRY(optional(j, "agent_role", s.agentRole));
  TRY(optional(j, "agent_type", s.agentType));
  TRY(optional(j, "effort", s.effort));
  TRY(optional(j, "telegram_token", s.telegramToken));
  TRY(optional(j, "telegram_allowed_users", s.telegramAllowedUsers));
  TRY(optional(j, "telegram_allowed_groups", s.telegramAllowedGroups));
  TRY(optional(j, "telegram_mention_only", s.telegramMentionOnly));
  TRY(optional(j, "browser_service_url", s.browserServiceURL));
  TRY(optional(j, "offline_keys", s.offlineKeys));
  TRY(optional(j, "tavily_key", s.tavilyKey));
  TRY(optional(j, "web_search_provider", s.webSearchProvider));
  TRY(optional(j, "allowed_peers", s.allowedPeers));
  TRY(optional(j, "allowed_ips", s.allowedIps));
  TRY(optional(j, "server_users", s.serverUsers));
  TRY(optional(j, "personas", s.personas));
  TRY(optional(j, "telegram_user_personas", s.telegramUserPersonas));
  TRY(optional(j, "telegram_chat_personas", s.telegramChatPersonas));
  TRY(optional(j, "telegram_admin_users", s.telegramAdminUsers));
  TRY(optional(j, "telegram_chat_modes", s.telegramChatModes));
  TRY(optional(j, "telegram_chat_audiences", s.telegramChatAudiences));
  TRY(optional(j, "parlowick_url", s.parlowickURL));
  TRY(optional(j, "parlowick_bot_token", s.parlowickBotToken));
  TRY(optional(j, "parlowick_allowed_users", s.parlowickAllowedUsers));
  TRY(optional(j, "parlowick_allowed_channels", s.parlowickAllowedChannels));
  TRY(optional(j, "parlowick_admin_users", s.parlowickAdminUsers));
  TRY(optional(j, "parlowick_mention_only", s.parlowickMentionOnly));
  TRY(optional(j, "parlowick_chat_personas", s.parlowickChatPersonas));
  TRY(optional(j, "parlowick_chat_modes", s.parlowickChatModes));
  TRY(optional(j, "parlowick_chat_audiences", s.parlowickChatAudiences));
  TRY(optional(j, "strict_agentic", s.strictAgentic));
  TRY(optional(j, "turn_verifier", s.turnVerifier));
  TRY(optional(j, "permission_gate", s.permissionGate));
  TRY(optional(j, "hub_url", s.hubURL));
  TRY(optional(j, "hub_token", s.hubToken));
  TRY(optional(j, "extended_context", s.extendedContext));
  TRY(optional(j, "context_window", s.contextWindow));
  TRY(optional(j, "hermes_mcp_token", s.hermesMCPToken));
  return s;
}

Result<SyncPayload> decodeSyncPayload(const json& j) {
  SyncPayload p;
  if (j.is_null()) return p;
  if (!j.is_object()) return mismatch(j, "", "SyncPayload");
  if (auto it = j.find("config"); it != j.end() && !it->is_null()) p.config = TRY(decodeSyncConfig(*it));
  TRY(optional(j, "permissions", p.permissions));
  TRY(optional(j, "workspace", p.workspace));
  return p;
}

Result<CheckinResponse> decodeCheckinResponse(const json& j) {
  CheckinResponse r;
  if (j.is_null()) return r;
  if (!j.is_object()) return mismatch(j, "", "checkinResponse");
  TRY(field(j, "agent_id", r.agentID, ""));
  if (auto it = j.find("config"); it != j.end() && !it->is_null()) r.config = TRY(decodeSyncConfig(*it));
  TRY(optional(j, "permissions", r.permissions));
  TRY(optional(j, "workspace", r.workspace));
  TRY(field(j, "mcp_auto_approve", r.mcpAutoApprove, ""));
  if (auto it = j.find("mcp_servers"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return mismatch(*it, "mcp_servers", "list");
    // The records as config.json holds them, read by the same rules.
    Config holder{};
    json file = json::object();
    file["mcp_servers"] = *it;
    if (!applyConfigFile(holder, dumpJSON(file))) return fail("json: invalid mcp_servers");
    r.mcpServers = std::move(holder.mcpServers);
  }
  return r;
}

void adoptCheckinConfig(Config& c, const SyncConfig& s, AdoptionEffects& fx) {
  nonEmpty(c.anthropicKey, s.anthropicKey);
  nonEmpty(c.openaiKey, s.openaiKey);
  nonEmpty(c.anthropicModel, s.anthropicModel);
  present(c.gatewayModels, s.gatewayModels);
  adoptAllowedIps(c, s, fx);
  nonEmpty(c.systemPrompt, s.systemPrompt);
  // A local prompt file wins over the pushed prompt.
  applySystemPromptFile(c);
  adoptMaxTokens(c, s.maxTokens);
  nonEmpty(c.agentName, s.agentName);
  nonEmpty(c.agentRole, s.agentRole);
  nonEmpty(c.agentType, s.agentType);
  nonEmpty(c.effort, s.effort);
  nonEmpty(c.telegramToken, s.telegramToken);
  always(c.telegramAllowedUsers, s.telegramAllowedUsers);
  always(c.telegramAllowedGroups, s.telegramAllowedGroups);
  always(c.telegramMentionOnly, s.telegramMentionOnly);
  adoptParlowick(c, s);
  nonEmpty(c.browserServiceURL, s.browserServiceURL);
  nonEmpty(c.managerToken, s.managerToken);
  always(c.tavilyKey, s.tavilyKey);
  adoptWebSearchProvider(c, s.webSearchProvider);
  present(c.allowedPeers, s.allowedPeers);
  present(c.serverUsers, s.serverUsers);
  always(c.personas, s.personas);
  always(c.telegramUserPersonas, s.telegramUserPersonas);
  always(c.telegramChatPersonas, s.telegramChatPersonas);
  always(c.telegramAdminUsers, s.telegramAdminUsers);
  always(c.telegramChatModes, s.telegramChatModes);
  nonEmpty(c.hermesMCPToken, s.hermesMCPToken);
  present(c.permissionGate, s.permissionGate);
  present(c.hubURL, s.hubURL);
  present(c.hubToken, s.hubToken);
  present(c.strictAgentic, s.strictAgentic);
  present(c.turnVerifier, s.turnVerifier);
  always(c.extendedContext, s.extendedContext);
  applyManagerHost(c, s.managerHost.value_or(""), s.tunnelHost.value_or(""), s.publicURL.value_or(""), fx.logs);
}

void adoptPushConfig(Config& c, const SyncConfig& s, AdoptionEffects& fx) {
  nonEmpty(c.anthropicKey, s.anthropicKey);
  nonEmpty(c.anthropicModel, s.anthropicModel);
  present(c.gatewayModels, s.gatewayModels);
  if (s.contextWindow) c.contextWindow = static_cast<int>(std::clamp<std::int64_t>(*s.contextWindow, 0, std::numeric_limits<int>::max()));
  adoptMaxTokens(c, s.maxTokens);
  if (s.systemPrompt && !s.systemPrompt->empty()) {
    c.systemPrompt = *s.systemPrompt;
    fx.systemPromptSetting = *s.systemPrompt;
  }
  applySystemPromptFile(c);
  nonEmpty(c.openaiKey, s.openaiKey);
  nonEmpty(c.managerToken, s.managerToken);
  nonEmpty(c.managerHost, s.managerHost);
  if (s.tunnelHost && !s.tunnelHost->empty() && *s.tunnelHost != c.tunnelHost) {
    fx.logs.push_back(fmt::format("[tunnel] host set via sync: {} -> {}", quote(hostForLog(c.tunnelHost, c)),
                                  quote(hostForLog(*s.tunnelHost, c))));
    c.tunnelHost = *s.tunnelHost;
  }
  nonEmpty(c.publicURL, s.publicURL);
  nonEmpty(c.gatewayToken, s.gatewayToken);
  if (s.tunnelMode && *s.tunnelMode != c.tunnelMode) {
    fx.logs.push_back(fmt::format("[tunnel] mode changed via sync: {} -> {}", c.tunnelMode, *s.tunnelMode));
    c.tunnelMode = *s.tunnelMode;
  }
  nonEmpty(c.agentUsername, s.agentUsername);
  nonEmpty(c.agentName, s.agentName);
  nonEmpty(c.agentRole, s.agentRole);
  nonEmpty(c.agentType, s.agentType);
  nonEmpty(c.effort, s.effort);
  nonEmpty(c.telegramToken, s.telegramToken);
  always(c.telegramAllowedUsers, s.telegramAllowedUsers);
  always(c.telegramAllowedGroups, s.telegramAllowedGroups);
  always(c.telegramMentionOnly, s.telegramMentionOnly);
  nonEmpty(c.browserServiceURL, s.browserServiceURL);
  always(c.offlineKeys, s.offlineKeys);
  always(c.tavilyKey, s.tavilyKey);
  adoptWebSearchProvider(c, s.webSearchProvider);
  present(c.allowedPeers, s.allowedPeers);
  adoptAllowedIps(c, s, fx);
  present(c.serverUsers, s.serverUsers);
  always(c.personas, s.personas);
  always(c.telegramUserPersonas, s.telegramUserPersonas);
  always(c.telegramChatPersonas, s.telegramChatPersonas);
  always(c.telegramAdminUsers, s.telegramAdminUsers);
  always(c.telegramChatModes, s.telegramChatModes);
  always(c.telegramChatAudiences, s.telegramChatAudiences);
  adoptParlowick(c, s);
  present(c.strictAgentic, s.strictAgentic);
  present(c.turnVerifier, s.turnVerifier);
  present(c.permissionGate, s.permissionGate);
  present(c.hubURL, s.hubURL);
  present(c.hubToken, s.hubToken);
  always(c.extendedContext, s.extendedContext);
}

std::string managedCloudEngineURL(const Config& cfg) {
  std::string host = trimmedHostURL(cfg.managerHost);
  return host.empty() ? "" : host + "/v1";
}

bool managedCloudEngineActive(const Config& cfg) {
  return !cfg.cloudLinked && cfg.provider == "openai_compat" && !cfg.gatewayToken.empty() &&
         trimmedHostURL(cfg.openaiCompatURL) == managedCloudEngineURL(cfg) &&
         cfg.openaiCompatKey == cfg.gatewayToken;
}

void useCloudEngineSettings(Config& c, const std::string& url, const std::string& token) {
  c.provider = "openai_compat";
  c.agentType = "standard";
  c.openaiCompatURL = url;
  c.openaiCompatKey = token;
  c.openaiCompatInsecureTLS = false;
  c.openaiCompatNoTools = false;
  c.openaiCompatClaudeCache = false;
  c.reasoningSupport.clear();
}

void applyManagedCloudEngine(Config& c, bool on, AdoptionEffects& fx) {
  if (!on) {
    if (!managedCloudEngineActive(c)) return;
    c.provider.clear();
    c.openaiCompatURL.clear();
    c.openaiCompatKey.clear();
    fx.logs.push_back("[cloud-engine] off — back to calling providers directly");
    return;
  }
  // The cloud account link owns the engine while it is on.
  if (c.cloudLinked) return;
  if (!c.agentType.empty() && c.agentType != "standard") {
    fx.logs.push_back(fmt::format("[cloud-engine] ignored: agent_type {} runs its own engine", quote(c.agentType)));
    return;
  }
  const std::string url = managedCloudEngineURL(c);
  if (url.empty() || c.gatewayToken.empty()) {
    fx.logs.push_back("[cloud-engine] ignored: no manager host or gateway token yet");
    return;
  }
  c.anthropicKey.clear();
  c.openaiKey.clear();
  if (managedCloudEngineActive(c) && !c.openaiCompatInsecureTLS && !c.openaiCompatNoTools) return;
  useCloudEngineSettings(c, url, c.gatewayToken);
  fx.forgetModelRefusals = true;
  fx.logs.push_back(
      fmt::format("[cloud-engine] on — models run through {}, model {}", hostForLog(url, c), c.anthropicModel));
}

}  // namespace kelto
