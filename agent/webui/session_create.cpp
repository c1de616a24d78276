#include "webui/session_create.hpp"

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "cli_engines/cli_binaries.hpp"
#include "cli_engines/engine_choice.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "models/context_window.hpp"
#include "models/key_probe.hpp"
#include "models/model_catalog.hpp"
#include "models/provider_identity.hpp"
#include "projects/project_store.hpp"
#include "session/session_prefs.hpp"
#include "webui/internal/model_ids.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;

constexpr size_t kSessionCreateModelIDMaxBytes = 256;
constexpr size_t kSessionCreateActionBodyLimit = 4096;
constexpr std::string_view kSessionCreateSettingPrefix = "new_session_model:";

bool usesCompatServer(std::string_view provider) {
  return provider == "openai_compat" || provider == "plimbo";
}

bool isCLIProvider(std::string_view provider) {
  return provider == "claude-cli" || provider == "gemini-cli" || provider == "codex-cli" ||
         provider == "kimi-cli";
}

// The form in which two spellings of one server address compare equal.
std::string compatBase(std::string_view url) { return std::string(trimBaseURL(url)); }

json levelRecord(const CatalogLevels& lv, int contextLength) {
  json levels = nullptr;
  if (!lv.levels.empty()) {
    levels = json::array();
    for (const auto& l : lv.levels)
      levels.push_back({{"id", l.id}, {"label", l.label}, {"default", l.isDefault}});
  }
  return {{"levels", levels}, {"default", lv.defaultLevel}, {"context_length", contextLength}};
}

json textList(const std::vector<std::string>& items) { return items.empty() ? json(nullptr) : json(items); }

struct CatalogAnswer {
  Result<std::vector<std::string>> ids = std::vector<std::string>{};
  CatalogEntries entries{};
  bool kept = false;  // stored as the configured server's catalog
};

CatalogAnswer fetchCompat(std::string address, std::string key, bool insecure) {
  CatalogAnswer out;
  auto catalog = compatCatalog(address, key, insecure);
  if (!catalog) {
    out.ids = fail(std::move(catalog.error()));
    return out;
  }
  out.ids = catalog->ids;
  out.entries = catalog->entries;
  out.kept = rememberCatalog({std::move(address), std::move(key), insecure}, std::move(catalog->entries));
  return out;
}

// The stored key belongs to the stored address: sent anywhere else it would leak to whatever
// server a page put in the query.
std::string compatKey(const Config& cfg, std::string_view address, const std::string& keyParam) {
  if (!keyParam.empty()) return keyParam;
  return compatBase(address) == compatBase(cfg.openaiCompatURL) ? cfg.openaiCompatKey : std::string();
}

}  // namespace

