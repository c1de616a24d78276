// The manager mirrors (compaction summaries, long answers) and the session-preference route.
#include "manager/mirrors.hpp"

#include <thread>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/outside_errors.hpp"
#include "base/text.hpp"
#include "cli_engines/engine_labels.hpp"
#include "core/config.hpp"
#include "core/json_response.hpp"
#include "core/manager_link.hpp"
#include "manager/manager_client.hpp"
#include "manager/manager_paths.hpp"
#include "models/context_window.hpp"
#include "models/model_catalog.hpp"
#include "models/provider_identity.hpp"
#include "projects/project_store.hpp"
#include "session/session_prefs.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

// Posts compaction summaries and long answers to the manager, and answers the route that reads and
// changes the preferences of one session. The two posts report failure differently: the compaction
// mirror returns an error, while the long-answer archive logs the reason and returns an empty
// link. The preference handler stores the requested changes first and then reads the values back,
// so its answer shows the state after the change. Model names and reasoning levels come from the
// model catalog, which a background thread refreshes after a change that leaves a model set.
constexpr auto kLongMessageTimeout = 10s;
constexpr size_t kPrefsBodyLimit = 8192;

}  // namespace

Status mirrorCompactToManager(const std::string& key, const std::string& summary, std::int64_t compacted,
                              std::int64_t keptRecent) {
  // Both texts are checked before anything is sent, so an empty summary costs no call to the
  // manager.
  if (key.empty()) return fail("empty session_key");
  if (summary.empty()) return fail("empty summary");
  const std::string body = dumpJSON(ordered_json{
      {"session_id", key}, {"summary", summary}, {"compacted_count", compacted}, {"keep_recent", keptRecent}});
  auto a = callManager(Context::background(), "POST", kManagerCompactSessionPath, {}, body);
  if (!a) return failf("http: {}", a.error().text());
  // Other success codes, such as 204, count as failures too; the excerpt of the body carries the
  // manager's reason to the caller.
  if (a->status != 200) return failf("manager returned {}: {}", a->status, bodyExcerpt(a->body));
  return {};
}

std::string saveLongMessageToManager(const std::string& text, const std::string& channel, const std::string& key) {
  // One configuration snapshot serves the whole call, so host, token and the masking of log texts
  // belong together even if the settings change during the post.
  const auto cfg = config();
  // The size counts bytes, not characters: 2499 bytes stay here, 2500 go on, and 1250 two-byte
  // letters already reach the limit.
  if (cfg->standalone || text.size() < kLongMessageBytes) return {};
  // Tested after the length, so the log speaks just of answers that would have been archived.
  if (cfg->managerHost.empty()) {
    KLOG("[long-msg] skip: ManagerHost is empty (cannot archive {} chars)", text.size());
    return {};
  }
  if (cfg->gatewayToken.empty()) {
    KLOG("[long-msg] skip: GatewayToken is empty (cannot archive {} chars)", text.size());
    return {};
  }
  const std::string url = managerURL(*cfg, kManagerLongMessagePath);
  // The form for the log; the request itself uses url.
  const std::string shownURL = hostForLog(url, *cfg);
  KLOG("[long-msg] posting {} chars channel={} session={} → {}", text.size(), channel, key, shownURL);
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.set("Authorization", "Bearer " + cfg->gatewayToken);
  req.headers.set("Content-Type", "application/json");
  req.body = dumpJSON(ordered_json{{"channel", channel}, {"session_id", key}, {"content", text}});
  req.options.timeout = kLongMessageTimeout;
  // req is moved away here. The separate url is still needed below, to take it out of an error
  // text.
  auto resp = http::fetch(Context::background(), std::move(req), 1u << 20);
  if (!resp) {
    KLOG("[long-msg] HTTP failed: {} (url={})",
         maskConfiguredSecrets(http::withoutRequestURL(resp.error(), url).text(), *cfg), shownURL);
    return {};
  }
  if (resp->status != 200) {
    // The cut at 512 bytes can split a UTF-8 character, so toValidUTF8 runs after it.
    KLOG("[long-msg] HTTP {} from manager: {}", resp->status,
         maskConfiguredSecrets(toValidUTF8(std::string_view(resp->body).substr(0, 512)), *cfg));
    return {};
  }
  auto parsed = parseJSON(resp->body);
  std::string link, slug;
  // The order of the tests matters: parsed is dereferenced once it is known to hold a value, and
  // members are read once it is known to be an object.
  if (!parsed || !parsed->is_object() || !readField(*parsed, "url", link) || !readField(*parsed, "slug", slug)) {
    KLOG("[long-msg] decode response failed: {}", parsed ? "not an object with url and slug" : parsed.error().text());
    return {};
  }
  // A well-formed answer can still carry an empty link; it gets its own log line, as the caller
  // sees the same "" as for other failures.
  if (link.empty()) {
    KLOG("[long-msg] manager returned empty url (slug={})", slug);
    return {};
  }
  KLOG("[long-msg] archived {} chars → {}", text.size(), link);
  return link;
}

