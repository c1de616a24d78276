// /ui/api/settings: the patch record's decoding, and the route that checks, applies and saves it
// as one configuration change before anything outside the configuration moves.
#include "webui/settings_patch.hpp"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config_commit.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "core/semantic_wake.hpp"
#include "knowledge/knowledge_services.hpp"
#include "manager/manager_services.hpp"
#include "models/model_catalog.hpp"
#include "models/model_services.hpp"
#include "models/openai_client.hpp"
#include "models/vision_switch.hpp"
#include "projects/project_services.hpp"
#include "tools/tool_catalogue.hpp"
#include "voice/followup_suggestions.hpp"
#include "voice/voice_settings.hpp"
#include "webui/settings_view.hpp"
#include "webui/webui_auth.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr size_t kSettingsPatchBodyLimit = 1 << 20;
// How long a new model's catalog entry may hold the answer.
constexpr auto kCatalogWait = 6s;

// The member a struct field would take: the exact name, else one equal ignoring ASCII case.
const json* settingsPatchMember(const json& obj, std::string_view key) {
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFoldASCII(it.key(), key)) return &*it;
  }
  return nullptr;
}

template <class T>
Status readOptional(const json& obj, std::string_view key, std::optional<T>& out) {
  const json* v = settingsPatchMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  T value{};
  TRY(readField(obj, key, value, KeyMatch::kFoldCase));
  out = std::move(value);
  return {};
}

// A section: absent or null is no section; anything but an object fails the body.
Result<const json*> section(const json& doc, std::string_view key) {
  const json* v = settingsPatchMember(doc, key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) return failf("{}: want an object, got {}", key, jsonKind(*v));
  return v;
}

Status readLevels(const json& obj, std::optional<std::vector<ReasoningLevelConfig>>& out) {
  const json* v = settingsPatchMember(obj, "reasoning_levels");
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return fail("reasoning_levels: want a list");
  std::vector<ReasoningLevelConfig> levels;
  for (const json& el : *v) {
    ReasoningLevelConfig level;
    if (!el.is_null()) {
      if (!el.is_object()) return fail("reasoning_levels: want objects");
      TRY(readField(el, "id", level.id, KeyMatch::kFoldCase));
      TRY(readField(el, "label", level.label, KeyMatch::kFoldCase));
      TRY(readField(el, "default", level.isDefault, KeyMatch::kFoldCase));
    }
    levels.push_back(std::move(level));
  }
  out = std::move(levels);
  return {};
}

Status readEngine(const json& o, EnginePatch& e) {
  TRY(readOptional(o, "provider", e.provider));
  TRY(readOptional(o, "model", e.model));
  TRY(readOptional(o, "anthropic_key", e.anthropicKey));
  TRY(readOptional(o, "openai_key", e.openaiKey));
  TRY(readOptional(o, "compat_url", e.compatURL));
  TRY(readOptional(o, "compat_key", e.compatKey));
  TRY(readOptional(o, "compat_insecure", e.compatInsecure));
  TRY(readOptional(o, "compat_no_tools", e.compatNoTools));
  TRY(readOptional(o, "compat_claude_cache", e.compatClaudeCache));
  TRY(readOptional(o, "plimbo_suggestions", e.plimboSuggestions));
  TRY(readLevels(o, e.reasoningLevels));
  TRY(readOptional(o, "reasoning_default", e.reasoningDefault));
  TRY(readOptional(o, "context_length", e.contextLength));
  TRY(readOptional(o, "effort", e.effort));
  TRY(readOptional(o, "max_tokens", e.maxTokens));
  TRY(readOptional(o, "context_window", e.contextWindow));
  TRY(readOptional(o, "max_iterations", e.maxIterations));
  TRY(readOptional(o, "browser_turn_budget", e.browserTurnBudget));
  TRY(readOptional(o, "compaction_model", e.compactionModel));
  TRY(readOptional(o, "compact_trigger_percent", e.compactTriggerPercent));
  TRY(readOptional(o, "compaction_memory_notes", e.compactionMemoryNotes));
  TRY(readOptional(o, "recover_text_tool_calls", e.recoverTextToolCalls));
  TRY(readOptional(o, "max_concurrent_subagents", e.maxConcurrentSubagents));
  TRY(readOptional(o, "subagent_time_limits_enabled", e.subagentTimeLimitsEnabled));
  return {};
}

