// The settings view, assembled from the live configuration and the neighbours' own views.
#include "webui/settings_view.hpp"

#include <string>
#include <string_view>

#include "cli_engines/cli_binaries.hpp"
#include "cli_engines/engine_labels.hpp"
#include "core/config.hpp"
#include "knowledge/embeddings.hpp"
#include "knowledge/knowledge_services.hpp"
#include "manager/manager_services.hpp"
#include "mcp/mcp_services.hpp"
#include "models/model_catalog.hpp"
#include "models/provider_identity.hpp"
#include "ops/self_update.hpp"
#include "ops/web_tls.hpp"
#include "subagents/subagent_services.hpp"
#include "tools/web_search.hpp"
#include "voice/voice_settings.hpp"
#include "webui/webui_auth.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;

// A secret as the page sees it: masked, with a flag telling whether anything is stored.
void putSecret(json& section, const std::string& key, const std::string& value) {
  // Writes two entries per secret: the key "token" yields "token" with the masked text and
  // "token_set" with a boolean. Every section that holds a secret goes through here, so the raw
  // value never enters the JSON from those calls.
  section[key] = maskedKey(value);
  // Tested on the raw value, not on the mask, so the flag does not depend on what maskedKey
  // returns for an empty string.
  section[key + "_set"] = !value.empty();
}

// Mixes the snapshot's fields with answers computed for this request, such as the CLI lookups,
// which send only whether a binary was found and not its path. Two switches are stored as
// negatives and turned round for the page: disablePlimboSuggestions=true gives
// plimbo_suggestions=false, and compactionMemoryNotesOff works the same way. The subagent limit
// shown is the result of subagentParallelLimit, with its upper bound sent beside it.
json engineSection(const Config& cfg) {
  json e = {
      {"provider", uiProvider(cfg)},
      {"model", cfg.anthropicModel},
      {"plimbo_url", plimboDefaultBaseURL()},
      {"plimbo_embed_url", plimboEmbedURL()},
      {"plimbo_embed_model", kPlimboEmbedModel},
      {"plimbo_suggestions", !cfg.disablePlimboSuggestions},
      {"compat_url", cfg.openaiCompatURL},
      {"compat_insecure", cfg.openaiCompatInsecureTLS},
      {"compat_no_tools", cfg.openaiCompatNoTools},
      {"compat_claude_cache", cfg.openaiCompatClaudeCache},
      {"reasoning_support", cfg.reasoningSupport},
      {"reasoning_levels", reasoningLevelsJSON(cfg.reasoningLevels)},
      {"reasoning_default", cfg.reasoningDefault},
      {"effort", cfg.effort},
      {"max_tokens", cfg.maxTokens},
      {"context_window", cfg.contextWindow},
      {"max_iterations", cfg.maxIterations},
      {"browser_turn_budget", cfg.browserTurnBudget},
      {"compaction_model", cfg.compactionModel},
      {"compact_trigger_percent", cfg.compactTriggerPercent},
      {"compaction_memory_notes", !cfg.compactionMemoryNotesOff},
      {"recover_text_tool_calls", cfg.recoverTextToolCalls},
      {"max_concurrent_subagents", subagentParallelLimit(cfg)},
      {"max_concurrent_subagents_max", kMaxConcurrentSubagentsLimit},
      {"subagent_time_limits_enabled", subagentTimeLimitsEnabled()},
      {"codex_cli_installed", findCodexBinary().has_value()},
      {"kimi_cli_installed", findKimiBinary().has_value()},
      {"kimi_cli_logged_in", kimiLoggedIn()},
  };
  // Secrets are added after the literal because each one becomes two entries.
  putSecret(e, "anthropic_key", cfg.anthropicKey);
  putSecret(e, "openai_key", cfg.openaiKey);
  putSecret(e, "compat_key", cfg.openaiCompatKey);
  return e;
}