std::vector<std::string> catalogModelIDs() {
  std::string provider = uiProvider();
  // Both names take the same path through the catalog; a provider with another name gets an empty
  // list.
  if (provider == "plimbo") provider = "openai_compat";
  if (provider != "openai_compat") return {};
  // A configured model is worth a fresh catalog; otherwise what is cached will do.
  const auto entries = catalogSnapshot(!config()->anthropicModel.empty());
  std::vector<std::string> ids;
  // Without a catalog the list is empty, just as for another provider.
  if (!entries) return ids;
  ids.reserve(entries->size());
  for (const auto& [id, entry] : *entries) ids.push_back(id);  // the map keeps byte order
  return ids;
}

namespace {

// The members of a preference request; absent and null members stay unset.
Result<SessionPrefsChange> decodePrefsChange(const json& body, std::string& key) {
  if (!body.is_object()) return fail("not an object");
  TRY(readField(body, "session_key", key));
  SessionPrefsChange change;
  // An empty text is a value, not an absence: "model": "" sets the optional to "" and so counts as
  // a change.
  const auto text = [&](const char* name, std::optional<std::string>& out) -> Status {
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) return {};
    if (!it->is_string()) return failf("{} is not a text", name);
    out = it->get<std::string>();
    return {};
  };
  // Works like text, for booleans: "auto_compact": false is stored as a set value of false.
  const auto flag = [&](const char* name, std::optional<bool>& out) -> Status {
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) return {};
    if (!it->is_boolean()) return failf("{} is not a boolean", name);
    out = it->get<bool>();
    return {};
  };
  // The first member of a wrong type ends the decoding. Nothing has been stored by then, so a
  // request is not applied in part because of a type error.
  TRY(text("model", change.model));
  TRY(text("effort", change.effort));
  TRY(text("live_thinking", change.liveThinking));
  TRY(text("permission", change.permission));
  TRY(text("verification", change.verification));
  TRY(text("prompt", change.prompt));
  TRY(text("project", change.project));
  TRY(flag("auto_compact", change.autoCompact));
  TRY(flag("followup_suggestions", change.followupSuggestions));
  return change;
}

// Tests whether the optionals are set, not what they hold, so a flag set to false counts as a
// change.
bool anyChange(const SessionPrefsChange& c) {
  return c.model || c.effort || c.liveThinking || c.permission || c.verification || c.prompt || c.project ||
         c.autoCompact || c.followupSuggestions;
}

bool gatedEffort(std::string_view effort) {
  return effort == "max" || effort == "high" || effort == "medium" || effort == "extra_high";
}

}  // namespace

void handleSessionPrefs(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return jsonError(w, 405, "POST only");
  auto body = r.readBody(kPrefsBodyLimit);
  // A failed body read is passed on as a failed parse, and that as a failed decode, so one check
  // below covers the three steps.
  auto parsed = body ? parseJSON(*body) : Result<json>(fail(body.error()));
  std::string key;
  auto change = parsed ? decodePrefsChange(*parsed, key) : Result<SessionPrefsChange>(fail(parsed.error()));
  if (!change) return jsonError(w, 400, "Invalid preferences JSON");
  key = std::string(trimSpace(key));
  // A key that is blank after trimming addresses the default conversation.
  if (key.empty()) key = "agent:main:main";

  // A request without changes skips this block and acts as a plain read.
  if (anyChange(*change)) {
    auto saved = setSessionPrefsWithOptions(key, *change);
    if (!saved) return jsonError(w, 400, saved.error().text());
    // Tests the model in the stored result, not in the request, so changing another preference can
    // start a refresh too. The thread is detached and captures nothing, so it may outlive the
    // request.
    if (!saved->model.empty()) {
      // The editor's next answer lists the new model's levels; this one does not wait for them.
      std::thread([] { (void)catalogSnapshot(true); }).detach();
    }
  }

  const auto cfg = config();
  // Read after the change above, so the answer includes it.
  const SessionPrefs prefs = getSessionPrefs(key);
  // The session's own model wins over the configured one; levels, context window and engine label
  // below follow this choice.
  const std::string model = prefs.model.empty() ? cfg->anthropicModel : prefs.model;
  const CatalogLevels levels = catalogLevelsFor(model);
  json levelList = reasoningLevelsJSON(levels.levels);
  // A model without levels gives null; the client gets an empty array instead, so the member keeps
  // one type.
  if (levelList.is_null()) levelList = json::array();
  const PromptInfo prompt = effectivePromptInfo(key);
  // "prefs" holds what the session stored, "effective" what applies to it and "defaults" what the
  // configuration gives. The default permission_gate needs both the setting and a gated effort:
  // with the setting on and effort "low" it is false.
  ordered_json out{
      {"session_key", key},
      {"prefs", sessionPrefsJSON(prefs)},
      {"prompt", {{"id", prompt.id}, {"name", prompt.name}}},
      {"effective",
       {{"model", model}, {"effort", effectiveEffort(key)}, {"permission_gate", effectivePermissionGate(key)}}},
      {"defaults",
       {{"model", cfg->anthropicModel},
        {"effort", cfg->effort},
        {"permission_gate", cfg->permissionGate && gatedEffort(cfg->effort)}}},
      {"levels", std::move(levelList)},
      {"reasoning_default", levels.defaultLevel},
      {"context_window", modelContextWindow(model)},
      {"engine", modelLabelFor(model)},
      {"models", catalogModelIDs()},
  };
  jsonResponse(w, 200, out);
}

}  // namespace kelto
