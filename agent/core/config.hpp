// The agent's settings record, its config.json form, and the live configuration snapshot.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelto {

// Every member has an initialiser, so designated initialisers may leave any of them out.

// A NATS mesh server the mesh link joins.
struct MeshServerConfig {
  std::string sdkProjectID{};
  std::string id{};
  std::string url{};
  std::string workspaceID{};
  std::string agentID{};
  std::string username{};
  std::string password{};
  std::string permission{};
  bool enabled = false;
  bool operator==(const MeshServerConfig&) const = default;
};

// Engine settings kept aside while the cloud engine is in use.
struct CloudEngineConfig {
  std::string provider{};
  std::string agentType{};
  std::string model{};
  std::string compatURL{};
  std::string compatKey{};
  bool insecure = false;
  bool noTools = false;
  bool claudeCache = false;
  bool operator==(const CloudEngineConfig&) const = default;
};

// One reasoning level of the configured model. `isDefault` is the "default" key (a C++ keyword).
struct ReasoningLevelConfig {
  std::string id{};
  std::string label{};
  bool isDefault = false;
  bool operator==(const ReasoningLevelConfig&) const = default;
};

// Voice of short voice messages and read-aloud.
struct ShortVoiceConfig {
  std::string voiceID{};
  double speed = 0;
  std::string style{};
  bool operator==(const ShortVoiceConfig&) const = default;
};

// One configured MCP server.
struct MCPServerConfig {
  std::string name{};
  std::string transport{};
  std::string command{};
  std::vector<std::string> args{};
  std::string url{};
  std::map<std::string, std::string> headers{};
  std::map<std::string, std::string> env{};
  std::vector<std::string> toolsInclude{};
  std::vector<std::string> toolsExclude{};
  int timeoutSeconds = 0;
  bool enabled = false;
  std::string access{};
  std::vector<std::string> projectIds{};
  bool operator==(const MCPServerConfig&) const = default;
};

// An operating-system user the agent may act as.
struct ServerUserConfig {
  std::string username{};
  std::string domain{};
  std::string home{};
  bool operator==(const ServerUserConfig&) const = default;
};

// A named persona of the chat channels.
struct PersonaConfig {
  std::string systemPrompt{};
  std::string label{};
  bool operator==(const PersonaConfig&) const = default;
};

// A peer agent this agent may reach.
struct PeerConfig {
  std::int64_t id = 0;
  std::string name{};
  std::string host{};
  int port = 0;
  std::string token{};
  bool canMessage = false;
  bool canAssignTask = false;
  std::string scheme{};  // "http" when empty, or "https"
  bool operator==(const PeerConfig&) const = default;
};

