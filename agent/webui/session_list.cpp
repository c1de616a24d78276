// The conversation list and the conversation actions of the web UI.
#include "webui/session_list.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <thread>
#include <unordered_set>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/json_response.hpp"
#include "core/store.hpp"
#include "models/model_catalog.hpp"
#include "projects/project_schema.hpp"
#include "projects/project_store.hpp"
#include "session/session_prefs.hpp"
#include "session/template_policy.hpp"
#include "session/user_inputs.hpp"
#include "subagents/local_subagent.hpp"
#include "subagents/subagent_services.hpp"
#include "subagents/subagent_tools.hpp"
#include "turns/live_turn.hpp"
#include "turns/message_queue.hpp"
#include "turns/token_estimates.hpp"
#include "turns/turn_control.hpp"
#include "voice/live_sessions.hpp"
#include "webui/history_archive.hpp"
#include "webui/session_attention.hpp"
#include "webui/session_create.hpp"
#include "webui/webui_guard.hpp"
#include "work/scheduler.hpp"
#include "work/work_services.hpp"

namespace kelto {
namespace {

using OJson = nlohmann::ordered_json;

// Serves the conversation list and applies one action to one conversation. A POST is checked,
// decoded into one struct, matched against the table of action names and dispatched; a failure
// turns into a status chosen by the error's text, and a success falls through to the same list
// reply that other methods get. Titles, pins, archive flags and preferences come from
// session_meta, while counts and times come from stored and queued messages. The setters upsert,
// because a conversation may have messages but no meta row. Deletion is order-dependent: running
// work is stopped before the rows are moved.
constexpr size_t kSessionListActionBodyLimit = 4096;
constexpr size_t kTitleRunes = 80;
// Counted in bytes with the prefix included, so at most 250 bytes may follow "webui:".
constexpr size_t kSessionListMaxKeyBytes = 256;
constexpr std::string_view kWebUIPrefix = "webui:";
constexpr std::string_view kSessionListNoDatabase = "history database unavailable";
// How long a removal waits for the turn it stopped; a stop ends a turn well within it.
constexpr std::chrono::seconds kStoppedTurnWait{10};
// Repeats the names in kActions by hand; a new action has to be added to both and needs its branch
// in runAction.
constexpr std::string_view kActionsRequired =
    "action (create|archive|unarchive|rename|prefs|assign_project|pin|unpin|delete) and key are required";
constexpr std::array<std::string_view, 9> kActions = {
    "create", "archive", "unarchive", "rename", "prefs", "assign_project", "pin", "unpin", "delete"};

// The optional members of the body: an absent one leaves its preference alone.
struct ActionBody {
  // A missing title is not told apart from an empty one; for the optional members below, "absent"
  // and "empty string" are different requests.
  std::string action, key, title;
  SessionPrefsChange prefs;
  std::optional<std::string> project, expectedProject;
};

// The member's value: exact name first, then regardless of case; none when absent or null.
const nlohmann::json* sessionListMember(const nlohmann::json& obj, std::string_view key) {
  // An exact match ends the search even when it is null: with {"MODEL":"x","model":null} the
  // result is none, not "x". The object's keys are sorted by byte, so among several other
  // spellings the first in that order wins, "MODEL" before "Model". The argument must be a JSON
  // object, which decodeAction checks before the first call.
  if (auto it = obj.find(key); it != obj.end()) return it->is_null() ? nullptr : &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFoldASCII(it.key(), key)) return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

// Returns false only for a value of the wrong type; an absent or null member is a success that
// leaves out untouched. The type test knows bool and treats every other T as a string, so another
// T needs its own branch.
template <typename T>
bool readOptionalField(const nlohmann::json& obj, std::string_view key, std::optional<T>& out) {
  const nlohmann::json* v = sessionListMember(obj, key);
  if (!v) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!v->is_boolean()) return false;
  } else {
    if (!v->is_string()) return false;
  }
  out = v->get<T>();
  return true;
}

