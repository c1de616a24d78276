// list_models and switch_model.
#include "tools/model_tools.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli_engines/engine_choice.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/request_context.hpp"
#include "core/store.hpp"
#include "models/context_window.hpp"
#include "models/key_probe.hpp"
#include "models/provider_identity.hpp"
#include "projects/project_store.hpp"
#include "session/session_prefs.hpp"
#include "session/template_policy.hpp"
#include "tools/context_tools.hpp"
#include "turns/token_estimates.hpp"
#include "turns/turn_context.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kSwitchDisabled =
    "Autonomous model selection is disabled. The user must enable it in this project's Behavior settings; "
    "continue using the current model";
constexpr std::string_view kLocalCLINote =
    "Local CLI entries use the installed CLI's own account, not API provider credentials. Login has not been "
    "verified. On standalone agents, pass the exact ID to spawn_subagent.model; do not send it to switch_model "
    "or replace it with an API model. Manager operations-based subagents support API models only. Project "
    "model-selection permission and template locks still apply.";

struct HookSlot {
  std::mutex mu;
  std::shared_ptr<const ModelToolHooks> hooks = std::make_shared<const ModelToolHooks>();
};
HookSlot& hookSlot() {
  static HookSlot* slot = new HookSlot();
  return *slot;
}
std::shared_ptr<const ModelToolHooks> modelToolHooks() {
  auto& slot = hookSlot();
  std::lock_guard lk(slot.mu);
  return slot.hooks;
}

std::string catalogProvider(std::string provider) { return provider == "plimbo" ? "openai_compat" : provider; }

bool allowsSwitch(const ModelToolHooks& hooks, const std::string& session) {
  return hooks.sessionAllowsModelSwitch && hooks.sessionAllowsModelSwitch(session);
}

std::string scopeOf(const ModelToolHooks& hooks) {
  return hooks.newSessionModelScope ? hooks.newSessionModelScope() : std::string();
}

// One listed model; the optional members are left out when empty or unknown.
ordered_json modelEntry(const std::string& id, bool local, const std::string& provider, const ModelCatalog& catalog) {
  ordered_json e = {{"id", id}, {"source", local ? "local_cli" : "provider"}};
  std::vector<ReasoningLevelConfig> levels;
  std::optional<bool> reasoning;
  std::int64_t contextLength = 0;
  if (local) {
    const std::string engine = cliEngineForModel(id);
    if (!engine.empty()) e["engine"] = engine;
    levels = catalogLevelsFor(id).levels;
    if (!levels.empty()) reasoning = true;
    if (engine != "codex-cli") contextLength = modelContextWindow(id);
  } else {
    const auto record = catalog.records.find(id);
    const json* entry = record == catalog.records.end() ? nullptr : &record->second;
    if (entry) {
      contextLength = catalogEntryContextLength(*entry).value_or(0);
      levels = catalogReasoningLevels(*entry).levels;
    }
    if (const ReasoningHint hint = reasoningHint(provider, id, entry); hint.known) reasoning = hint.supported;
  }
  if (contextLength > 0) e["context_length"] = contextLength;
  if (reasoning) e["reasoning"] = *reasoning;
  if (!levels.empty()) e["reasoning_levels"] = reasoningLevelsJSON(levels);
  return e;
}

struct ListModelsInput {
  std::string query;
  std::int64_t offset = 0;
  std::int64_t limit = 100;
};

Result<ListModelsInput> decodeListModels(std::string_view input) {
  const json args = TRY(parseJSON(trimSpace(input).empty() ? std::string_view("{}") : input));
  ListModelsInput in;
  // A JSON null decodes to no arguments, as into any record.
  if (args.is_null()) return in;
  if (!args.is_object()) return failf("json: cannot unmarshal {} into list_models input", jsonKind(args));
  TRY(readField(args, "query", in.query));
  TRY(readField(args, "offset", in.offset));
  TRY(readField(args, "limit", in.limit));
  return in;
}

// The `model` of switch_model: exactly one object holding only that key.
Result<std::string> decodeSwitchModel(const ModelToolHooks& hooks, std::string_view input) {
  const std::string_view text = trimSpace(input);
  auto first = TRY(parseFirstJSONValue(text));
  if (!first.value.is_object()) return failf("json: cannot unmarshal {} into switch_model input", jsonKind(first.value));
  TRY(rejectUnknownKeys(first.value, {"model"}));
  std::string reference;
  if (auto it = first.value.find("model"); it != first.value.end()) {
    if (!hooks.modelReference) return fail("model references are not available in this build");
    reference = TRY(hooks.modelReference(*it));
  }
  if (!trimSpace(text.substr(first.size)).empty()) return fail("Expected one JSON object");
  return reference;
}

