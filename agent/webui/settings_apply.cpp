// The settings rules: how each patch member is checked, prepared, compared and stored, and the
// change list it leaves.
#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "knowledge/embeddings.hpp"
#include "knowledge/knowledge_services.hpp"
#include "manager/manager_services.hpp"
#include "models/provider_identity.hpp"
#include "ops/self_update.hpp"
#include "ops/web_tls.hpp"
#include "subagents/subagent_services.hpp"
#include "voice/voice_settings.hpp"
#include "webui/settings_patch.hpp"

namespace kelto {
namespace {

constexpr std::string_view kCloudLinkedMessage =
    "This agent is linked to Kelto Cloud — its engine is the cloud's /v1. "
    "Disconnect from the cloud to use an engine of your own.";
constexpr size_t kMinPasswordBytes = 8;

// The provider id counting the Plimbo service as the compatible server it is.
std::string connectionProvider(const Config& cfg) {
  std::string p = uiProvider(cfg);
  return p == "plimbo" ? "openai_compat" : p;
}

// One change of a stored value; a restart entry ends in "*".
class Changes {
 public:
  explicit Changes(std::vector<std::string>& list) : list_(list) {}

  template <class T>
  bool set(T& stored, const T& value, std::string_view entry) {
    if (stored == value) return false;
    stored = value;
    list_.emplace_back(entry);
    return true;
  }
  template <class T>
  bool set(T& stored, const std::optional<T>& value, std::string_view entry) {
    return value && set(stored, *value, entry);
  }
  // A switch stored as its opposite (disable_x for x).
  bool setInverted(bool& stored, const std::optional<bool>& value, std::string_view entry) {
    return value && set(stored, !*value, entry);
  }
  void add(std::string entry) { list_.push_back(std::move(entry)); }