// Gives nullopt for text that is not a JSON object and for any known member of the wrong type, so
// an action never runs on a half-read body. For example,
// {"action":"prefs","key":"webui:a","model":5} is refused as a whole, not applied without the
// model.
std::optional<ActionBody> decodeAction(const std::string& body) {
  auto j = parseJSON(body);
  if (!j || !j->is_object()) return std::nullopt;
  ActionBody b;
  for (auto [name, out] : {std::pair{"action", &b.action}, {"key", &b.key}, {"title", &b.title}}) {
    if (!readField(*j, name, *out, KeyMatch::kFoldCase)) return std::nullopt;
  }
  SessionPrefsChange& p = b.prefs;
  // The chain stops at the first mismatch; what was filled in before it is dropped with b.
  const bool ok = readOptionalField(*j, "model", p.model) && readOptionalField(*j, "effort", p.effort) &&
                  readOptionalField(*j, "permission", p.permission) &&
                  readOptionalField(*j, "live_thinking", p.liveThinking) && readOptionalField(*j, "prompt", p.prompt) &&
                  readOptionalField(*j, "project", b.project) &&
                  readOptionalField(*j, "verification", p.verification) &&
                  readOptionalField(*j, "expected_project", b.expectedProject) &&
                  readOptionalField(*j, "auto_compact", p.autoCompact) &&
                  readOptionalField(*j, "followup_suggestions", p.followupSuggestions);
  if (!ok) return std::nullopt;
  // The project is kept twice: the prefs action passes it on inside the change set, while create
  // and assign_project read it from the body.
  p.project = b.project;
  return b;
}

// Follows the chain of causes, so an error that was wrapped with more context on its way up is
// still recognised. Each text must be equal in full; a substring does not count.
bool wrapsText(const Error& err, std::initializer_list<std::string_view> texts) {
  for (const Error* e = &err; e; e = e->cause()) {
    if (std::ranges::find(texts, e->text()) != texts.end()) return true;
  }
  return false;
}

// Whether the column exists; the list reads "" in place of a column an older schema lacks.
bool hasMetaColumn(Database& db, std::string_view column) {
  // WHERE 1=0 yields no rows, so this only tests whether the statement is accepted. The name is
  // pasted into the SQL, so pass literals only. Any failed query counts as a missing column.
  return db.query(Context::background(), "SELECT " + std::string(column) + " FROM session_meta WHERE 1=0")
      .has_value();
}

// Compares as text, which orders times correctly only when both have the same layout; the list
// query passes both through datetime() for that reason. An empty string sorts lowest, so a missing
// time loses to a present one.
std::string later(const std::string& a, const std::string& b) { return b > a ? b : a; }

// Either sign is enough: an active turn, or a live turn object that exists and is not done yet.
bool sessionBusy(const std::string& key) {
  if (isTurnActive(key)) return true;
  auto live = liveTurnFor(key);
  return live && !live->isDone();
}

// Makes sure the model's catalogue entry is ready before the conversation's first turn.
void warmCatalog() {
  // Detached so that the reply does not wait for the catalogue; the lambda captures nothing and
  // can outlive the request.
  std::thread([] { (void)catalogSnapshot(true); }).detach();
}

// Drops the value and keeps the error, so that calls returning a Result fit runAction's Status.
template <typename T>
Status statusOf(const Result<T>& r) {
  if (!r) return fail(r.error());
  return {};
}

// Expects an action from kActions and a non-empty key, both checked by uiHandleSessions. The last
// line takes whatever no branch claimed, so a name added to kActions without a branch here would
// unarchive the conversation.
Status runAction(const ActionBody& b) {
  const std::string& key = b.key;
  const std::string& a = b.action;
  if (a == "create") {
    if (!validNewWebUIKey(key)) return fail("a new webui conversation key is required");
    return createWebUISession(key, trimSpace(b.project.value_or("")));
  }
  if (a == "prefs") {
    // The saved preferences, not the requested ones, decide about the warm-up and go to the log: a
    // change that leaves the model out still warms the catalogue when a model is stored.
    SessionPrefs saved = TRY(setSessionPrefsWithOptions(key, b.prefs));
    if (!saved.model.empty()) warmCatalog();
    KLOG("[webui] session {} prefs: model={} effort={} live_thinking={} permission={} prompt={} project={}",
         key, quote(saved.model), quote(saved.effort), quote(saved.liveThinking), quote(saved.permission),
         quote(saved.prompt), quote(saved.project));
    return {};
  }
  if (a == "assign_project") {
    if (!b.project) return fail("an existing destination project is required");
    // The presence of expected_project picks the call, not its content: an empty string still goes
    // to the move, as the expected project.
    if (b.expectedProject) return statusOf(moveSessionProject(key, *b.expectedProject, *b.project));
    return statusOf(assignUnassignedSessionProject(key, *b.project));
  }
  if (a == "rename") return setSessionTitle(key, renameTitle(b.title));
  if (a == "pin" || a == "unpin") return setSessionPinned(key, a == "pin");
  if (a == "delete") return deleteSession(key);
  return setSessionArchived(key, a == "archive");
}

}  // namespace

