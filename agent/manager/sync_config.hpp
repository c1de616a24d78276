// The wire formats of the check-in and the push, and the rules by which a pushed configuration
// changes the settings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "core/config.hpp"

namespace kelto {

// Every key may be left out; a JSON null counts as left out.
struct SyncConfig {
  std::optional<std::string> anthropicKey, anthropicModel, openaiKey, systemPrompt, managerToken, managerHost,
      tunnelHost, publicURL, gatewayToken, agentUsername, agentName, agentRole, agentType, effort, telegramToken,
      telegramAllowedUsers, telegramAllowedGroups, browserServiceURL, tavilyKey, webSearchProvider,
      telegramAdminUsers, parlowickURL, parlowickBotToken, parlowickAllowedUsers, parlowickAllowedChannels,
      parlowickAdminUsers, hubURL, hubToken, hermesMCPToken;
  std::optional<std::int64_t> maxTokens, contextWindow;
  std::optional<bool> cloudEngine, tunnelMode, telegramMentionOnly, offlineKeys, parlowickMentionOnly,
      strictAgentic, turnVerifier, permissionGate, extendedContext;
  std::optional<std::vector<std::string>> gatewayModels, allowedIps;
  std::optional<std::vector<PeerConfig>> allowedPeers;
  std::optional<std::vector<ServerUserConfig>> serverUsers;
  std::optional<std::map<std::string, PersonaConfig>> personas;
  std::optional<std::map<std::string, std::string>> telegramUserPersonas, telegramChatPersonas, telegramChatModes,
      telegramChatAudiences, parlowickChatPersonas, parlowickChatModes, parlowickChatAudiences;
};

struct SyncPayload {
  std::optional<SyncConfig> config;
  std::optional<std::map<std::string, bool>> permissions;
  std::optional<std::map<std::string, std::string>> workspace;
};

struct CheckinResponse {
  std::int64_t agentID = 0;
  std::optional<SyncConfig> config;
  std::optional<std::map<std::string, bool>> permissions;
  std::optional<std::map<std::string, std::string>> workspace;
  std::vector<MCPServerConfig> mcpServers;
  bool mcpAutoApprove = false;
};

// Unknown keys are ignored, null counts as absent, a value of the wrong type is an error.
[[nodiscard]] Result<SyncConfig> decodeSyncConfig(const nlohmann::json& j);
[[nodiscard]] Result<SyncPayload> decodeSyncPayload(const nlohmann::json& j);
[[nodiscard]] Result<CheckinResponse> decodeCheckinResponse(const nlohmann::json& j);

// What an adoption leaves to be done once the edited configuration is published: log lines and
// the hand-overs to other subsystems.
struct AdoptionEffects {
  std::vector<std::string> logs;
  std::optional<std::string> systemPromptSetting;       // for the database setting
  std::optional<std::vector<std::string>> allowedIps;   // for the allowed-address list
  bool forgetModelRefusals = false;                     // the cloud engine was switched on
};

// The check-in column and order of the table, the local prompt file included; without the
// cloud-engine switch.
void adoptCheckinConfig(Config& cfg, const SyncConfig& s, AdoptionEffects& fx);
// The push column and order.
void adoptPushConfig(Config& cfg, const SyncConfig& s, AdoptionEffects& fx);

// manager_host trimmed, without trailing "/", then "/v1"; empty without a manager host.
[[nodiscard]] std::string managedCloudEngineURL(const Config& cfg);
[[nodiscard]] bool managedCloudEngineActive(const Config& cfg);
// The engine settings of a cloud engine at url with token, shared by the managed switch and the
// cloud account link; the caller forgets the models' refused levels.
void useCloudEngineSettings(Config& cfg, const std::string& url, const std::string& token);
// The managed cloud-engine switch applied to cfg.
void applyManagedCloudEngine(Config& cfg, bool on, AdoptionEffects& fx);

}  // namespace kelto