// All settings of the agent, in file order. A value-initialised Config is the zero record;
// defaultConfig() gives the defaults.
struct Config {
  std::vector<MeshServerConfig> meshServers{};
  std::string meshPairingKey{};
  int port = 0;
  std::string bindAddr{};
  std::optional<std::vector<std::string>> listenInterfaces{};  // absent: no choice made yet
  bool cloudLinked = false;
  std::string cloudURL{};
  std::optional<CloudEngineConfig> cloudPrevEngine{};
  std::string dataDir{};
  std::string workspaceDir{};
  std::string version{};
  std::string anthropicKey{};
  std::string provider{};
  std::vector<std::string> gatewayModels{};
  std::string openaiCompatURL{};
  std::string openaiCompatKey{};
  bool openaiCompatInsecureTLS = false;
  bool openaiCompatNoTools = false;
  bool openaiCompatClaudeCache = false;
  bool disablePlimboSuggestions = false;
  std::string reasoningSupport{};
  std::vector<ReasoningLevelConfig> reasoningLevels{};
  std::string reasoningDefault{};
  int catalogContextLength = 0;
  bool semanticMemory = false;
  bool postgresContextMemory = false;
  std::string voyageKey{};
  std::string embedModel{};
  std::string embedURL{};
  std::string vaultKey{};
  std::string dictationProvider{};
  std::string dictationKey{};
  ShortVoiceConfig shortVoice{};
  std::string dictationBaseURL{};
  bool dictationBatchOnly = false;
  bool webuiTLS = false;
  std::string webuiTLSCert{};
  std::string webuiTLSKey{};
  int archiveRetentionDays = 0;
  std::vector<MCPServerConfig> mcpServers{};
  std::string anthropicModel{};
  std::string openaiKey{};
  int maxTokens = 0;
  bool maxTokensConfigured = false;
  std::string systemPrompt{};
  bool strictVerification = false;
  bool extendedContext = false;
  int contextWindow = 0;
  int maxIterations = 0;
  int browserTurnBudget = 0;
  std::string compactionModel{};
  int compactTriggerPercent = 0;
  bool compactionMemoryNotesOff = false;
  bool recoverTextToolCalls = false;
  int maxConcurrentSubagents = 0;
  bool subagentTimeLimitsEnabled = false;
  bool standalone = false;
  bool demo = false;  // never written to or read from config.json
  std::string standaloneSince{};
  bool disableAutoUpdate = false;
  std::string updateBase{};
  bool webuiEnabled = false;
  std::string webuiUser{};
  std::string webuiPassword{};
  std::string agentName{};
  std::string agentRole{};
  std::string agentType{};
  // The Hermes installer script's address and SHA-256; empty: the build's pinned ones.
  std::string hermesInstallerURL{};
  std::string hermesInstallerSHA256{};
  std::string effort{};
  std::string telegramToken{};
  std::string telegramAllowedUsers{};
  std::string telegramAllowedGroups{};
  bool telegramMentionOnly = false;
  std::string parlowickURL{};
  std::string parlowickBotToken{};
  std::string parlowickAllowedUsers{};
  std::string parlowickAllowedChannels{};
  std::string parlowickAdminUsers{};
  bool parlowickMentionOnly = false;
  std::map<std::string, std::string> parlowickChatPersonas{};
  std::map<std::string, std::string> parlowickChatModes{};
  std::map<std::string, std::string> parlowickChatAudiences{};
  std::string managerToken{};
  std::string managerHost{};
  std::string tunnelHost{};
  std::string publicURL{};
  std::string gatewayToken{};
  std::string agentUsername{};
  std::int64_t agentID = 0;
  std::string browserServiceURL{};
  bool offlineKeys = false;
  bool tunnelMode = false;
  std::string tavilyKey{};
  std::string webSearchProvider{};
  std::string hubURL{};
  std::string hubToken{};
  std::vector<ServerUserConfig> serverUsers{};
  std::map<std::string, PersonaConfig> personas{};
  std::map<std::string, std::string> telegramUserPersonas{};
  std::map<std::string, std::string> telegramChatPersonas{};
  std::string telegramAdminUsers{};
  std::map<std::string, std::string> telegramChatModes{};
  std::map<std::string, std::string> telegramChatAudiences{};
  bool strictAgentic = false;
  bool turnVerifier = false;
  bool permissionGate = false;
  std::vector<PeerConfig> allowedPeers{};
  std::optional<std::vector<std::string>> allowedIps{};  // absent: no list was ever set
  bool remoteAccess = false;
  std::string remoteAccessSince{};
  std::vector<std::string> remoteAccessIps{};
  bool remoteAccessPrevTLS = false;
  std::string remoteAccessPublicURL{};
  bool remoteAccessLoopback = false;
  std::vector<std::string> mcpDenyPatterns{};
  std::vector<std::string> mcpAlwaysApprovePatterns{};
  std::string hermesMCPToken{};

  bool operator==(const Config&) const = default;
};

inline constexpr int kDefaultPort = 18669;
inline constexpr std::string_view kDefaultModel = "claude-sonnet-4-20250514";
inline constexpr std::string_view kDefaultSystemPrompt =
    "You are a helpful AI assistant running as a Kelto agent.";