Status readShortVoice(const json& o, ShortVoiceConfig& v) {
  TRY(readField(o, "voice_id", v.voiceID, KeyMatch::kFoldCase));
  TRY(readField(o, "speed", v.speed, KeyMatch::kFoldCase));
  TRY(readField(o, "style", v.style, KeyMatch::kFoldCase));
  return {};
}

// Reads the section named key into out with fill, when the body has it.
template <class S, class F>
Status readSection(const json& doc, std::string_view key, std::optional<S>& out, F&& fill) {
  const json* o = TRY(section(doc, key));
  if (o == nullptr) return {};
  S s{};
  TRY(fill(*o, s));
  out = std::move(s);
  return {};
}

void writeRefusal(http::ResponseWriter& w, const SettingsRefusal& r) {
  json body = {{"error", r.error}};
  if (!r.field.empty()) body["field"] = r.field;
  if (!r.message.empty()) body["message"] = r.message;
  jsonResponse(w, r.status, body);
}

// What moves outside the configuration, once the change is saved, in the settings rules' order.
void runFollowUps(const SettingsOutcome& out, const http::Request& r) {
  if (out.cloudUnlinked) cloudUnlinked();
  if (out.engineGiven) {
    if (out.connectionChanged) {
      clearReasoningRejected();
      resetCatalogCache();
    }
    auto cfg = config();
    if (cfg->disablePlimboSuggestions || !plimboSuggestionsAvailable()) cancelAllFollowupSuggestions();
    if (out.modelChanged) {
      reEnableVision();
      if (cfg->catalogContextLength == 0) refreshCatalogForModel(cfg->anthropicModel, kCatalogWait);
    }
  }
  if (out.browserServiceChanged) resetBrowserServiceKindProbe();
  if (out.startIndexer) startSemanticIndexer();
  if (out.wakeIndexer) semanticIndexWake().notify();
  if (out.engineGiven) warmPlimboTemplates();
  if (out.passwordChanged) uiDropOtherSessions(r);
}

void applyAndAnswer(http::ResponseWriter& w, http::Request& r, const UISettingsPatch& patch) {
  std::optional<SettingsRefusal> refused;
  SettingsOutcome outcome;
  // Short voice is replaced under its own lock, taken before the configuration's.
  std::unique_lock<std::shared_mutex> voiceLock;
  if (patch.shortVoice) voiceLock = std::unique_lock(shortVoiceSettingsLock());
  auto committed = updateConfigIf([&](Config& cfg) {
    // Checked again on the snapshot being edited, which may be newer than the one checked first.
    refused = checkSettingsPatch(patch, cfg, CertFiles::kSkip);
    if (refused) return false;
    const Config before = cfg;
    outcome = applySettingsPatch(patch, cfg);
    return !outcome.changes.empty() || cfg != before;
  });
  if (voiceLock) voiceLock.unlock();
  if (refused) return writeRefusal(w, *refused);
  if (!committed) return jsonError(w, 500, "save failed: " + committed.error().text());
  if (!outcome.changes.empty()) {
    KLOG("[webui] settings changed: {} (restart_required={})", fmt::join(outcome.changes, ", "),
         outcome.restartRequired());
  }
  runFollowUps(outcome, r);
  jsonResponse(w, 200,
               json{{"saved", !outcome.changes.empty()},
                    {"changed", outcome.changes.empty() ? json(nullptr) : json(outcome.changes)},
                    {"restart_required", outcome.restartRequired()},
                    {"password_changed", outcome.passwordChanged},
                    {"settings", uiSettingsView()}});
}

}  // namespace