json telegramSection(const Config& cfg) {
  // Enabled is derived, not stored: a non-empty token is what turns it on, so here "enabled" and
  // "token_set" agree.
  json t = {{"enabled", !cfg.telegramToken.empty()},
            {"allowed_users", cfg.telegramAllowedUsers},
            {"allowed_groups", cfg.telegramAllowedGroups},
            {"admin_users", cfg.telegramAdminUsers},
            {"mention_only", cfg.telegramMentionOnly}};
  putSecret(t, "token", cfg.telegramToken);
  return t;
}

json parlowickSection(const Config& cfg) {
  // Needs both the token and the URL. With a token stored and an empty URL the page gets
  // enabled=false but token_set=true.
  json p = {{"enabled", !cfg.parlowickBotToken.empty() && !cfg.parlowickURL.empty()},
            {"url", cfg.parlowickURL},
            {"allowed_users", cfg.parlowickAllowedUsers},
            {"allowed_channels", cfg.parlowickAllowedChannels},
            {"admin_users", cfg.parlowickAdminUsers},
            {"mention_only", cfg.parlowickMentionOnly}};
  putSecret(p, "token", cfg.parlowickBotToken);
  return p;
}

json behaviourSection(const Config& cfg) {
  // web_search_provider is the stored choice, while web_search_active comes from
  // webSearchActiveLabel, so the two may differ.
  json b = {{"permission_gate", cfg.permissionGate},
            {"strict_agentic", cfg.strictAgentic},
            {"turn_verifier", cfg.turnVerifier},
            {"browser_service_url", cfg.browserServiceURL},
            {"web_search_provider", cfg.webSearchProvider},
            {"web_search_active", webSearchActiveLabel()}};
  putSecret(b, "tavily_key", cfg.tavilyKey);
  return b;
}

json memorySection(const Config& cfg) {
  // "url" is the stored setting, and "effective_url" is what embedURL answers, so an empty setting
  // can still show an address. The model is likewise the effective one and not a plain config
  // field.
  json m = {
      {"enabled", cfg.semanticMemory}, {"model", effectiveEmbedModel(cfg)},     {"url", cfg.embedURL},
      {"effective_url", embedURL()},   {"default_url", kVoyageEmbeddingsURL}, {"status", semanticStatus()}};
  putSecret(m, "voyage_key", cfg.voyageKey);
  return m;
}

json webuiSection(const Config& cfg) {
  // The URLs and the TLS information are asked for on each call; the other entries come from the
  // snapshot.
  return {{"user", cfg.webuiUser}, {"urls", webuiURLs()},          {"port", cfg.port},
          {"tls", cfg.webuiTLS},   {"tls_cert", cfg.webuiTLSCert}, {"tls_key", cfg.webuiTLSKey},
          {"tls_info", tlsInfo()}};
}

}  // namespace

// Builds the page's object anew on every call and caches nothing. The section functions take the
// dereferenced snapshot, so cfg has to stay alive until the return value is built.
json uiSettingsView() {
  // One snapshot for the sections read here; the neighbours read theirs themselves.
  auto cfg = config();
  // Read once, so that voice_id, speed and style below belong to the same reading.
  const ShortVoiceConfig voice = shortVoiceConfig();
  // nlohmann::json turns a braced list into an object only if each element is a pair starting with
  // a string. One malformed entry would silently make the whole list an array, so keep the name
  // and value pairs intact.
  return {
      {"engine", engineSection(*cfg)},
      {"agent",
       {{"name", cfg->agentName},
        {"system_prompt", cfg->systemPrompt},
        {"workspace_dir", cfg->workspaceDir}}},
      {"telegram", telegramSection(*cfg)},
      {"parlowick", parlowickSection(*cfg)},
      {"behaviour", behaviourSection(*cfg)},
      {"updates", {{"auto_update", !cfg->disableAutoUpdate}, {"update_base", updateBase()}}},
      {"memory", memorySection(*cfg)},
      {"mcp", mcpListLocal(true)},
      {"dictation", dictationView()},
      {"short_voice", {{"voice_id", voice.voiceID}, {"speed", voice.speed}, {"style", voice.style}}},
      {"push", pushSettingsView()},
      {"cloud", cloudStatus()},
      {"webui", webuiSection(*cfg)},
  };
}

}  // namespace kelto