bool hasControlChar(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string newSessionModelScope() {
  auto cfg = config();
  std::string provider = uiProvider(*cfg);
  std::string base = usesCompatServer(provider) ? compatBase(cfg->openaiCompatURL) : std::string();
  return sha256Hex(provider + "\n" + base);
}

Result<std::optional<std::string>> readSettingRow(const std::string& key) {
  auto db = agentDB();
  if (!db) return fail("history database unavailable");
  std::string value;
  auto st = db->queryRow(Context::background(), "SELECT value FROM settings WHERE key=?", dbArgs(key), value);
  if (!st) {
    if (errorIs(st.error(), errNoRows())) return std::optional<std::string>();
    return fail(std::move(st.error()));
  }
  return std::optional<std::string>(std::move(value));
}

Result<std::string> readNewSessionModel(std::string_view scope) {
  auto value = TRY(readSettingRow(std::string(kSessionCreateSettingPrefix) + std::string(scope)));
  return value.value_or(std::string());
}

std::vector<std::string> cliEngineModelChoices() {
  std::vector<std::string> out;
  if (findCodexBinary()) {
    auto codex = codexCLIModelChoices();
    out.insert(out.end(), codex.begin(), codex.end());
  }
  if (findClaudeBinary())
    out.insert(out.end(), {"claudecli", "claudecli/opus", "claudecli/sonnet", "claudecli/haiku"});
  if (findGeminiBinary()) out.push_back("gemini-cli");
  if (findKimiBinary()) {
    auto kimi = kimiCLIModelChoices();
    out.insert(out.end(), kimi.begin(), kimi.end());
  }
  return out;
}

void uiHandleModels(http::ResponseWriter& w, http::Request& r) {
  auto cfg = config();
  std::string provider = r.query("provider");
  if (provider.empty()) provider = uiProvider();
  const std::vector<std::string> cli = cliEngineModelChoices();
  const std::string keyParam = r.query("key");

  CatalogAnswer got;
  if (provider == "anthropic") {
    got.ids = testAnthropicKey(keyParam.empty() ? cfg->anthropicKey : keyParam);
  } else if (provider == "openai") {
    got.ids = testOpenAIKey(keyParam.empty() ? cfg->openaiKey : keyParam);
  } else if (provider == "openai_compat") {
    std::string address = r.query("url");
    if (address.empty()) address = cfg->openaiCompatURL;
    bool insecure = cfg->openaiCompatInsecureTLS;
    if (std::string flag = r.query("insecure"); !flag.empty()) insecure = flag == "1" || flag == "true";
    std::string key = compatKey(*cfg, address, keyParam);
    got = fetchCompat(std::move(address), std::move(key), insecure);
  } else if (provider == "plimbo") {
    std::string address = isPlimboURL(cfg->openaiCompatURL) ? cfg->openaiCompatURL : plimboDefaultBaseURL();
    std::string key = compatKey(*cfg, address, keyParam);
    got = fetchCompat(std::move(address), std::move(key), false);
  } else if (isCLIProvider(provider)) {
    got.ids = cli;
  } else {
    return jsonResponse(
        w, 200,
        json{{"ok", false},
             {"error", "this engine has no model catalog (CLI engines pick their own model)"}});
  }

  std::string warning;
  std::vector<std::string> list;
  if (!got.ids) {
    if (cli.empty()) return jsonResponse(w, 200, json{{"ok", false}, {"error", got.ids.error().text()}});
    warning = got.ids.error().text();
  } else {
    list = std::move(*got.ids);
  }
  if (!isCLIProvider(provider) && !cli.empty()) list.insert(list.begin(), cli.begin(), cli.end());

  json reasoning = json::object();
  json levels = json::object();
  for (const std::string& id : list) {
    if (std::string engine = cliEngineForModel(id); !engine.empty()) {
      CatalogLevels lv = catalogLevelsFor(id);
      reasoning[id] = !lv.levels.empty();
      levels[id] = levelRecord(lv, engine == "codex-cli" ? 0 : modelContextWindow(id));
      continue;
    }
    auto found = got.entries.find(id);
    const json* entry = found == got.entries.end() ? nullptr : &found->second;
    ReasoningHint hint = reasoningHint(provider, id, entry);
    if (hint.known) reasoning[id] = hint.supported;
    CatalogLevels lv = entry ? catalogReasoningLevels(*entry) : CatalogLevels{};
    int length = entry ? catalogEntryContextLength(*entry).value_or(0) : 0;
    if (!lv.levels.empty() || length > 0) levels[id] = levelRecord(lv, length);
    if (id == cfg->anthropicModel && got.kept) {
      Status saved = updateConfig([&](Config& c) {
        c.reasoningLevels = lv.levels;
        c.reasoningDefault = lv.defaultLevel;
        c.catalogContextLength = length;
      });
      if (!saved) KLOG("[webui] {}: could not save the catalog's levels: {}", id, saved.error().text());
    }
  }

  jsonResponse(w, 200,
               json{{"ok", true},
                    {"provider", provider},
                    {"models", list},
                    {"current", cfg->anthropicModel},
                    {"reasoning", reasoning},
                    {"levels", levels},
                    {"cli_models", textList(cli)},
                    {"warning", warning}});
}

void uiHandleNewSessionModel(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "POST") {
    w.header().set("Allow", "GET, POST");
    return jsonError(w, 405, "GET or POST required");
  }
  if (r.method == "POST" && !geminiLivePOST(w, r)) return;
  const std::string scope = newSessionModelScope();
  if (r.method == "POST") {
    auto body = r.readBody(kSessionCreateActionBodyLimit);
    auto decoded = body ? parseJSON(*body) : Result<json>(fail("body too large"));
    if (!decoded || !decoded->is_object() || !decoded->contains("model") || !(*decoded)["model"].is_string())
      return jsonError(w, 400, "model and scope are required");
    std::string sent;
    if (auto it = decoded->find("scope"); it != decoded->end() && it->is_string())
      sent = it->get<std::string>();
    if (sent != scope) return jsonError(w, 409, "Engine changed. Reopen the model picker and try again.");
    std::string model(trimSpace((*decoded)["model"].get_ref<const std::string&>()));
    if (model.size() > kSessionCreateModelIDMaxBytes || hasControlChar(model))
      return jsonError(w, 400, "Invalid model ID");
    auto db = agentDB();
    if (!db) return jsonError(w, 503, "history database unavailable");
    auto saved = db->exec(r.ctx(),
                          "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, datetime('now')) "
                          "ON CONFLICT(key) DO UPDATE SET value=excluded.value, updated_at=datetime('now')",
                          dbArgs(std::string(kSessionCreateSettingPrefix) + scope, model));
    if (!saved) {
      KLOG("[webui] save the new-session model: {}", saved.error().text());
      return jsonError(w, 500, "Could not save the default model");
    }
  }
  auto model = readNewSessionModel(scope);
  if (!model) return jsonError(w, 500, "Could not read the default model");
  jsonResponse(w, 200, json{{"model", *model}, {"scope", scope}, {"engine_model", config()->anthropicModel}});
}

Status createWebUISession(std::string_view key, std::string_view projectID) {
  if (!key.starts_with("webui:") || key.size() < 7 || key.size() > 256 || hasControlChar(key))
    return fail("a new webui conversation key is required");
  std::lock_guard lk(sessionMetaLock());
  if (!projectID.empty() && !getProject(projectID))
    return fail("an existing destination project is required");
  std::string model = TRY(readNewSessionModel(newSessionModelScope()));
  if (model.empty()) model = config()->anthropicModel;
  auto db = agentDB();
  if (!db) return fail("history database unavailable");
  // One statement, so a message or a template lock that lands meanwhile cannot slip between the
  // checks and the insert.
  auto inserted =
      TRY(db->exec(Context::background(),
                   "INSERT INTO session_meta (session_key, archived, model, project_id, verification) "
                   "SELECT ?, 0, ?, ?, 'off' "
                   "WHERE NOT EXISTS (SELECT 1 FROM conversations WHERE session_key=?) "
                   "AND NOT EXISTS (SELECT 1 FROM session_template_locks WHERE session_key=?) "
                   "ON CONFLICT(session_key) DO NOTHING",
                   dbArgs(key, model, projectID, key, key)));
  if (inserted.rowsAffected != 1) return fail("conversation already exists");
  forgetSessionPrefs(key);
  return {};
}

}  // namespace kelto
