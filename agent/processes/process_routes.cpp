// /ui/api/project-processes and /ui/api/project-process-events: listings, the actions that never
// wait for a process's lock, and those that fail fast while the runtime talks to the server.
#include "processes/process_routes.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "ops/agent_lock.hpp"
#include "processes/process_access.hpp"
#include "processes/process_callbacks.hpp"
#include "processes/process_exchange.hpp"
#include "processes/process_store.hpp"
#include "projects/project_store.hpp"
#include "session/vault_seal.hpp"

namespace kelto {
namespace {

using ordered_json = nlohmann::ordered_json;

// Answers the two web routes of project processes: a GET lists processes and runs or the change
// counters, a POST carries one named action. answerPost decodes the body, checks the project, and
// itself handles the actions that must work while a process is busy; the others go to
// lockedAction, which tries the process's mutex and answers 409 when it is held. A helper that
// writes an error ends the request, so processInProject's callers return at once on nullopt.
constexpr size_t kBodyLimit = 1048576;

// One shape for every action: fields missing from the body keep their zero or empty value, and
// each action reads only those it needs.
struct ProcessRequest {
  std::string action, id, projectID;
  std::int64_t maxSessions = 0, interval = 0, timeout = 0;
  ProjectProcess process;
  // Empty when the member is absent or null; an empty object still counts as given, with its
  // fields at their defaults.
  std::optional<ProcessCloudflareInput> cloudflare;
};

template <class T>
Status readKey(const nlohmann::json& j, std::string_view key, T& out) {
  return readField(j, key, out, KeyMatch::kFoldCase);
}

// An exact match wins over a folded one; among folded matches the last in iteration order is
// returned. nlohmann::json sorts its keys, so with "PROCESS" and "Process" a lookup of "process"
// gives "Process". The pointer refers into j and is valid only as long as j is.
const nlohmann::json* memberFold(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* found = nullptr;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (equalFoldASCII(it.key(), key)) found = &*it;
    if (it.key() == key) return &*it;
  }
  return found;
}

// The first field that fails ends the decoding, and answerPost turns every failure into the same
// "Invalid JSON", so the texts here do not reach the client.
Result<ProcessRequest> decodeRequest(std::string_view body) {
  const nlohmann::json j = TRY(parseJSON(body));
  if (!j.is_object()) return fail("not an object");
  ProcessRequest req;
  TRY(readKey(j, "action", req.action));
  TRY(readKey(j, "id", req.id));
  TRY(readKey(j, "project_id", req.projectID));
  TRY(readKey(j, "max_sessions", req.maxSessions));
  TRY(readKey(j, "interval_seconds", req.interval));
  TRY(readKey(j, "timeout_seconds", req.timeout));
  // A null process is treated like a missing one and leaves req.process at its defaults.
  if (const nlohmann::json* p = memberFold(j, "process"); p != nullptr && !p->is_null()) {
    req.process = TRY(projectProcessFromJSON(*p));
    // The credentials are kept beside the process, not in it, and reach saveProjectProcess as a
    // separate argument.
    if (const nlohmann::json* c = memberFold(*p, "cloudflare_access"); c != nullptr && !c->is_null()) {
      if (!c->is_object()) return fail("cloudflare_access must be an object");
      ProcessCloudflareInput in;
      TRY(readKey(*c, "client_id", in.clientID));
      TRY(readKey(*c, "client_secret", in.clientSecret));
      TRY(readKey(*c, "remove", in.remove));
      req.cloudflare = std::move(in);
    }
  }
  return req;
}

void ok(http::ResponseWriter& w) { jsonResponse(w, 200, ordered_json{{"ok", true}}); }

// The process when it exists in the project; otherwise the 404 is written.
std::optional<ProjectProcess> processInProject(http::ResponseWriter& w, const ProcessRequest& req) {
  // A failed read, an unknown id and a process of another project all get the same 404.
  auto p = readProjectProcess(req.id);
  if (!p || p->projectID != req.projectID) {
    jsonError(w, 404, "Process not found");
    return std::nullopt;
  }
  return *p;
}

// Success means the statement ran, not that a row matched; callers therefore look the process up
// first. The background context keeps a write independent of the request's own context.
Status execRow(std::string_view sql, const DBArgs& args) {
  auto db = agentDB();
  if (!db) return fail("db not initialized");
  TRY(db->exec(Context::background(), sql, args));
  return {};
}

// The process list is part of every successful answer; runs are added only when the query names an
// id.
void answerGet(http::ResponseWriter& w, http::Request& r) {
  const std::string projectID = r.query("project_id");
  if (!getProject(projectID)) return jsonError(w, 404, "Project not found");
  auto list = listProjectProcesses(projectID);
  if (!list) return jsonError(w, 500, "Cannot read processes");
  ordered_json processes = ordered_json::array();
  for (const ProjectProcess& p : *list) processes.push_back(projectProcessJSON(p));
  const std::string id = r.query("id");
  if (id.empty()) return jsonResponse(w, 200, ordered_json{{"processes", std::move(processes)}});
  // Runs are looked up by process id alone, so the project is compared here first; otherwise an id
  // from another project would show its runs.
  auto p = readProjectProcess(id);
  if (!p || p->projectID != projectID) return jsonError(w, 404, "Process not found");
  auto runs = processRuns(id);
  if (!runs) return jsonError(w, 500, "Cannot read runs");
  ordered_json list2 = ordered_json::array();
  for (const ProcessRun& run : *runs) list2.push_back(processRunJSON(run));
  jsonResponse(w, 200, ordered_json{{"processes", std::move(processes)}, {"runs", std::move(list2)}});
}

// Enabling or asking for a pull: the agent must be unlocked and the server paired and trusted.
void enableOrPoll(http::ResponseWriter& w, const ProcessRequest& req, const ProjectProcess& p) {
  // A lock state that cannot be read counts as locked.
  auto lock = lockStateGet();
  if (!lock || lock->locked) return jsonError(w, 400, "Unlock the agent first");
  if (!p.paired || p.blocked) return jsonError(w, 400, "Pair and verify the server before enabling this process");
  if (req.action == "poll" && !p.enabled) return jsonError(w, 400, "Enable the process before pulling");
  // One statement serves both actions: for a poll, enabled is already 1 and only next_poll
  // changes. With next_poll at 0 the pull is due at once, so the loop's next pass picks the
  // process up without waiting for its interval.
  if (auto st = execRow("UPDATE project_processes SET enabled=1, next_poll=0 WHERE id=?", dbArgs(p.id)); !st) {
    return jsonError(w, 400, st.error().text());
  }
  ok(w);
}

// A fresh one-time bundle, stored sealed; the answer is the only place its secret is shown.
void pairingBundle(http::ResponseWriter& w, const ProjectProcess& p) {
  // A new code is refused while the process is paired or still has work or callbacks under way; a
  // paired one goes through reset_pairing first.
  if (p.enabled || p.active > 0 || p.pendingCallbacks > 0 || p.paired) {
    return jsonError(w, 400, "Pause and reset pairing before requesting a new setup code");
  }
  auto keys = processIdentity(p.id);
  if (!keys) return jsonError(w, 400, keys.error().text());
  const processwire::PairingBundle bundle =
      processwire::newPairing(p.id, p.pullURL, keys->identity.publicKeys, processwire::Clock::now());
  const std::string json = processwire::encodeWire(bundle);
  auto sealed = vaultEncrypt(json);
  if (!sealed) return jsonError(w, 400, sealed.error().text());
  // Stored before it is answered, so the client does not receive a bundle that the database failed
  // to keep.
  if (auto st = execRow("UPDATE project_processes SET pairing=? WHERE id=?", dbArgs(*sealed, p.id)); !st) {
    return jsonError(w, 400, st.error().text());
  }
  // Parsed back from the very text that was sealed, so the answer and the stored copy have the
  // same content, with keys in the same order.
  auto answer = parseOrderedJSON(json);
  if (!answer) return jsonError(w, 500, "Cannot encode the setup bundle");
  jsonResponse(w, 200, ordered_json{{"bundle", std::move(*answer)}});
}

// The actions that first take the process's lock without waiting.
void lockedAction(http::ResponseWriter& w, http::Request& r, ProcessRequest& req) {
  // The same mutex startTick holds around processTick. Trying instead of waiting keeps a request
  // from hanging for the length of an exchange; once taken, it is held until this function
  // returns, including the pair and verify calls.
  ProcessLock& lock = processMutex(req.id);
  std::unique_lock held(lock.mu, std::try_to_lock);
  if (!held.owns_lock()) return jsonError(w, 409, "Process is communicating with its server. Try again shortly.");

  if (req.action == "save") {
    // Save is settled before the name check and the lookup below, which is why it is not in
    // kKnown.
    if (auto st = saveProjectProcess(req.cloudflare, req.process); !st) return jsonError(w, 400, st.error().text());
    return jsonResponse(w, 200, ordered_json{{"process", projectProcessJSON(req.process)}});
  }
  static constexpr std::string_view kKnown[] = {"pair", "verify", "enable", "poll", "delete", "reset_pairing",
                                                "pairing_bundle"};
  // This check must come before the branches: the last one treats every name other than "delete"
  // as a pairing reset, so a name added to kKnown without its own branch would reset the pairing.
  if (std::find(std::begin(kKnown), std::end(kKnown), req.action) == std::end(kKnown)) {
    return jsonError(w, 400, "Unknown process action");
  }
  auto p = processInProject(w, req);
  if (!p) return;
  if (req.action == "pair" || req.action == "verify") {
    Status st = req.action == "pair" ? pairProjectProcess(r.ctx(), *p) : verifyProjectProcess(r.ctx(), *p);
    if (!st) return jsonError(w, 400, st.error().text());
    return ok(w);
  }
  if (req.action == "enable" || req.action == "poll") return enableOrPoll(w, req, *p);
  if (req.action == "pairing_bundle") return pairingBundle(w, *p);
  // delete and reset_pairing
  if (p->enabled || p->active > 0 || p->pendingCallbacks > 0) {
    return jsonError(w, 400, "Pause and wait for sessions and callbacks before removing trust or deleting");
  }
  // Delete removes the row; a reset keeps it with its settings and empties peer, pairing, blocked
  // and last_error.
  Status st = req.action == "delete"
                  ? execRow("DELETE FROM project_processes WHERE id=? AND project_id=?", dbArgs(p->id, p->projectID))
                  : execRow("UPDATE project_processes SET peer='', pairing='', blocked=0, last_error='' WHERE id=?",
                            dbArgs(p->id));
  if (!st) return jsonError(w, 400, st.error().text());
  ok(w);
}

void answerPost(http::ResponseWriter& w, http::Request& r) {
  // The prefix test also accepts a content type with parameters, such as "application/json;
  // charset=utf-8".
  if (!geminiLiveSameOrigin(r) || !r.headers.get("Content-Type").starts_with("application/json")) {
    return jsonError(w, 403, kSameOriginJSONRequired);
  }
  auto body = r.readBody(kBodyLimit);
  if (!body) return jsonError(w, 400, "Invalid JSON");
  auto decoded = decodeRequest(*body);
  if (!decoded) return jsonError(w, 400, "Invalid JSON");
  ProcessRequest& req = *decoded;
  // For a save the ids inside the process count, not the top-level ones, so the project check
  // below and the mutex in lockedAction apply to the process being saved.
  if (req.action == "save") {
    req.id = req.process.id;
    req.projectID = req.process.projectID;
  }
  if (!getProject(req.projectID)) return jsonError(w, 400, "Project is required");

  // Pausing skips the mutex and so works in the middle of a pull; reserveProcessJobsForPull reads
  // enabled again in its transaction and stores none of the jobs if the pause came first.
  if (req.action == "pause") {
    if (!processInProject(w, req)) return;
    if (!execRow("UPDATE project_processes SET enabled=0 WHERE id=?", dbArgs(req.id))) {
      return jsonError(w, 500, "Cannot pause process");
    }
    return ok(w);
  }
  if (req.action == "set_concurrency" || req.action == "set_timing") {
    const bool sessions = req.action == "set_concurrency";
    Status st = sessions ? setProcessConcurrency(req.id, req.projectID, req.maxSessions)
                         : setProcessTiming(req.id, req.projectID, req.interval, req.timeout);
    // A missing row is told apart from a refused value: 404 for the first, 400 for the second.
    if (!st) return jsonError(w, st.error().is(errNoRows()) ? 404 : 400, st.error().text());
    if (sessions) return jsonResponse(w, 200, ordered_json{{"max_sessions", req.maxSessions}});
    return jsonResponse(w, 200, ordered_json{{"interval_seconds", req.interval}, {"timeout_seconds", req.timeout}});
  }
  if (req.action == "discard_callbacks") {
    auto n = discardProcessCallbacks(r.ctx(), req.id, req.projectID);
    if (!n) return jsonError(w, n.error().is(errNoRows()) ? 404 : 409, n.error().is(errNoRows()) ? "Process not found" : n.error().text());
    return jsonResponse(w, 200, ordered_json{{"ok", true}, {"discarded_callbacks", *n}});
  }
  lockedAction(w, r, req);
}

}  // namespace