// The conversation's model preference, or the configured default.
std::string preferredModel(const std::string& session) {
  std::string model = session.empty() ? std::string() : getSessionPrefs(session).model;
  return model.empty() ? config()->anthropicModel : model;
}

}  // namespace

void setModelToolHooks(ModelToolHooks hooks) {
  auto& slot = hookSlot();
  std::lock_guard lk(slot.mu);
  slot.hooks = std::make_shared<const ModelToolHooks>(std::move(hooks));
}

Result<ModelCatalog> configuredModelCatalog(const Context& ctx) {
  const auto cfg = config();
  const std::string provider = catalogProvider(uiProvider(*cfg));
  ModelCatalog out;
  Status loaded;
  if (provider == "anthropic") {
    if (auto ids = testAnthropicKey(cfg->anthropicKey)) out.ids = std::move(*ids);
    else loaded = fail(ids.error());
  } else if (provider == "openai_compat") {
    if (auto c = compatCatalog(cfg->openaiCompatURL, cfg->openaiCompatKey, cfg->openaiCompatInsecureTLS)) {
      out.ids = std::move(c->ids);
      out.records = std::move(c->entries);
    } else {
      loaded = fail(c.error());
    }
  } else if (provider == "openai") {
    if (auto ids = testOpenAIKey(cfg->openaiKey)) out.ids = std::move(*ids);
    else loaded = fail(ids.error());
  } else {
    return fail("The configured CLI engine does not expose a model catalog");
  }
  if (auto err = ctx.err()) return fail(*err);
  if (!loaded) return fail(Error::wrap("Could not load the configured provider's model catalog", loaded.error()));
  if (!cfg->standalone && !cfg->gatewayToken.empty() && !cfg->managerHost.empty()) {
    out.ids.insert(out.ids.end(), cfg->gatewayModels.begin(), cfg->gatewayModels.end());
  }
  return out;
}

Result<std::string> executeListModels(const Context& ctx, std::string_view input) {
  const ListModelsInput in = TRY(decodeListModels(input));
  if (in.offset < 0 || in.limit < 1 || in.limit > 200) {
    return fail("offset must be nonnegative and limit must be 1–200");
  }
  if (auto err = ctx.err()) return fail(*err);
  const auto hooks = modelToolHooks();
  const std::string provider = uiProvider();
  const std::vector<std::string> local =
      hooks->cliEngineModelChoices ? hooks->cliEngineModelChoices() : std::vector<std::string>{};

  ModelCatalog catalog;
  std::optional<Error> warning;
  if (const std::string p = catalogProvider(provider); p == "openai" || p == "openai_compat" || p == "anthropic") {
    if (auto c = configuredModelCatalog(ctx)) catalog = std::move(*c);
    else warning = c.error();
  }
  if (auto err = ctx.err()) return fail(*err);
  if (warning && local.empty()) return fail(*warning);

  const std::string query = toLowerASCII(trimSpace(in.query));
  const std::unordered_set<std::string> localSet(local.begin(), local.end());
  std::unordered_set<std::string> taken;
  std::vector<std::string> ids;
  auto take = [&](const std::vector<std::string>& from) {
    for (const std::string& id : from) {
      if (id.empty() || taken.contains(id)) continue;
      if (!query.empty() && toLowerASCII(id).find(query) == std::string::npos) continue;
      taken.insert(id);
      ids.push_back(id);
    }
  };
  take(local);
  take(catalog.ids);
  std::ranges::sort(ids, [&](const std::string& a, const std::string& b) {
    const bool la = localSet.contains(a), lb = localSet.contains(b);
    return la != lb ? la : a < b;
  });

  const auto total = static_cast<std::int64_t>(ids.size());
  const std::int64_t begin = std::min(in.offset, total);
  const std::int64_t end = std::min(begin + in.limit, total);
  ordered_json models = ordered_json::array();
  for (std::int64_t i = begin; i < end; ++i) {
    const std::string& id = ids[static_cast<std::size_t>(i)];
    models.push_back(modelEntry(id, localSet.contains(id), provider, catalog));
  }

  const std::string session = sessionKeyFromCtx(ctx);
  ordered_json out = {{"provider", provider},
                      {"current_model", preferredModel(session)},
                      {"models", std::move(models)},
                      {"total", total},
                      {"offset", begin},
                      {"has_more", end < total}};
  if (warning) out["catalog_warning"] = warning->text();
  if (!local.empty()) out["local_cli_note"] = kLocalCLINote;
  if (end < total) out["next_offset"] = end;
  if (!session.empty()) {
    out["locks"] = templateLocksJSON(getSessionPrefs(session).locks);
    out["autonomous_model_selection"] = allowsSwitch(*hooks, session);
  }
  if (hooks->readModelFavorites) {
    if (auto favorites = hooks->readModelFavorites(scopeOf(*hooks))) {
      ordered_json list = ordered_json::array();
      for (const auto& f : *favorites) list.push_back({{"slot", f.slot}, {"model", f.model}});
      out["favorites"] = std::move(list);
    }
  }
  if (hooks->resolveModelReference) {
    if (auto def = hooks->resolveModelReference("default")) out["default_model"] = *def;
  }
  return dumpJSON(out);
}