// Members keep the order in which they are inserted. Empty texts and an unset project lock are
// left out, whereas flags, counts, times and short_voice are sent every time, so a reader must
// take a missing member as empty.
OJson listedSessionJSON(const ListedSession& s) {
  OJson j;
  if (!s.parent.empty()) j["parent_session"] = s.parent;
  if (!s.subagentStatus.empty()) j["subagent_status"] = s.subagentStatus;
  if (s.projectLocked) j["project_locked"] = true;
  j["key"] = s.key;
  j["count"] = s.count;
  j["last"] = s.last;
  j["created_at"] = s.createdAt;
  j["archived"] = s.archived;
  j["pinned"] = s.pinned;
  if (!s.title.empty()) j["title"] = s.title;
  j["busy"] = s.busy;
  j["live"] = s.live;
  if (!s.model.empty()) j["model"] = s.model;
  if (!s.effort.empty()) j["effort"] = s.effort;
  if (!s.permission.empty()) j["permission"] = s.permission;
  if (!s.prompt.empty()) j["prompt"] = s.prompt;
  if (!s.project.empty()) j["project"] = s.project;
  j["short_voice"] = s.shortVoice;
  return j;
}

// Both arguments are pasted in as SQL expressions and must never carry input. History and
// undelivered queue rows are grouped apart and then summed: 5 stored and 2 queued messages give a
// count of 7. Queue rows add 0 as their id, so max_id speaks of history only. Web keys that have
// just a meta row join with count 0, and the LEFT JOIN keeps keys without one. The selected
// columns must stay in the order that listWebUISessions scans them.
std::string sessionListSQL(const std::string& created, const std::string& activity) {
  // One pass over each source; the keys' meta rows are joined once per key.
  return "WITH src AS ("
         " SELECT session_key, COUNT(*) AS n, MAX(id) AS max_id, MAX(created_at) AS last_at,"
         " MIN(created_at) AS first_at FROM conversations GROUP BY session_key"
         " UNION ALL SELECT session_key, COUNT(*), 0, MAX(created_at), MIN(created_at) FROM "
         "chat_message_queue"
         " WHERE state<>'delivered' GROUP BY session_key),"
         " agg AS (SELECT session_key, SUM(n) AS n, MAX(max_id) AS max_id,"
         " datetime(MAX(last_at)) AS last_at, datetime(MIN(first_at)) AS first_at"
         " FROM src GROUP BY session_key),"
         " keys AS (SELECT session_key, n, max_id, last_at, first_at FROM agg"
         " UNION ALL SELECT session_key, 0, 0, NULL, NULL FROM session_meta"
         " WHERE session_key LIKE 'webui:%' AND session_key NOT IN (SELECT session_key FROM agg))"
         " SELECT k.session_key, k.n, k.max_id, COALESCE(k.last_at, ''), COALESCE(k.first_at, ''),"
         " COALESCE(datetime(" +
         activity + "), ''), COALESCE(" + created +
         ", ''), COALESCE(m.archived, 0), COALESCE(m.pinned, 0), COALESCE(m.title, ''),"
         " COALESCE(m.model, ''), COALESCE(m.effort, ''), COALESCE(m.permission, ''),"
         " COALESCE(m.prompt_id, ''), COALESCE(m.project_id, '')"
         " FROM keys k LEFT JOIN session_meta m ON m.session_key = k.session_key";
}