 private:
  std::vector<std::string>& list_;
};

void clearCatalogDerived(Config& cfg) {
  cfg.reasoningSupport.clear();
  cfg.reasoningLevels.clear();
  cfg.reasoningDefault.clear();
  cfg.catalogContextLength = 0;
}

// The engine switch: what a sent provider id makes of the stored engine, unless it is already so.
void switchEngine(Config& cfg, const std::string& sent, Changes& ch) {
  const bool standard = cfg.agentType == "standard";
  auto record = [&] { ch.add("engine=" + sent); };
  if (sent == "plimbo") {
    if (cfg.provider == "openai_compat" && standard && isPlimboURL(cfg.openaiCompatURL)) return;
    cfg.provider = "openai_compat";
    cfg.agentType = "standard";
    if (!isPlimboURL(cfg.openaiCompatURL)) cfg.openaiCompatURL = plimboDefaultBaseURL();
    cfg.openaiCompatInsecureTLS = false;
    cfg.openaiCompatClaudeCache = false;
    return record();
  }
  if (sent == "openai" || sent == "anthropic" || sent == "openai_compat") {
    if (standard && cfg.provider == sent) return;
    cfg.agentType = "standard";
    cfg.provider = sent;
    return record();
  }
  // A command-line engine leaves `provider` alone, so a switch back compares against it.
  if (sent == "claude-cli") {
    if (cfg.agentType == "claude-code") return;
    cfg.agentType = "claude-code";
    cfg.anthropicModel = "claudecli";
    return record();
  }
  if (sent == "gemini-cli" || sent == "kimi-cli") {
    if (cfg.agentType == sent) return;
    cfg.agentType = sent;
    return record();
  }
  if (sent == "codex-cli") {
    cfg.agentType = "codex-cli";
    return record();
  }
}

int clampInt(int v, int lo, int hi) { return std::clamp(v, lo, hi); }

void applyEngine(const EnginePatch& e, Config& cfg, Changes& ch, SettingsOutcome& out) {
  const std::string url0 = cfg.openaiCompatURL, key0 = cfg.openaiCompatKey;
  const bool insecure0 = cfg.openaiCompatInsecureTLS;
  const std::string provider0 = connectionProvider(cfg);

  if (e.maxConcurrentSubagents && setSubagentParallelLimit(cfg, *e.maxConcurrentSubagents)) {
    ch.add("max_concurrent_subagents");
  }
  if (e.subagentTimeLimitsEnabled && setSubagentTimeLimitsEnabled(cfg, *e.subagentTimeLimitsEnabled)) {
    ch.add("subagent_time_limits_enabled");
  }
  if (e.provider) switchEngine(cfg, *e.provider, ch);
  if (e.compatURL) ch.set(cfg.openaiCompatURL, std::string(trimBaseURL(*e.compatURL)), "openai_compat_url");
  // A prompt cache meant for one server is not assumed of another.
  if (cfg.openaiCompatURL != url0) ch.set(cfg.openaiCompatClaudeCache, false, "openai_compat_claude_cache");
  ch.set(cfg.openaiCompatKey, e.compatKey, "openai_compat_key");
  ch.set(cfg.openaiCompatInsecureTLS, e.compatInsecure, "openai_compat_insecure_tls");
  if (cfg.openaiCompatURL != url0 || cfg.openaiCompatKey != key0 ||
      cfg.openaiCompatInsecureTLS != insecure0 || connectionProvider(cfg) != provider0) {
    out.connectionChanged = true;
    clearCatalogDerived(cfg);
  }
  ch.set(cfg.openaiCompatNoTools, e.compatNoTools, "openai_compat_no_tools");
  ch.set(cfg.openaiCompatClaudeCache, e.compatClaudeCache, "openai_compat_claude_cache");
  ch.setInverted(cfg.disablePlimboSuggestions, e.plimboSuggestions, "disable_plimbo_suggestions");
  if (e.model && !trimSpace(*e.model).empty() && ch.set(cfg.anthropicModel, *e.model, "model")) {
    clearCatalogDerived(cfg);
    out.modelChanged = true;
  }
  if (e.reasoningLevels && !e.reasoningLevels->empty()) {
    cfg.reasoningLevels = *e.reasoningLevels;
    if (e.reasoningDefault) cfg.reasoningDefault = *e.reasoningDefault;
    ch.add("reasoning_levels");
  }
  if (e.contextLength && *e.contextLength > 0) cfg.catalogContextLength = *e.contextLength;
  ch.set(cfg.anthropicKey, e.anthropicKey, "anthropic_key");
  ch.set(cfg.openaiKey, e.openaiKey, "openai_key");
  ch.set(cfg.effort, e.effort, "effort");
  ch.set(cfg.maxTokens, e.maxTokens, "max_tokens");
  ch.set(cfg.contextWindow, e.contextWindow, "context_window");
  // Compared before clamping, so an out-of-range value is recorded even when it stores nothing new.
  if (e.maxIterations && *e.maxIterations > 0 && *e.maxIterations != cfg.maxIterations) {
    cfg.maxIterations = clampInt(*e.maxIterations, 10, 500);
    ch.add("max_iterations");
  }
  if (e.browserTurnBudget && *e.browserTurnBudget > 0 && *e.browserTurnBudget != cfg.browserTurnBudget) {
    cfg.browserTurnBudget = clampInt(*e.browserTurnBudget, 5, 500);
    ch.add("browser_turn_budget");
  }
  if (e.compactionModel)
    ch.set(cfg.compactionModel, std::string(trimSpace(*e.compactionModel)), "compaction_model");
  if (e.compactTriggerPercent) {
    int p = *e.compactTriggerPercent;
    ch.set(cfg.compactTriggerPercent, p == 0 ? 0 : clampInt(p, 30, 85), "compact_trigger_percent");
  }
  ch.setInverted(cfg.compactionMemoryNotesOff, e.compactionMemoryNotes, "compaction_memory_notes");
  ch.set(cfg.recoverTextToolCalls, e.recoverTextToolCalls, "recover_text_tool_calls");
}

std::string dictationProvider(std::string_view sent) { return toLowerASCII(trimSpace(sent)); }

void applyChannelsAndBehaviour(const UISettingsPatch& p, Config& cfg, Changes& ch, SettingsOutcome& out) {
  if (const auto& a = p.agent) {
    ch.set(cfg.agentName, a->name, "agent_name");
    ch.set(cfg.systemPrompt, a->systemPrompt, "system_prompt");
    ch.set(cfg.workspaceDir, a->workspaceDir, "workspace_dir*");
  }
  if (const auto& t = p.telegram) {
    ch.set(cfg.telegramToken, t->token, "telegram_token*");
    ch.set(cfg.telegramAllowedUsers, t->allowedUsers, "telegram_allowed_users");
    ch.set(cfg.telegramAllowedGroups, t->allowedGroups, "telegram_allowed_groups");
    ch.set(cfg.telegramAdminUsers, t->adminUsers, "telegram_admin_users");
    ch.set(cfg.telegramMentionOnly, t->mentionOnly, "telegram_mention_only");
  }
  if (const auto& t = p.parlowick) {
    ch.set(cfg.parlowickURL, t->url, "parlowick_url*");
    ch.set(cfg.parlowickBotToken, t->token, "parlowick_bot_token*");
    ch.set(cfg.parlowickAllowedUsers, t->allowedUsers, "parlowick_allowed_users");
    ch.set(cfg.parlowickAllowedChannels, t->allowedChannels, "parlowick_allowed_channels");
    ch.set(cfg.parlowickAdminUsers, t->adminUsers, "parlowick_admin_users");
    ch.set(cfg.parlowickMentionOnly, t->mentionOnly, "parlowick_mention_only");
  }
  if (const auto& b = p.behaviour) {
    ch.set(cfg.permissionGate, b->permissionGate, "permission_gate");
    ch.set(cfg.strictAgentic, b->strictAgentic, "strict_agentic");
    ch.set(cfg.turnVerifier, b->turnVerifier, "turn_verifier");
    ch.set(cfg.webSearchProvider, b->webSearchProvider, "web_search_provider");
    if (b->browserServiceURL && ch.set(cfg.browserServiceURL, std::string(trimBaseURL(*b->browserServiceURL)),
                                       "browser_service_url")) {
      out.browserServiceChanged = true;
    }
    ch.set(cfg.tavilyKey, b->tavilyKey, "tavily_key");
  }
  if (const auto& u = p.updates) {
    ch.setInverted(cfg.disableAutoUpdate, u->autoUpdate, "auto_update*");
    if (u->updateBase) {
      std::string base(trimBaseURL(*u->updateBase));
      if (base == kMakerAPIBase) base.clear();
      ch.set(cfg.updateBase, base, "update_base*");
    }
  }
  if (const auto& d = p.dictation) {
    if (d->provider) ch.set(cfg.dictationProvider, dictationProvider(*d->provider), "dictation_provider");
    ch.set(cfg.dictationKey, d->key, "dictation_key");
    if (d->baseURL) {
      std::string base(trimBaseURL(*d->baseURL));
      if (base == kElevenLabsDefaultBase) base.clear();
      ch.set(cfg.dictationBaseURL, base, "dictation_base_url");
    }
    ch.set(cfg.dictationBatchOnly, d->batchOnly, "dictation_batch_only");
  }
}

void applyMemory(const UISettingsPatch& p, Config& cfg, Changes& ch, SettingsOutcome& out) {
  const bool plimbo = uiProvider(cfg) == "plimbo" && !trimSpace(cfg.openaiCompatKey).empty();
  if (!plimbo && !p.memory) return;
  const bool wasEnabled = semanticEnabled(cfg);
  const std::string model0 = effectiveEmbedModel(cfg);
  if (plimbo) {
    std::vector<std::string> entries;
    applyPlimboSemantic(cfg, entries);
    for (auto& e : entries) ch.add(std::move(e));
  } else {
    const MemoryPatch& m = *p.memory;
    ch.set(cfg.semanticMemory, m.enabled, "semantic_memory");
    ch.set(cfg.voyageKey, m.voyageKey, "voyage_key");
    if (m.model) {
      std::string model(trimSpace(*m.model));
      if (model == kDefaultEmbedModel) model.clear();
      ch.set(cfg.embedModel, model, "embed_model");
    }
    if (m.url) {
      std::string url(trimSpace(*m.url));
      constexpr std::string_view kSuffix = "/embeddings";
      if (url == kVoyageEmbeddingsURL ||
          url == kVoyageEmbeddingsURL.substr(0, kVoyageEmbeddingsURL.size() - kSuffix.size())) {
        url.clear();
      }
      ch.set(cfg.embedURL, url, "embed_url");
    }
  }
  if (semanticEnabled(cfg)) {
    out.startIndexer = !wasEnabled;
    out.wakeIndexer = effectiveEmbedModel(cfg) != model0;
  }
}

struct TLSCandidates {
  std::string cert, key;
};

// The paths the web UI section would leave: a given one trimmed, else the stored one.
TLSCandidates tlsCandidates(const WebUIPatch& u, const Config& cfg) {
  return {u.tlsCert ? std::string(trimSpace(*u.tlsCert)) : cfg.webuiTLSCert,
          u.tlsKey ? std::string(trimSpace(*u.tlsKey)) : cfg.webuiTLSKey};
}

void applyWebUI(const WebUIPatch& u, Config& cfg, Changes& ch, SettingsOutcome& out) {
  if (u.tlsCert || u.tlsKey) {
    TLSCandidates c = tlsCandidates(u, cfg);
    ch.set(cfg.webuiTLSCert, c.cert, "webui_tls_cert*");
    ch.set(cfg.webuiTLSKey, c.key, "webui_tls_key*");
  }
  ch.set(cfg.webuiTLS, u.tls, "webui_tls*");
  if (u.user && !trimSpace(*u.user).empty())
    ch.set(cfg.webuiUser, std::string(trimSpace(*u.user)), "webui_user");
  if (u.password && !u.password->empty() && ch.set(cfg.webuiPassword, *u.password, "webui_password")) {
    out.passwordChanged = true;
  }
}

SettingsRefusal badField(std::string field, std::string error) {
  return {.status = 400, .error = std::move(error), .field = std::move(field), .message = {}};
}

SettingsRefusal badPatch(std::string error) { return badField({}, std::move(error)); }

std::optional<SettingsRefusal> checkWebUI(const WebUIPatch& u, const Config& cfg, CertFiles files) {
  if (u.tlsCert || u.tlsKey) {
    TLSCandidates c = tlsCandidates(u, cfg);
    if (c.cert.empty() != c.key.empty()) {
      return badField("tls_cert", "give both a certificate and a key file, or neither (self-signed)");
    }
    if (!c.cert.empty() && files == CertFiles::kCheck) {
      if (Status loaded = checkTLSPairFiles(c.cert, c.key); !loaded) {
        return badField("tls_cert", "certificate/key not loadable: " + loaded.error().text());
      }
    }
  }
  if (u.password && !u.password->empty()) {
    if (u.password->size() < kMinPasswordBytes) {
      return badField("webui_password", "password must be at least 8 characters");
    }
    if (!u.confirm || *u.confirm != *u.password)
      return badField("webui_confirm", "the two passwords do not match");
    // One stolen cookie must not be enough to take the account and sign its owner out.
    if (!u.current || !constantTimeEqual(*u.current, cfg.webuiPassword)) {
      return badField("webui_current", "current password required");
    }
  }
  return std::nullopt;
}

}  // namespace

bool SettingsOutcome::restartRequired() const {
  return std::ranges::any_of(changes, [](const std::string& e) { return e.ends_with('*'); });
}

bool settingsPatchLeavesCloud(const EnginePatch& e, const Config& cfg) {
  if (e.provider && *e.provider != "openai_compat") return true;
  if (e.compatURL && trimBaseURL(*e.compatURL) != std::string(trimBaseURL(cfg.managerHost)) + "/v1")
    return true;
  return e.compatKey && *e.compatKey != cfg.gatewayToken;
}

std::optional<SettingsRefusal> checkSettingsPatch(const UISettingsPatch& p, const Config& cfg,
                                                  CertFiles files) {
  if (const auto& e = p.engine) {
    if (e->maxConcurrentSubagents &&
        (*e->maxConcurrentSubagents < 1 || *e->maxConcurrentSubagents > kMaxConcurrentSubagentsLimit)) {
      return badField("max_concurrent_subagents",
                      fmt::format("Concurrent subagents per conversation must be between 1 and {}",
                                  kMaxConcurrentSubagentsLimit));
    }
    for (auto [value, key] :
         {std::pair{e->maxTokens, "max_tokens"}, std::pair{e->contextWindow, "context_window"}}) {
      if (value && *value < 0)
        return badField(key, std::string(key) + " must be zero (automatic) or a positive number");
    }
  }
  if (p.shortVoice) {
    if (Status valid = validateShortVoice(*p.shortVoice, false); !valid) {
      return badPatch(valid.error().text());
    }
  }
  if (p.engine && !p.unlinkCloud && cloudEngineActive(cfg) && settingsPatchLeavesCloud(*p.engine, cfg)) {
    return SettingsRefusal{.status = 409,
                           .error = "cloud_linked",
                           .field = "provider",
                           .message = std::string(kCloudLinkedMessage)};
  }
  if (p.dictation && p.dictation->provider) {
    std::string provider = dictationProvider(*p.dictation->provider);
    if (!provider.empty() && provider != "elevenlabs" && provider != "plimbo") {
      return badPatch("dictation provider must be elevenlabs, plimbo or empty");
    }
  }
  if (p.webui) return checkWebUI(*p.webui, cfg, files);
  return std::nullopt;
}

SettingsOutcome applySettingsPatch(const UISettingsPatch& p, Config& cfg) {
  SettingsOutcome out;
  Changes ch(out.changes);
  if (p.shortVoice) {
    const ShortVoiceConfig& v = *p.shortVoice;
    ch.set(cfg.shortVoice, ShortVoiceConfig{v.voiceID, v.speed, v.style}, "short_voice");
  }
  if (p.engine) {
    out.engineGiven = true;
    if (p.unlinkCloud && cloudEngineActive(cfg) && settingsPatchLeavesCloud(*p.engine, cfg)) {
      unlinkCloudIn(cfg);
      out.cloudUnlinked = true;
      ch.add("cloud=disconnected");
    }
    applyEngine(*p.engine, cfg, ch, out);
  }
  applyChannelsAndBehaviour(p, cfg, ch, out);
  applyMemory(p, cfg, ch, out);
  if (p.webui) applyWebUI(*p.webui, cfg, ch, out);
  return out;
}

void applyPlimboSemantic(Config& cfg, std::vector<std::string>& changes) {
  Changes ch(changes);
  ch.set(cfg.semanticMemory, true, "semantic_memory=on");
  ch.set(cfg.voyageKey, cfg.openaiCompatKey, "voyage_key=plimbo");
  ch.set(cfg.embedURL, plimboEmbedURL(), "embed_url=plimbo");
  ch.set(cfg.embedModel, std::string(kPlimboEmbedModel), "embed_model=kelto-embed");
}

}  // namespace kelto
