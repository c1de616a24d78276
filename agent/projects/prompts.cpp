// Saved system prompts, the default prompt and /ui/api/prompts.
#include "projects/prompts.hpp"

#include <chrono>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "core/store.hpp"
#include "projects/session_templates.hpp"
#include "session/session_prefs.hpp"

namespace kelto {
namespace {

// Chooses the system prompt text a conversation runs under and carries out the edits of the prompt
// dialog. The route handler checks a request, calls one edit function and answers with a view
// built after the edit, so the client gets the new state back. Saved prompts live in
// custom_prompts, a conversation's choice in its session preferences, and the default in the
// synced setting or the configuration. Changing or deleting a saved prompt depends on
// promptCanView, which reads the template snapshot tied to that prompt.
constexpr const char* kPromptsNoDatabase = "history database unavailable";
// 1 MiB for the whole request body, so JSON escapes and the other members count toward it too.
constexpr size_t kPromptsBodyLimit = 1048576;

// The clock is cut to whole seconds first, so two saves within one second can carry the same
// stamp.
std::string nowSeconds() {
  return formatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// Only the end is trimmed; leading blanks and indentation may belong to the prompt's layout. "  a
// \n" becomes "  a".
std::string_view trimEndBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Callers take an empty result to mean that there is no synced copy.
std::string syncedPrompt() { return getSetting(Context::background(), "system_prompt"); }

}  // namespace

nlohmann::ordered_json customPromptJSON(const CustomPrompt& p) {
  nlohmann::ordered_json j = {{"id", p.id}, {"name", p.name}};
  if (!p.body.empty()) j["body"] = p.body;
  // Tests presence, not the value, so an explicit false still reaches the client.
  if (p.allowView) j["allow_view"] = *p.allowView;
  j["updated_at"] = p.updatedAt;
  return j;
}

// A failed read and a missing row both give none. Visibility is not checked here: a caller that
// shows the text has to ask promptCanView itself, as promptsView does.
std::optional<CustomPrompt> getPrompt(std::string_view id) {
  auto db = agentDB();
  if (!db || id.empty()) return std::nullopt;
  CustomPrompt p;
  if (!db->queryRow(Context::background(), "SELECT id,name,body,updated_at FROM custom_prompts WHERE id=?",
                    dbArgs(id), p.id, p.name, p.body, p.updatedAt))
    return std::nullopt;
  return p;
}

std::vector<CustomPrompt> listPrompts() {
  std::vector<CustomPrompt> out;
  auto db = agentDB();
  if (!db) return out;
  // Prompts tied to a template run are left out whether or not their text may be shown;
  // promptsView adds back the one the conversation uses. Names that differ only in case sort
  // together, and created_at orders them.
  auto rows = db->query(Context::background(),
                        "SELECT id,name,body,updated_at FROM custom_prompts WHERE id NOT IN "
                        "(SELECT prompt_id FROM session_template_runs) ORDER BY lower(name),created_at");
  if (!rows) return out;
  while (rows->next()) {
    CustomPrompt p;
    if (rows->scan(p.id, p.name, p.body, p.updatedAt)) out.push_back(std::move(p));
  }
  return out;
}

bool promptCanView(std::string_view id) {
  auto db = agentDB();
  if (!db || id.empty()) return false;
  std::string snapshot;
  auto st = db->queryRow(Context::background(), "SELECT snapshot FROM session_template_runs WHERE prompt_id=? LIMIT 1",
                         dbArgs(id), snapshot);
  if (!st) return errorIs(st.error(), errNoRows());  // an ordinary prompt; a failed read hides it
  auto t = decodeSessionTemplate(snapshot);
  // A snapshot that does not decode also gives false, so the text stays hidden when its locks are
  // unknown.
  return t && !t->useOnly() && !t->locks.systemPrompt;
}

Result<CustomPrompt> savePrompt(std::string_view id, std::string_view name, std::string_view body) {
  auto db = agentDB();
  if (!db) return fail(kPromptsNoDatabase);
  if (!id.empty() && !promptCanView(id)) return fail("Protected template instructions cannot be edited or copied");
  CustomPrompt p{.id = std::string(id),
                 .name = truncateRunes(trimSpace(name), 60),
                 .body = std::string(trimEndBlanks(body)),
                 .updatedAt = nowSeconds()};
  if (p.name.empty()) return fail("the prompt needs a name");
  // The body keeps its leading blanks, so the emptiness test runs on a trimmed view and leaves the
  // stored text alone.
  if (trimSpace(p.body).empty()) return fail("the prompt text is empty");
  const Context ctx = Context::background();
  if (!p.id.empty()) {
    auto r = TRY(db->exec(ctx, "UPDATE custom_prompts SET name=?,body=?,updated_at=? WHERE id=?",
                          dbArgs(p.name, p.body, p.updatedAt, p.id)));
    // An UPDATE that matches no row is not a database error; the count is what tells an unknown id
    // from a saved edit.
    if (r.rowsAffected == 0) return fail("prompt not found");
  } else {
    p.id = "p" + randomHex(5);
    TRY(db->exec(ctx, "INSERT INTO custom_prompts(id,name,body,created_at,updated_at) VALUES(?,?,?,?,?)",
                 dbArgs(p.id, p.name, p.body, p.updatedAt, p.updatedAt)));
  }
  return p;
}

Status deletePrompt(std::string_view id) {
  auto db = agentDB();
  if (!db) return fail(kPromptsNoDatabase);
  if (id.empty()) return fail("id is required");
  if (!promptCanView(id)) return fail("Protected template instructions cannot be deleted");
  const Context ctx = Context::background();
  // The row count is not looked at, so deleting an id that is already gone succeeds. The steps
  // below only remove references: effectiveSoul already falls back to the default when the chosen
  // prompt does not exist.
  TRY(db->exec(ctx, "DELETE FROM custom_prompts WHERE id=?", dbArgs(id)));
  // The conversations fall back to the default at their next turn.
  (void)db->exec(ctx, "UPDATE session_meta SET prompt_id=NULL WHERE prompt_id=?", dbArgs(id));
  clearPromptFromSessionPrefs(id);
  return {};
}

std::string defaultSoulSource() {
  // The file is asked for first, so it names the source even when a synced copy exists.
  if (auto file = loadSystemPromptFile(*config())) return "file:" + file->path;
  return syncedPrompt().empty() ? "config" : "synced";
}

Status saveDefaultSoul(std::string_view body) {
  const std::string text(trimEndBlanks(body));
  // An empty synced text would read as no synced copy at all, so a blank default is refused before
  // anything is written.
  if (trimSpace(text).empty()) return fail("the default prompt cannot be empty");
  // The synced copy is what turns read first: overwrite it so the edit is in force at once.
  if (!syncedPrompt().empty()) setSetting(Context::background(), "system_prompt", text);
  if (auto st = updateConfig([&](Config& c) { c.systemPrompt = text; }); !st)
    return fail("save failed: " + st.error().text());
  KLOG("[prompts] default system prompt edited from the chat ({} chars)", text.size());
  return {};
}

std::string effectiveSoul(std::string_view sessionKey) {
  const std::string id = getSessionPrefs(sessionKey).prompt;
  if (!id.empty()) {
    // A prompt that was deleted or whose body is blank does not leave the conversation without
    // instructions; the search goes on to the default.
    if (auto p = getPrompt(id); p && !trimSpace(p->body).empty()) return p->body;
  }
  std::string synced = syncedPrompt();
  if (!synced.empty()) return synced;
  return config()->systemPrompt;
}

PromptInfo effectivePromptInfo(std::string_view sessionKey) {
  const std::string id = getSessionPrefs(sessionKey).prompt;
  auto p = getPrompt(id);
  // A preference that points to a deleted prompt is reported like no choice: both members empty.
  if (!p) return {};
  return {.id = p->id, .name = p->name};
}

nlohmann::ordered_json promptsView(std::string_view sessionKey) {
  const PromptInfo own = effectivePromptInfo(sessionKey);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // With no prompt of its own the conversation has nothing to add to the list, so this starts as
  // true.
  bool listed = own.id.empty();
  for (const CustomPrompt& p : listPrompts()) {
    listed = listed || p.id == own.id;
    list.push_back(customPromptJSON(p));
  }
  // The conversation's own prompt is missing from the list when a template run uses it. It is
  // appended so the dialog can still name the current choice.
  if (!listed) {
    if (auto p = getPrompt(own.id)) {
      if (!promptCanView(p->id)) {
        // With the body cleared customPromptJSON leaves "body" out, and "allow_view": false tells
        // the client that the text is hidden rather than empty.
        p->body.clear();
        p->allowView = false;
      }
      list.push_back(customPromptJSON(*p));
    }
  }
  std::string shown = syncedPrompt();
  if (shown.empty()) shown = config()->systemPrompt;
  return {{"prompts", std::move(list)},
          {"default", {{"body", shown}, {"source", defaultSoulSource()}}},
          {"session", {{"id", own.id}, {"name", own.name}}}};
}

void uiHandlePrompts(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    std::string session = r.query("session");
    if (session.empty()) session = "webui:local";
    return jsonResponse(w, 200, promptsView(session));
  }
  if (r.method != "POST") return jsonError(w, 405, "method not allowed");
  if (!geminiLivePOST(w, r)) return;
  auto raw = r.readBody(kPromptsBodyLimit);
  if (!raw) return jsonError(w, 400, "invalid JSON");
  auto j = parseJSON(*raw);
  std::string action, session = "webui:local", id, name, body;
  if (!j || !j->is_object() || !readField(*j, "action", action) || !readField(*j, "session", session) ||
      !readField(*j, "id", id) || !readField(*j, "name", name) || !readField(*j, "body", body))
    return jsonError(w, 400, "invalid JSON");
  // An explicit "" selects the same local session as the GET branch does.
  if (session.empty()) session = "webui:local";

  // The edit functions make this check too; asking here first lets the client get 403 instead of
  // the 400 used for their other errors.
  if ((action == "save" || action == "delete") && !id.empty() && !promptCanView(id))
    return jsonError(w, 403, "Protected template instructions cannot be edited, deleted or copied");
  std::optional<CustomPrompt> saved;
  if (action == "save") {
    auto p = savePrompt(id, name, body);
    if (!p) return jsonError(w, 400, p.error().text());
    KLOG("[prompts] saved {} ({}, {} chars)", quote(p->name), p->id, p->body.size());
    saved = std::move(*p);
  } else if (action == "delete") {
    if (auto st = deletePrompt(id); !st) return jsonError(w, 400, st.error().text());
    KLOG("[prompts] deleted {}", id);
  } else if (action == "default") {
    if (auto st = saveDefaultSoul(body); !st) return jsonError(w, 400, st.error().text());
  } else {
    return jsonError(w, 400, "action must be save, delete or default");
  }
  nlohmann::ordered_json answer = promptsView(session);
  // Lets the client learn the id given to a newly created prompt, and the name and body as
  // trimmed.
  if (saved) answer["prompt"] = customPromptJSON(*saved);
  jsonResponse(w, 200, answer);
}

}  // namespace kelto