std::vector<ListedSession> listWebUISessions() {
  auto db = agentDB();
  if (!db) return {};
  // An absent column becomes the literal '', which datetime() turns into NULL and COALESCE back
  // into an empty string, so the row layout is the same for either schema.
  const std::string sql =
      sessionListSQL(hasMetaColumn(*db, "created_at") ? "m.created_at" : "''",
                     hasMetaColumn(*db, "last_activity_at") ? "m.last_activity_at" : "''");
  auto rows = db->query(Context::background(), sql);
  if (!rows) {
    KLOG("[webui] list sessions: {}", rows.error());
    return {};
  }
  std::vector<ListedSession> out;
  while (rows->next()) {
    ListedSession s;
    std::string lastAt, firstAt, lastActivity, metaCreated;
    std::int64_t archived = 0, pinned = 0;
    // A row that cannot be scanned is skipped, and the rest of the list is still returned.
    if (!rows->scan(s.key, s.count, s.maxID, lastAt, firstAt, lastActivity, metaCreated, archived, pinned,
                    s.title, s.model, s.effort, s.permission, s.prompt, s.project))
      continue;
    s.last = later(lastAt, lastActivity);
    // The meta row's creation time wins; without it the oldest message stands in.
    s.createdAt = metaCreated.empty() ? firstAt : metaCreated;
    s.archived = archived != 0;
    s.pinned = pinned != 0;
    out.push_back(std::move(s));
  }
  // Times are compared as text, newest first. The row id settles equal times, so a conversation
  // with only queued messages, whose id is 0, comes after one with history. Remaining ties keep
  // the query's order.
  std::ranges::stable_sort(out, [](const ListedSession& a, const ListedSession& b) {
    if (a.pinned != b.pinned) return a.pinned;
    if (a.last != b.last) return a.last > b.last;
    return a.maxID > b.maxID;
  });
  for (ListedSession& s : out) {
    s.live = geminiLiveBusy(s.key);
    // A live conversation counts as busy, so sessionBusy is asked only when it is not live.
    s.busy = s.live || sessionBusy(s.key);
    s.projectLocked = getSessionPrefs(s.key).projectLocked;
  }
  return out;
}

// Trims before cutting, so leading blanks do not use up the limit: 5 spaces and 90 letters give
// the first 80 letters.
std::string renameTitle(std::string_view title) { return truncateRunes(trimSpace(title), kTitleRunes); }