Result<UISettingsPatch> decodeSettingsPatch(std::string_view body) {
  json doc = TRY(parseJSON(body));
  UISettingsPatch p;
  // A JSON null decodes into an empty patch, as it would into any record.
  if (doc.is_null()) return p;
  if (!doc.is_object()) return failf("want an object, got {}", jsonKind(doc));
  TRY(readSection(doc, "engine", p.engine, readEngine));
  TRY(readSection(doc, "agent", p.agent, [](const json& o, AgentPatch& a) -> Status {
    TRY(readOptional(o, "name", a.name));
    TRY(readOptional(o, "system_prompt", a.systemPrompt));
    TRY(readOptional(o, "workspace_dir", a.workspaceDir));
    return {};
  }));
  TRY(readSection(doc, "telegram", p.telegram, [](const json& o, TelegramPatch& t) -> Status {
    TRY(readOptional(o, "token", t.token));
    TRY(readOptional(o, "allowed_users", t.allowedUsers));
    TRY(readOptional(o, "allowed_groups", t.allowedGroups));
    TRY(readOptional(o, "admin_users", t.adminUsers));
    TRY(readOptional(o, "mention_only", t.mentionOnly));
    return {};
  }));
  TRY(readSection(doc, "parlowick", p.parlowick, [](const json& o, ParlowickPatch& t) -> Status {
    TRY(readOptional(o, "url", t.url));
    TRY(readOptional(o, "token", t.token));
    TRY(readOptional(o, "allowed_users", t.allowedUsers));
    TRY(readOptional(o, "allowed_channels", t.allowedChannels));
    TRY(readOptional(o, "admin_users", t.adminUsers));
    TRY(readOptional(o, "mention_only", t.mentionOnly));
    return {};
  }));
  TRY(readSection(doc, "behaviour", p.behaviour, [](const json& o, BehaviourPatch& b) -> Status {
    TRY(readOptional(o, "permission_gate", b.permissionGate));
    TRY(readOptional(o, "strict_agentic", b.strictAgentic));
    TRY(readOptional(o, "turn_verifier", b.turnVerifier));
    TRY(readOptional(o, "web_search_provider", b.webSearchProvider));
    TRY(readOptional(o, "browser_service_url", b.browserServiceURL));
    TRY(readOptional(o, "tavily_key", b.tavilyKey));
    return {};
  }));
  TRY(readSection(doc, "updates", p.updates, [](const json& o, UpdatesPatch& u) -> Status {
    TRY(readOptional(o, "auto_update", u.autoUpdate));
    TRY(readOptional(o, "update_base", u.updateBase));
    return {};
  }));
  TRY(readSection(doc, "webui", p.webui, [](const json& o, WebUIPatch& u) -> Status {
    TRY(readOptional(o, "user", u.user));
    TRY(readOptional(o, "password", u.password));
    TRY(readOptional(o, "confirm", u.confirm));
    TRY(readOptional(o, "current", u.current));
    TRY(readOptional(o, "tls_cert", u.tlsCert));
    TRY(readOptional(o, "tls_key", u.tlsKey));
    TRY(readOptional(o, "tls", u.tls));
    return {};
  }));
  TRY(readSection(doc, "memory", p.memory, [](const json& o, MemoryPatch& m) -> Status {
    TRY(readOptional(o, "enabled", m.enabled));
    TRY(readOptional(o, "voyage_key", m.voyageKey));
    TRY(readOptional(o, "model", m.model));
    TRY(readOptional(o, "url", m.url));
    return {};
  }));
  TRY(readSection(doc, "dictation", p.dictation, [](const json& o, DictationPatch& d) -> Status {
    TRY(readOptional(o, "provider", d.provider));
    TRY(readOptional(o, "key", d.key));
    TRY(readOptional(o, "base_url", d.baseURL));
    TRY(readOptional(o, "batch_only", d.batchOnly));
    return {};
  }));
  TRY(readSection(doc, "short_voice", p.shortVoice, readShortVoice));
  TRY(readField(doc, "unlink_cloud", p.unlinkCloud, KeyMatch::kFoldCase));
  return p;
}

void uiHandleSettings(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") return jsonResponse(w, 200, uiSettingsView());
  if (r.method != "POST") return jsonError(w, 405, "method not allowed");
  // Refused before the body is read: a page of another origin must not reach any setting.
  if (!geminiLivePOST(w, r)) return;
  auto body = r.readBody(kSettingsPatchBodyLimit);
  if (!body) return jsonError(w, 400, "invalid JSON");
  auto patch = decodeSettingsPatch(*body);
  if (!patch) return jsonError(w, 400, "invalid JSON");
  // The current password is a sign-in of its own and counts against the same limits.
  if (const auto& u = patch->webui;
      u && u->password && !u->password->empty() && u->current && !uiCountPasswordGuess(w, r, *u->current)) {
    return;
  }
  if (auto refused = checkSettingsPatch(*patch, *config(), CertFiles::kCheck))
    return writeRefusal(w, *refused);
  applyAndAnswer(w, r, *patch);
}

}  // namespace kelto
