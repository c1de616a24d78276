// The session-template library route.
#include "webui/session_templates_api.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/json.hpp"
#include "base/log.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "models/model_catalog.hpp"
#include "ops/agent_lock.hpp"
#include "projects/plimbo_templates.hpp"
#include "projects/project_store.hpp"
#include "projects/template_bundle.hpp"
#include "projects/template_launch.hpp"
#include "subagents/template_tools.hpp"
#include "turns/turn_start.hpp"
#include "webui/session_create.hpp"

namespace kelto {
namespace {

using ordered_json = nlohmann::ordered_json;

// Serves the template library: GET gives the listing, the reasoning levels of a model or an
// export, and POST runs one named action. A POST is checked for origin and content type, then
// decoded in full before any action starts. The listing and the full export share one loader that
// joins local templates with the remote library; a failed local read is an error, while remote
// trouble is reported in a status beside the local list. Launches take a single process-wide lock.
constexpr size_t kSessionTemplatesApiBodyLimit = 2u << 20;
// Sent both when the body cannot be read and when it does not decode. The size in the text mirrors
// the limit above, 2 << 20 = 2,097,152 bytes, so change them together.
constexpr std::string_view kBadBody = "Invalid JSON or file too large (2 MB maximum)";

// One struct for every action; each action reads only the members it needs, so a missing one shows
// up as an empty value there and not as a decoding error.
struct TemplateRequest {
  std::string action, id, requestID, expectedUpdatedAt;
  std::optional<SessionTemplate> tmpl;
  TemplateValues values;
  TemplateBundle bundle;
  std::string replacement;  // the member's JSON text; empty when absent
};

// Unknown members are ignored; one that does not decode fails the whole body.
Result<TemplateRequest> decodeRequest(std::string_view body) {
  nlohmann::json j = TRY(parseJSON(body));
  if (!j.is_object()) return fail("not an object");
  TemplateRequest req;
  TRY(readField(j, "action", req.action));
  TRY(readField(j, "id", req.id));
  TRY(readField(j, "request_id", req.requestID));
  TRY(readField(j, "expected_updated_at", req.expectedUpdatedAt));
  // A null template counts as absent. Save and approve_proposal then go on with an empty template
  // and leave it to the called function to accept or refuse it.
  if (auto it = j.find("template"); it != j.end() && !it->is_null()) req.tmpl = TRY(sessionTemplateFromJSON(*it));
  std::map<std::string, std::string> values;
  TRY(readField(j, "values", values));
  req.values = TemplateValues(values.begin(), values.end());
  // Null is not skipped here as it is for template: a null bundle goes to its decoder, and a null
  // replacement is kept as JSON text, distinct from the empty string of an absent one.
  if (auto it = j.find("bundle"); it != j.end()) req.bundle = TRY(templateBundleFromJSON(*it));
  if (auto it = j.find("replacement"); it != j.end()) req.replacement = dumpJSON(*it);
  return req;
}

// What a listing may show: protected instructions emptied.
ordered_json listedTemplateJSON(SessionTemplate t) {
  // The argument is a copy, so emptying its fields does not touch the caller's template or
  // anything stored.
  if (t.useOnly()) {
    t.systemPrompt.clear();
    t.skill.clear();
  }
  // A locked system prompt empties that one field; the skill stays in the listing.
  if (t.source == "plimbo" && t.locks.systemPrompt) t.systemPrompt.clear();
  return sessionTemplateJSON(t);
}

struct Library {
  std::vector<SessionTemplate> local;
  std::vector<SessionTemplate> remote;
  PlimboTemplateStatus status;
};

// The local list, then the remote library loaded with a refresh. Only the local read can fail.
Result<Library> loadLibrary(const Context& ctx) {
  Library lib;
  lib.local = TRY(listSessionTemplates());
  // The source is noted before the load and compared after it, because the connection may change
  // while the load runs. On a mismatch the loaded templates are dropped and remote stays empty, so
  // templates of the former source are not shown under the new one.
  const std::string key = currentPlimboTemplateSource();
  PlimboTemplateLoad loaded = plimboTemplateLibrary().load(ctx, key, true);
  if (currentPlimboTemplateSource() != key) {
    lib.status = PlimboTemplateStatus{.error = "Plimbo connection changed. Refresh the library"};
  } else {
    lib.remote = std::move(loaded.templates);
    lib.status = std::move(loaded.status);
  }
  return lib;
}

// Keeps the first appearance of each id, with the command-line choices ahead of the catalogue:
// {"a","b"} and a catalogue of {"b","c"} give a, b, c. Empty ids are skipped, and without a
// catalogue the list is just the first group.
std::vector<std::string> offeredModels(const std::vector<std::string>& cli) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  auto add = [&](const std::string& id) {
    if (!id.empty() && seen.insert(id).second) out.push_back(id);
  };
  for (const std::string& id : cli) add(id);
  if (auto entries = catalogSnapshot(false)) {
    for (const auto& [id, entry] : *entries) add(id);
  }
  return out;
}

void answerLevels(http::ResponseWriter& w, const http::Request& r) {
  std::string model = r.query("model");
  if (model.empty()) model = config()->anthropicModel;
  const CatalogLevels levels = catalogLevelsFor(model);
  nlohmann::json list = reasoningLevelsJSON(levels.levels);
  // Makes sure the page gets a list, empty if need be, when the conversion yields something other
  // than an array.
  if (!list.is_array()) list = nlohmann::json::array();
  jsonResponse(w, 200, ordered_json{{"levels", list}, {"default", levels.defaultLevel}});
}

// Local templates come first, then remote ones, each passed through listedTemplateJSON. Only a
// failed local read gives a 500; trouble with the remote side reaches the page in the "plimbo"
// member.
void answerListing(http::ResponseWriter& w, const http::Request& r) {
  auto lib = loadLibrary(r.ctx());
  if (!lib) {
    KLOG("[projects] list session templates: {}", lib.error().text());
    return jsonError(w, 500, "Could not load templates");
  }
  ordered_json templates = ordered_json::array();
  for (SessionTemplate& t : lib->local) templates.push_back(listedTemplateJSON(std::move(t)));
  for (SessionTemplate& t : lib->remote) templates.push_back(listedTemplateJSON(std::move(t)));
  ordered_json projects = ordered_json::array();
  for (const Project& p : listProjects()) projects.push_back(projectJSON(p));
  // Fetched once and used twice, so cli_models and the head of models agree within one reply.
  const std::vector<std::string> cli = cliEngineModelChoices();
  jsonResponse(w, 200,
               ordered_json{{"templates", std::move(templates)},
                            {"projects", std::move(projects)},
                            {"models", offeredModels(cli)},
                            {"cli_models", cli},
                            {"default_model", config()->anthropicModel},
                            {"plimbo", plimboTemplateStatusJSON(lib->status)}});
}

// With an id, exports that template or refuses it: 404 when the lookup fails, 403 when it is
// protected. Without one, exports the local and remote lists together.
void answerExport(http::ResponseWriter& w, const http::Request& r) {
  std::vector<SessionTemplate> list;
  if (const std::string id = r.query("id"); !id.empty()) {
    auto t = getSessionTemplate(id);
    if (!t) return jsonError(w, 404, "Template not found");
    if (protectedTemplate(*t)) return jsonError(w, 403, "Templates with protected instructions cannot be exported");
    list.push_back(std::move(*t));
  } else {
    auto lib = loadLibrary(r.ctx());
    if (!lib) {
      KLOG("[projects] export session templates: {}", lib.error().text());
      return jsonError(w, 500, "Could not load templates");
    }
    // A connected library that could not be read would make the export silently incomplete, so it
    // is refused. Without a connection this check does not apply and the export goes ahead.
    if (lib->status.connected && !lib->status.available)
      return jsonError(w, 503, "Refresh Plimbo templates before exporting the full library");
    list = std::move(lib->local);
    for (SessionTemplate& t : lib->remote) list.push_back(std::move(t));
  }
  // The headers must be set before jsonResponse sends the reply. The JSON is the same with or
  // without download=1; only the way a browser handles it differs.
  if (r.query("download") == "1") {
    w.header().set("Content-Disposition", "attachment; filename=\"kelto-session-templates.json\"");
    w.header().set("X-Content-Type-Options", "nosniff");
  }
  jsonResponse(w, 200, templateBundleJSON(exportSessionTemplates(std::move(list))));
}

// A local static is initialised once, even when several threads arrive together, and gives all
// launches the same mutex.
std::mutex& launchLock() {
  static std::mutex mu;
  return mu;
}

void launch(http::ResponseWriter& w, const TemplateRequest& req) {
  // Held until the reply is written, so preparing the conversation and starting its turn form one
  // step. A repeated request waits and then sees the finished outcome of the first.
  std::lock_guard lock(launchLock());
  auto state = lockStateGet();
  // A lock state that cannot be read counts as locked.
  if (!state || state->locked) return jsonError(w, 403, "Unlock the agent before starting a template");
  auto launched = prepareTemplateDefinition(req.id, req.requestID, req.values);
  if (!launched) return jsonError(w, 400, launched.error().text());
  // A reused conversation gets no second start message; its key is returned with reused set to
  // true.
  if (!launched->reused) {
    auto turn = startAgentTurnWithTemplateInput(launched->sessionKey, launched->message, {}, "", req.requestID);
    if (!turn) {
      KLOG("[projects] template conversation {} did not start: {}", launched->sessionKey, turn.error().text());
      // The conversation already exists when its turn fails to start, so the error carries the
      // session key for the page to open it.
      return jsonResponse(w, 409, ordered_json{{"error", turn.error().text()}, {"session_key", launched->sessionKey}});
    }
  }
  jsonResponse(w, 200, ordered_json{{"session_key", launched->sessionKey}, {"reused", launched->reused}});
}

// A use-only template is refused before anything is rendered. With a locked system prompt the
// message is still shown, while the prompt is sent empty and system_prompt_hidden tells the page
// why.
void preview(http::ResponseWriter& w, const TemplateRequest& req) {
  auto t = getSessionTemplate(req.id);
  if (!t) return jsonError(w, 400, t.error().text());
  if (t->useOnly()) return jsonError(w, 403, "This template is available for use only; its instructions cannot be viewed");
  auto rendered = renderTemplate(req.values, *t);
  if (!rendered) return jsonError(w, 400, rendered.error().text());
  jsonResponse(w, 200,
               ordered_json{{"system_prompt", t->locks.systemPrompt ? std::string() : rendered->systemPrompt},
                            {"message", rendered->message},
                            {"system_prompt_hidden", t->locks.systemPrompt}});
}

void removeTemplate(http::ResponseWriter& w, const TemplateRequest& req) {
  // Ids with this prefix are refused before the database is opened, since those templates are not
  // managed here.
  if (req.id.starts_with("plimbo_")) return jsonError(w, 403, "Plimbo templates are managed in Plimbo");
  if (req.id.empty()) return jsonError(w, 400, "Template ID required");
  auto db = agentDB();
  if (!db) return jsonError(w, 400, "history database unavailable");
  // Deleting an id that matches no row is no error, so repeating a delete also answers ok.
  auto done = db->exec(Context::background(), "DELETE FROM session_templates WHERE id=?", dbArgs(req.id));
  if (!done) return jsonError(w, 400, done.error().text());
  jsonResponse(w, 200, ordered_json{{"ok", true}});
}

void post(http::ResponseWriter& w, http::Request& r) {
  // Tested before the body is read. The prefix test lets parameters through, as in
  // "application/json; charset=utf-8".
  if (!geminiLiveSameOrigin(r) || !r.headers.get("Content-Type").starts_with("application/json"))
    return jsonError(w, 403, kTemplatesSameOrigin);
  auto body = r.readBody(kSessionTemplatesApiBodyLimit);
  if (!body) return jsonError(w, 400, kBadBody);
  auto decoded = decodeRequest(*body);
  if (!decoded) return jsonError(w, 400, kBadBody);
  // Not const, so that import can move the bundle's templates out instead of copying them.
  TemplateRequest& req = *decoded;
  const std::string& action = req.action;
  if (action == "save") {
    auto saved = saveSessionTemplate(req.tmpl.value_or(SessionTemplate{}));
    if (!saved) return jsonError(w, 400, saved.error().text());
    return jsonResponse(w, 200, ordered_json{{"template", sessionTemplateJSON(*saved)}});
  }
  if (action == "delete") return removeTemplate(w, req);
  if (action == "import") {
    auto imported = importSessionTemplates(req.bundle.format, req.bundle.version, std::move(req.bundle.templates));
    if (!imported) return jsonError(w, 400, imported.error().text());
    return jsonResponse(w, 200, ordered_json{{"imported", *imported}});
  }
  if (action == "launch") return launch(w, req);
  if (action == "preview") return preview(w, req);
  // Both actions share one call that also writes the reply; the last argument tells a preview from
  // a real replacement.
  if (action == "replace" || action == "replace_preview")
    return uiReplaceSessionTemplate(w, req.id, req.expectedUpdatedAt, req.replacement, action == "replace_preview");
  if (action == "approve_proposal") {
    auto saved = approveTemplateProposal(req.id, req.expectedUpdatedAt, req.tmpl.value_or(SessionTemplate{}));
    if (!saved) return jsonError(w, 400, saved.error().text());
    return jsonResponse(w, 200, ordered_json{{"template", sessionTemplateJSON(*saved)}});
  }
  if (action == "copy_update_code" || action == "rotate_update_code" || action == "revoke_update_code") {
    // jsonResponse always sends Cache-Control: no-store, so no cache keeps the code.
    auto code = operatorTemplateUpdateCode(req.id, action);
    if (!code) return jsonError(w, 400, code.error().text());
    return jsonResponse(w, 200, ordered_json{{"update_token", *code}, {"ok", true}});
  }
  jsonError(w, 400, "Unknown template action");
}

}  // namespace

// An unknown view falls back to the listing. Methods other than GET and POST, HEAD among them, get
// a 405.
void uiHandleSessionTemplates(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    const std::string view = r.query("view");
    if (view == "levels") return answerLevels(w, r);
    if (view == "export") return answerExport(w, r);
    return answerListing(w, r);
  }
  if (r.method != "POST") return jsonError(w, 405, "POST required");
  post(w, r);
}

}  // namespace kelto