inline constexpr int kDefaultMaxConcurrentSubagents = 5;
inline constexpr int kMaxConcurrentSubagentsLimit = 16;

// The built-in defaults, with dataDir from resolveDataDir() and version the program's.
Config defaultConfig();

// --- config.json form ---

// The file text of cfg exactly as written to config.json (no key blanking). Fails only on a
// value JSON cannot hold (a NaN or infinite speed).
[[nodiscard]] Result<std::string> encodeConfigFile(const Config& cfg);

// Merges config.json text into cfg by each key's rule. The text is read as parseJSON reads it
// (Go's rules: invalid UTF-8 becomes U+FFFD, nesting beyond 10000 levels is refused). False, with
// cfg untouched, when the text is not a JSON object. A value of the wrong type is logged and skipped on its
// own: the key keeps cfg's value, a bad field inside a list entry keeps its zero value, a bad list or map
// entry is dropped; the rest of the file still counts.
bool applyConfigFile(Config& cfg, std::string_view text);

// <data_dir>/config.json.
std::string configFilePath(const Config& cfg);
// A file of the live configuration's data directory (the name alone when none is set).
std::string dataDirFile(std::string_view name);

// --- the live configuration ---

// The current snapshot; never null (the defaults until something is published). Hold the
// pointer for as long as one consistent view is needed.
std::shared_ptr<const Config> config();

// Replaces the snapshot without saving (start-up code and tests).
void publishConfig(Config cfg);

// Copies the snapshot, applies edit, publishes the result and saves it, all under one mutex,
// so the file always ends as the last published snapshot. The new snapshot stays published
// when the save fails. edit must not call updateConfig, saveConfig or publishConfig.
// A config.json that loadConfig found but could not read or decode is first renamed to
// config.json.unreadable-<unix seconds> (logged), once, so a broken hand edit is not lost; when
// that rename fails the save fails and the file stays.
[[nodiscard]] Status updateConfig(const std::function<void(Config&)>& edit);

// Writes the current snapshot to <data_dir>/config.json (mode 0600, atomically). Only settings
// that changed since the file was loaded or last written here go in; the file's other keys, unknown
// ones included, stay as they are, so a value the command line, the environment or a default
// supplied (the port, the workspace folder, a secret from the environment) is not written while
// it is unchanged. A folder whose file was neither loaded nor written gets the whole record. In
// managed mode without offline_keys the provider keys are blanked in the file only. An unreadable
// file is kept aside first. updateConfig writes by the same rules.
[[nodiscard]] Status saveConfig();

// Builds and publishes the live configuration from defaults, args (the command-line arguments;
// the program name may be included, it is never an option), the environment and config.json;
// "--port" wins over the file.
// Never fails: every problem is skipped. A config.json that cannot be read or decoded counts as
// missing, and is remembered so that the first save keeps it aside (see updateConfig). `migrate`
// runs on the published configuration before the workspace folder is made absolute; when it
// reports a change the result is saved.
void loadConfig(const std::vector<std::string>& args, const std::function<bool()>& migrate = {});

// --- paths and names ---

// The folder of the executable as started (symbolic links kept); "." when unknown.
std::string resolveDataDir();

// The program's name for help texts: the resolved executable's file name without ".exe";
// "kelto" when unknown.
std::string binName();

// --- system prompt file ---

struct SystemPromptFile {
  std::string content{};  // as read, untrimmed
  std::string path{};
};

// Candidate files in the order they are tried.
std::vector<std::string> systemPromptFilePaths(const Config& cfg);
// The first candidate that can be read and is not blank.
std::optional<SystemPromptFile> loadSystemPromptFile(const Config& cfg);
// Sets cfg.systemPrompt from the prompt file when it differs; true when it changed.
bool applySystemPromptFile(Config& cfg);

}  // namespace kelto
