// The shared_tasks tool and the shared-tasks web route: thin decoders over the board's
// operations, each choosing its actor, its scope and the shape of its replies.
#include "work/shared_tasks_api.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "projects/project_store.hpp"
#include "session/shared_tasks.hpp"
#include "turns/message_queue.hpp"

namespace kelto {
namespace {

using OJson = nlohmann::ordered_json;

// Bytes of raw tool input, checked before any parsing; an input of exactly 32000 bytes still
// passes.
constexpr std::size_t kToolInputMax = 32000;
constexpr std::size_t kPostBodyMax = 131072;
// Goes into the query as its LIMIT, and no cursor is returned, so a project with 60 conversations
// shows its 40 latest.
constexpr int kTargetsMax = 40;

constexpr std::string_view kSharedTasksApiDescription =
    "Manage the shared user/agent task board in this conversation. This is separate from task_* (your internal "
    "execution plan). list/get show current assignments and versions; create adds a requested shared task; update "
    "changes progress, status or assignee. Before working, read the task and mark in_progress. Complete with a "
    "verified result. Return work to the user using assignee=user and a specific note. You cannot reclaim "
    "user-owned tasks or move tasks to another conversation. Do not execute the backlog without a user request.";

// The web view of a protected template task: its texts stay hidden.
SharedTask maskedTask(SharedTask t) {
  // The argument is a copy, so the caller's task keeps its texts. Fields not named below go out as
  // stored.
  if (!t.restricted) return t;
  t.title = "Template task";
  t.description.clear();
  t.progress.clear();
  t.result.clear();
  t.lastNote.clear();
  return t;
}

// The web handlers pass masked as true and the tool passes false, so the agent reads texts that
// the browser does not get.
OJson tasksJSON(const std::vector<SharedTask>& tasks, bool masked) {
  OJson out = OJson::array();
  for (const SharedTask& t : tasks) out.push_back(toJSON(masked ? maskedTask(t) : t));
  return out;
}

OJson countsJSON(const SharedTaskCounts& counts) {
  OJson out = OJson::object();
  for (const auto& [k, v] : counts) out[k] = v;
  return out;
}

OJson eventsJSON(const std::vector<SharedTaskEvent>& events, bool hideNotes) {
  OJson out = OJson::array();
  for (SharedTaskEvent e : events) {
    // The loop variable is a copy, so clearing the note changes the reply and not the caller's
    // events. The event itself stays in the list.
    if (hideNotes) e.note.clear();
    out.push_back(toJSON(e));
  }
  return out;
}

nlohmann::json sharedTasksApiDescribed(std::string_view type, std::string_view description) {
  return {{"type", type}, {"description", description}};
}

// A missing, unreadable or negative parameter becomes 0: "-5" gives 0 and "120" gives 120.
std::int64_t decimalParam(const http::Request& r, std::string_view name) {
  return std::max<std::int64_t>(0, parseInt(r.query(name)).value_or(0));
}

// Conversations a task may move to: the project's active, non-subagent ones, latest first.
void handleTargets(http::ResponseWriter& w, http::Request& r) {
  auto db = agentDB();
  if (!db) return jsonError(w, 500, "Cannot load conversations");
  // COALESCE turns a NULL project into '', so an empty project_id selects the conversations that
  // belong to no project. An empty last_activity_at falls back to created_at, and session_key
  // breaks ties so that equal times keep one order.
  auto rows = db->query(
      r.ctx(),
      "SELECT m.session_key, COALESCE(m.title,''), "
      "COALESCE(NULLIF(m.last_activity_at,''), NULLIF(m.created_at,''), '') AS last FROM session_meta m "
      "WHERE COALESCE(m.project_id,'')=? AND m.archived=0 "
      "AND NOT EXISTS (SELECT 1 FROM session_subagents s WHERE s.session_key=m.session_key) "
      "ORDER BY last DESC, m.session_key LIMIT ?",
      dbArgs(r.query("project_id"), kTargetsMax));
  if (!rows) return jsonError(w, 500, "Cannot load conversations");
  OJson sessions = OJson::array();
  while (rows->next()) {
    std::string key, title, last;
    if (!rows->scan(key, title, last)) return jsonError(w, 500, "Cannot read conversations");
    sessions.push_back(OJson{{"key", key}, {"title", title.empty() ? key : title}, {"last", last}});
  }
  // next() also ends the loop when reading fails, so the error is checked before the reply;
  // otherwise a list cut short would go out as complete.
  if (!rows->err()) return jsonError(w, 500, "Cannot read conversations");
  OJson projects = OJson::array();
  for (const Project& p : listProjects()) projects.push_back(OJson{{"id", p.id}, {"name", p.name}});
  jsonResponse(w, 200, OJson{{"projects", std::move(projects)}, {"sessions", std::move(sessions)}});
}

// The defaults are what handleGet reports when it reads no queue, as for a project or all-tasks
// view.
struct QueueState {
  bool paused = false;
  std::int64_t waiting = 0;
};

Result<QueueState> readQueueState(const Context& ctx, std::string_view session) {
  auto db = agentDB();
  if (!db) return fail("database unavailable");
  QueueState out;
  std::int64_t paused = 0;
  auto st = db->queryRow(ctx, "SELECT paused FROM chat_queue_state WHERE session_key=?", dbArgs(session), paused);
  // A conversation without a row counts as not paused. Any other error ends the read, so a
  // database failure is not shown as a running queue.
  if (!st && !errorIs(st.error(), errNoRows())) return fail(st.error());
  out.paused = st && paused != 0;
  TRY(db->queryRow(ctx, "SELECT COUNT(*) FROM chat_message_queue WHERE session_key=? AND state<>'delivered'",
                   dbArgs(session), out.waiting));
  return out;
}

void handleGet(http::ResponseWriter& w, http::Request& r) {
  if (r.query("targets") == "1") return handleTargets(w, r);
  const std::string session = r.query("session_key");
  // An id that is missing, unreadable or below 1 does not fail here; the request goes on as a
  // listing.
  if (const auto id = parseInt(r.query("id")); id && *id > 0) {
    auto detail = getSharedTask(r.ctx(), session, *id);
    if (!detail) return jsonError(w, 404, detail.error().text());
    const bool restricted = detail->task.restricted;
    return jsonResponse(w, 200,
                        OJson{{"task", toJSON(maskedTask(detail->task))},
                              {"events", eventsJSON(detail->events, restricted)}});
  }
  const std::string project = r.query("project_id");
  const bool all = r.query("all") == "1";
  // unassigned=1 lets a request through with conversation and project both empty; listSharedTasks
  // then gets two empty strings and false for all.
  if (session.empty() && project.empty() && !all && r.query("unassigned") != "1")
    return jsonError(w, 400, "Choose a conversation, project or all tasks");
  auto page = listSharedTasks(r.ctx(), session, project, all, r.query("state"), decimalParam(r, "before"));
  if (!page) return jsonError(w, 500, "Cannot load shared tasks");
  QueueState queue;
  // The queue belongs to one conversation, so it is read only when the listing is for one alone.
  // With a project or all=1 the reply still has both queue fields, as false and 0.
  if (!session.empty() && !all && project.empty()) {
    auto read = readQueueState(r.ctx(), session);
    if (!read) return jsonError(w, 500, "Cannot load queue state");
    queue = *read;
  }
  jsonResponse(w, 200,
               OJson{{"tasks", tasksJSON(page->tasks, true)},
                     {"counts", countsJSON(page->counts)},
                     {"next", page->next},
                     {"queue_paused", queue.paused},
                     {"queued_messages", queue.waiting}});
}

void sharedTasksApiHandlePost(http::ResponseWriter& w, http::Request& r) {
  // A false result ends the request here, before the body is read, and this handler writes nothing
  // more.
  if (!geminiLivePOST(w, r)) return;
  auto body = r.readBody(kPostBodyMax);
  if (!body) return jsonError(w, 400, "Invalid request");
  auto value = parseJSON(*body);
  if (!value || !value->is_object()) return jsonError(w, 400, "Invalid request");
  auto in = decodeSharedTaskInput(*value);
  std::string session;
  // The outcome of the decode above is looked at only here, so a bad task input and a bad
  // session_key give the same 400 reply.
  if (!in || !readField(*value, "session_key", session, KeyMatch::kFoldCase)) return jsonError(w, 400, "Invalid request");
  const Context& ctx = r.ctx();
  if (in->action == "create") {
    auto made = createSharedTasks(ctx, session, SharedTaskActor::kUser, *in);
    // The status codes differ by action: a refused create is 400, while a refused update, move or
    // run is 409, each with the board's own text.
    if (!made) return jsonError(w, 400, made.error().text());
    return jsonResponse(w, 201, OJson{{"tasks", tasksJSON(*made, true)}});
  }
  if (in->action == "update" || in->action == "move") {
    auto task = changeSharedTask(ctx, session, SharedTaskActor::kUser, *in);
    if (!task) return jsonError(w, 409, task.error().text());
    return jsonResponse(w, 200, OJson{{"task", toJSON(maskedTask(*task))}});
  }
  if (in->action == "run") {
    auto queued = dispatchSharedTasks(ctx, session);
    if (!queued) return jsonError(w, 409, queued.error().text());
    // Woken only after dispatchSharedTasks has returned a queue id, so a refused run leaves the
    // queue alone.
    wakeMessageQueue();
    return jsonResponse(w, 200, OJson{{"queued", true}, {"queue_id", *queued}});
  }
  jsonError(w, 400, "Unsupported action");
}

}  // namespace

// Offers four actions; move and run exist only on the web route. The enum guides the model and
// executeSharedTasks checks the action again, so a new action needs a change in both.
ToolDefinition sharedTasksTool() {
  nlohmann::json properties = {
      {"action", {{"type", "string"}, {"enum", {"list", "get", "create", "update"}}}},
      {"id", sharedTasksApiDescribed("integer", "Shared task ID (not internal task ID)")},
      {"version",
       sharedTasksApiDescribed("integer", "Required for update: exact current version from list/get; stale versions are rejected")},
      {"title", {{"type", "string"}}},
      {"description", {{"type", "string"}}},
      {"status", {{"type", "string"}, {"enum", {"pending", "in_progress", "needs_input", "completed", "cancelled"}}}},
      {"assignee", {{"type", "string"}, {"enum", {"agent", "user"}}}},
      {"progress", {{"type", "string"}}},
      {"result", sharedTasksApiDescribed("string", "Required for completion: verified outcome")},
      {"note", sharedTasksApiDescribed("string", "Handoff explanation or update for the user; required when returning the task")},
      {"state", {{"type", "string"}, {"enum", {"open", "closed", "all"}}}},
      {"before", sharedTasksApiDescribed("integer", "Pagination cursor returned as next")},
  };
  return ToolDefinition{.name = "shared_tasks",
                        .description = std::string(kSharedTasksApiDescription),
                        .inputSchema = {{"type", "object"},
                                        {"properties", std::move(properties)},
                                        {"required", {"action"}},
                                        {"additionalProperties", false}}};
}

Result<std::string> executeSharedTasks(const Context& ctx, std::string_view session, std::string_view input) {
  // The session comes from the caller and not from the input, and the size is tested first so that
  // an oversized text is never parsed.
  if (session.empty() || input.size() > kToolInputMax)
    return fail("Conversation context and a bounded request are required");
  const nlohmann::json value = TRY(parseJSON(input));
  const SharedTaskInput in = TRY(decodeSharedTaskInput(value));
  // The decoder is shared with the web route and also accepts a target conversation and a list of
  // titles. The agent may use neither, so they are refused here before any board call.
  if (!in.targetSession.empty() || !in.titles.empty()) return fail("Use this conversation's shared task board only");
  // Keys in alphabetical order; the records inside keep their own order.
  OJson out;
  if (in.action == "list") {
    auto page = TRY(listSharedTasks(ctx, session, "", false, in.state, in.before));
    out = OJson{{"counts", countsJSON(page.counts)}, {"next", page.next}, {"tasks", tasksJSON(page.tasks, false)}};
  } else if (in.action == "get") {
    auto detail = TRY(getSharedTask(ctx, session, in.id));
    out = OJson{{"events", eventsJSON(detail.events, false)}, {"task", toJSON(detail.task)}};
  } else if (in.action == "create") {
    auto made = TRY(createSharedTasks(ctx, session, SharedTaskActor::kAgent, in));
    out = OJson{{"tasks", tasksJSON(made, false)}};
  } else if (in.action == "update") {
    auto task = TRY(changeSharedTask(ctx, session, SharedTaskActor::kAgent, in));
    out = OJson{{"task", toJSON(task)}};
  } else {
    return fail("Use list, get, create or update");
  }
  return dumpJSON(out);
}

void uiHandleSharedTasks(http::ResponseWriter& w, http::Request& r) {
  // Set before the method is looked at, so error replies carry it as well as the lists.
  w.header().set("Cache-Control", "no-store");
  if (r.method == "GET") return handleGet(w, r);
  if (r.method == "POST") return sharedTasksApiHandlePost(w, r);
  jsonError(w, 405, "Method not allowed");
}

}  // namespace kelto