bool validNewWebUIKey(std::string_view key) {
  if (!key.starts_with(kWebUIPrefix) || key.size() == kWebUIPrefix.size() || key.size() > kSessionListMaxKeyBytes)
    return false;
  // Without the cast, bytes of 0x80 and above would be negative where char is signed, and UTF-8
  // names would be refused as control characters.
  return std::ranges::none_of(key, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Texts are compared word for word, so rewording one of these messages where it is raised turns
// its status into 500. That is also the status for a missing database and any other unlisted
// error.
int sessionActionStatus(const Error& err) {
  if (errorIs(err, errTemplateLocked())) return 403;
  if (wrapsText(err, {"This slug is already used by another conversation in the project",
                      "only conversations without a project can be dragged into a project",
                      "the conversation's project changed in another window; refresh and try again",
                      "conversation already exists"}))
    return 409;
  if (wrapsText(err,
                {"verification must be off or empty (agent defaults)",
                 "Gemini Live thinking must be low, medium, high or empty (Live default)",
                 "an existing destination project is required", "a new webui conversation key is required"}))
    return 400;
  return 500;
}

Status setSessionTitle(std::string_view key, std::string_view title) {
  auto db = agentDB();
  if (!db) return fail(std::string(kSessionListNoDatabase));
  // A new row starts unarchived; on an existing row only the title and title_src change, so the
  // archive flag and pin survive.
  TRY(db->exec(Context::background(),
               "INSERT INTO session_meta(session_key, archived, title, title_src) VALUES(?, 0, ?, 0) "
               "ON CONFLICT(session_key) DO UPDATE SET title=excluded.title, title_src=0",
               dbArgs(std::string(key), std::string(title))));
  return {};
}

Status setSessionPinned(std::string_view key, bool pinned) {
  auto db = agentDB();
  if (!db) return fail(std::string(kSessionListNoDatabase));
  // The conflict branch touches only pinned, so pinning an archived conversation leaves it
  // archived.
  TRY(db->exec(Context::background(),
               "INSERT INTO session_meta(session_key, archived, pinned) VALUES(?, 0, ?) "
               "ON CONFLICT(session_key) DO UPDATE SET pinned=excluded.pinned",
               dbArgs(std::string(key), std::int64_t{pinned ? 1 : 0})));
  return {};
}

// Archiving cancels pending inputs, pauses work and stops schedules before the database is opened,
// so these stay stopped even if the write fails. Unarchiving only rewrites the row and restarts
// none of them.
Status setSessionArchived(std::string_view key, bool archived) {
  const std::string k(key);
  if (archived) {
    cancelPendingUserInputs(k);
    (void)pauseWork(k, "Conversation archived");  // logged there; the archive goes on
    stopSessionSchedules(k);
    // A child is archived through its parent's close, which also stops it and pauses its queue.
    if (isSubagentKey(k)) {
      // For a known child the result of the close is the answer and the write below is skipped. A
      // key whose child record cannot be read falls through and is archived like any other.
      if (auto child = localSubagentGet(k)) return stopLocalSubagent(child->parentSession, k, CloseChild::kYes);
    }
  }
  auto db = agentDB();
  if (!db) return fail(std::string(kSessionListNoDatabase));
  // The empty string clears the archive time when a conversation is unarchived.
  const std::string at = archived ? formatRFC3339Local(std::chrono::system_clock::now()) : std::string();
  TRY(db->exec(
      Context::background(),
      "INSERT INTO session_meta(session_key, archived, archived_at) VALUES(?, ?, ?) "
      "ON CONFLICT(session_key) DO UPDATE SET archived=excluded.archived, archived_at=excluded.archived_at",
      dbArgs(k, std::int64_t{archived ? 1 : 0}, at)));
  return {};
}

// The database is checked first, so without one nothing is stopped. A failure in closing a child,
// clearing the queue or archiving the rows ends the deletion early: the meta row is then still
// there, while the steps already taken are not undone.
Status deleteSession(std::string_view key) {
  const std::string k(key);
  auto db = agentDB();
  if (!db) return fail(std::string(kSessionListNoDatabase));
  stopSessionSchedules(k);
  // Its children are stopped and archived first; they keep their own history.
  if (auto children = localSubagentList(k)) {
    for (const LocalSubagent& c : *children) TRY(stopLocalSubagent(k, c.sessionKey, CloseChild::kYes));
  }
  // Cleared before the turn is cancelled, so no queued message is left to follow the stopped turn.
  TRY(clearMessageQueue(k));
  (void)cancelTurnWithCause(k, std::nullopt);  // nothing running is fine
  // Running out of time is only logged; the deletion goes on after at most 10 seconds.
  if (!waitForTurnEnd(k, kStoppedTurnWait)) {
    KLOG("[webui] delete session {}: its stopped turn is still running", k);
  }
  TRY(archiveConversations(ArchiveFilter::session(k), "session"));
  // The history has already moved by now, so a failure here is logged and the deletion still
  // reports success.
  if (auto st = db->exec(Context::background(), "DELETE FROM session_meta WHERE session_key=?", dbArgs(k));
      !st)
    KLOG("[webui] delete session {} meta: {}", k, st.error());
  forgetSessionPrefs(k);
  forgetLastProviderPrompt(k);
  return {};
}

void uiHandleSessions(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "POST") {
    // Nothing is written on this path, because the check sends its own refusal.
    if (!geminiLivePOST(w, r)) return;
    auto body = r.readBody(kSessionListActionBodyLimit);
    std::optional<ActionBody> b = body ? decodeAction(*body) : std::nullopt;
    // An unreadable or oversized body and one that does not decode get the same answer.
    if (!b) return jsonError(w, 400, "Invalid session JSON");
    if (b->key.empty() || std::ranges::find(kActions, b->action) == kActions.end())
      return jsonError(w, 400, kActionsRequired);
    if (auto st = runAction(*b); !st) return jsonError(w, sessionActionStatus(st.error()), st.error().text());
    KLOG("[webui] session {} {}d", b->key, b->action);
  }
  // Starts as null and becomes an array with the first push_back, so an empty list is sent as
  // null, not []. The projects below work the same way.
  OJson list = nullptr;
  for (const ListedSession& s : listWebUISessions()) list.push_back(listedSessionJSON(s));
  const std::string retention = r.query("retention_session");
  OJson j;
  j["sessions"] = std::move(list);
  j["default"] = "webui:local";
  OJson projects = nullptr;
  for (const Project& p : listProjects()) projects.push_back(projectJSON(p));
  j["projects"] = std::move(projects);
  j["sidebar_view"] = sidebarViewJSON(uiSidebarView());
  // The lookup runs only when the query names a conversation; otherwise the member is false.
  j["retention_removed"] = !retention.empty() && sessionRemovedByRetention(retention);
  jsonResponse(w, 200, j);
}

}  // namespace kelto