void uiHandleProjectProcesses(http::ResponseWriter& w, http::Request& r) {
  if (!config()->standalone) return jsonError(w, 403, "Project processes are available in standalone mode");
  if (r.method == "GET") return answerGet(w, r);
  if (r.method == "POST") return answerPost(w, r);
  jsonError(w, 405, "Method not allowed");
}

void uiHandleProjectProcessEvents(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" || !config()->standalone) return jsonError(w, 405, "Unavailable");
  auto db = agentDB();
  std::int64_t revision = 0, count = 0, retention = 0;
  // The conditions short-circuit, so no query runs without a database, and a failure of either one
  // gives the 500.
  if (!db || !db->queryRow(r.ctx(), "SELECT revision FROM process_changes WHERE id=1", {}, revision) ||
      !db->queryRow(r.ctx(), "SELECT COUNT(*) FROM project_processes", {}, count)) {
    return jsonError(w, 500, "Cannot read process changes");
  }
  // Counted as 0 when it cannot be read: the pages then reload on the process revision alone.
  if (!db->queryRow(r.ctx(), "SELECT revision FROM session_retention_changes WHERE id=1", {}, retention)) retention = 0;
  // The counters go out as strings because a JavaScript number is exact only up to 2^53, while
  // these are 64-bit.
  jsonResponse(w, 200,
               ordered_json{{"revision", std::to_string(revision)},
                            {"retention_revision", std::to_string(retention)},
                            {"has_processes", count > 0}});
}

}  // namespace kelto