Result<std::string> executeSwitchModel(const Context& ctx, std::string_view input) {
  const std::string session = sessionKeyFromCtx(ctx);
  const std::string engine = session.empty() ? std::string() : sessionCLIEngine(session);
  const auto turn = modelSwitchTurn(ctx);
  const bool engineDrives = engine == "gemini-cli" || (engine.empty() && config()->agentType != "hermes");
  if (!engineDrives || !turn || session.empty() || turn->session != session) {
    return fail("switch_model requires this conversation's active API turn");
  }
  const auto hooks = modelToolHooks();
  if (!allowsSwitch(*hooks, session)) return fail(std::string(kSwitchDisabled));
  const std::string reference = TRY(decodeSwitchModel(*hooks, input));
  const std::string scope = scopeOf(*hooks);
  if (!hooks->resolveModelReference) return fail("model references are not available in this build");
  const std::string model = TRY(hooks->resolveModelReference(reference));
  if (!cliEngineForModel(model).empty()) {
    return fail(
        "switch_model cannot change an active API turn to a local CLI engine. On a standalone agent, use "
        "spawn_subagent.model with this exact CLI model ID instead");
  }
  const SessionTemplatePolicy policy = TRY(getTemplatePolicy(agentDB().get(), session));
  TRY(checkTemplateModel(policy, model));

  std::string previous;
  {
    std::lock_guard lk(turn->mu);
    previous = turn->model;
  }
  if (model != previous) {
    const ModelCatalog catalog = TRY(configuredModelCatalog(ctx));
    if (std::ranges::find(catalog.ids, model) == catalog.ids.end()) {
      return failf("Model {} is not in this provider's catalog; use list_models", quote(model));
    }
    const std::int64_t used = currentSessionContextUsage(ctx).usedTokens;
    const std::int64_t h = std::max(used, estimateHistoryTokens(ctx, session) + sessionSystemOverhead(session));
    const std::int64_t w = modelContextWindow(model);
    if (w > 0 && h > w * 80 / 100) {
      return failf(
          "Current context (~{} tokens) is too large to switch safely to {} ({} tokens). Finish this turn, "
          "request compact_context, then retry on a later turn",
          h, model, w);
    }
  }
  if (auto err = ctx.err()) return fail(*err);

  std::lock_guard meta(sessionMetaLock());
  if (scopeOf(*hooks) != scope) return fail("Provider changed; use list_models again");
  if (!allowsSwitch(*hooks, session)) return fail(std::string(kSwitchDisabled));
  if (!sessionToolPolicy(session).allows("switch_model") || !isToolAllowed(ctx, "switch_model")) {
    return fail("switch_model is disabled");
  }
  SessionPrefsChange change;
  change.model = model;
  TRY(setSessionPrefsLocked(session, change));
  {
    std::lock_guard lk(turn->mu);
    previous = std::exchange(turn->model, model);
  }
  return dumpJSON(ordered_json{{"status", "selected"},
                               {"previous_model", previous},
                               {"model", model},
                               {"applies", "next_model_request"},
                               {"session", session}});
}

}  // namespace kelto
