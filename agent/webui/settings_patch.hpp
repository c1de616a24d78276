// The write side of the settings page: /ui/api/settings, and the patch it applies all or nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/http_server.hpp"
#include "core/config.hpp"

namespace kelto {

// GET: the settings view. POST (same-origin JSON): checks the whole patch, applies it as one
// configuration change, saves once and answers what changed. Other methods: 405.
void uiHandleSettings(http::ResponseWriter& w, http::Request& r);

// ---- the patch record: every member optional; absent and JSON null leave a setting alone ----

struct EnginePatch {
  std::optional<std::string> provider, model, anthropicKey, openaiKey, compatURL, compatKey;
  std::optional<bool> compatInsecure, compatNoTools, compatClaudeCache, plimboSuggestions;
  std::optional<std::vector<ReasoningLevelConfig>> reasoningLevels;
  std::optional<std::string> reasoningDefault;
  std::optional<int> contextLength;
  std::optional<std::string> effort;
  std::optional<int> maxTokens, contextWindow, maxIterations, browserTurnBudget;
  std::optional<std::string> compactionModel;
  std::optional<int> compactTriggerPercent;
  std::optional<bool> compactionMemoryNotes, recoverTextToolCalls;
  std::optional<int> maxConcurrentSubagents;
  std::optional<bool> subagentTimeLimitsEnabled;
};

struct AgentPatch {
  std::optional<std::string> name, systemPrompt, workspaceDir;
};

struct TelegramPatch {
  std::optional<std::string> token, allowedUsers, allowedGroups, adminUsers;
  std::optional<bool> mentionOnly;
};

struct ParlowickPatch {
  std::optional<std::string> url, token, allowedUsers, allowedChannels, adminUsers;
  std::optional<bool> mentionOnly;
};

struct BehaviourPatch {
  std::optional<bool> permissionGate, strictAgentic, turnVerifier;
  std::optional<std::string> webSearchProvider, browserServiceURL, tavilyKey;
};

struct UpdatesPatch {
  std::optional<bool> autoUpdate;
  std::optional<std::string> updateBase;
};

struct DictationPatch {
  std::optional<std::string> provider, key, baseURL;
  std::optional<bool> batchOnly;
};

struct MemoryPatch {
  std::optional<bool> enabled;
  std::optional<std::string> voyageKey, model, url;
};

// `current` is the stored sign-in password, required with a new one.
struct WebUIPatch {
  std::optional<std::string> user, password, confirm, current, tlsCert, tlsKey;
  std::optional<bool> tls;
};

struct UISettingsPatch {
  std::optional<EnginePatch> engine;
  std::optional<AgentPatch> agent;
  std::optional<TelegramPatch> telegram;
  std::optional<ParlowickPatch> parlowick;
  std::optional<BehaviourPatch> behaviour;
  std::optional<UpdatesPatch> updates;
  std::optional<DictationPatch> dictation;
  std::optional<ShortVoiceConfig> shortVoice;  // all three values replace the stored ones
  std::optional<MemoryPatch> memory;
  std::optional<WebUIPatch> webui;
  bool unlinkCloud = false;
};

// One JSON object, nothing after it. Members the record does not name are ignored; a member of
// the wrong type (or an integer beyond 32 bits) fails the whole body.
[[nodiscard]] Result<UISettingsPatch> decodeSettingsPatch(std::string_view body);

// ---- checking and applying ----

// A patch the agent refuses as a whole: the status and the answer's members.
struct SettingsRefusal {
  int status = 400;
  std::string error;
  std::string field;    // left out when empty
  std::string message;  // left out when empty
};

// Whether the checks read the certificate and key files (done once, outside the configuration
// lock; the other checks run again under it).
enum class CertFiles { kCheck, kSkip };

// Every check of the patch against cfg, in the order the answers are given: subagent limit,
// max_tokens and context_window, short voice, the cloud guard, the dictation provider, the TLS
// pair and the password. None passes.
[[nodiscard]] std::optional<SettingsRefusal> checkSettingsPatch(const UISettingsPatch& patch,
                                                                const Config& cfg, CertFiles files);

// Whether the engine section would move the agent off the cloud's engine.
[[nodiscard]] bool settingsPatchLeavesCloud(const EnginePatch& engine, const Config& cfg);

// What applying a patch did to a configuration, and what has to follow once it is saved.
struct SettingsOutcome {
  // Configuration keys in the order they changed; "*" marks a change that needs a restart.
  std::vector<std::string> changes;
  bool passwordChanged = false;
  bool engineGiven = false;
  bool cloudUnlinked = false;
  bool connectionChanged = false;  // forget refused reasoning and the cached catalog
  bool modelChanged = false;       // offer images again, fetch the catalog when no length is known
  bool browserServiceChanged = false;
  bool startIndexer = false;
  bool wakeIndexer = false;

  [[nodiscard]] bool restartRequired() const;
};

// Applies a checked patch to cfg by the settings rules (engine, then agent, channels, behaviour,
// updates, dictation, memory and web UI), recording every change.
[[nodiscard]] SettingsOutcome applySettingsPatch(const UISettingsPatch& patch, Config& cfg);

// With the Plimbo service as engine and its key set, semantic memory runs on it: switched on, the
// engine key, the Plimbo embeddings address and its model, each change recorded as "key=value".
void applyPlimboSemantic(Config& cfg, std::vector<std::string>& changes);

}  // namespace kelto
