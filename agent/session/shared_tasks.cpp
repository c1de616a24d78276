// The shared task board: schema and triggers on both back ends, the create, change, move and
// dispatch rules, listing with a cursor, and the prompt section.
#include "session/shared_tasks.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/absent_rows.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/session_write_gate.hpp"
#include "core/store.hpp"
#include "session/session_schema.hpp"
#include "session/template_policy.hpp"

namespace kelto {
namespace {

using OJson = nlohmann::ordered_json;

// The limits on stored text count bytes, not characters: a title of four-byte characters holds 200
// of them. The two limits ending in Runes count code points.
constexpr std::size_t kTitleMax = 800;
constexpr std::size_t kDescriptionMax = 16000;
constexpr std::size_t kProgressMax = 8000;
constexpr std::size_t kResultMax = 16000;
constexpr std::size_t kNoteMax = 8000;
constexpr std::size_t kTitlesMax = 50;
// The limit is per conversation and counts tasks that are neither completed nor cancelled.
// Creating, moving in and reopening a task all check it.
constexpr std::int64_t kOpenMax = 200;
constexpr std::int64_t kSharedTasksPageSize = 50;
constexpr int kEventsMax = 100;
constexpr std::int64_t kQueueMax = 50;
// These three bound the prompt section alone; what is stored and what a list returns are not
// shortened by them.
constexpr std::size_t kContextTasks = 10;
constexpr std::size_t kContextTitleRunes = 180;
constexpr std::size_t kContextTextRunes = 250;

constexpr std::string_view kTool = "shared_tasks";
constexpr std::string_view kNoTarget = "Choose an existing, active conversation (not a subagent)";
// The 200 in this text repeats kOpenMax, so the two have to change together.
constexpr std::string_view kTooManyOpen = "A conversation can have up to 200 open shared tasks";
constexpr std::string_view kNotHere = "Task is not assigned to this conversation";

// Both back ends take the tables as written; PostgreSQL gets them through the dialect.
constexpr std::string_view kTables = R"sql(
CREATE TABLE IF NOT EXISTS shared_tasks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_key TEXT NOT NULL,
  project_id TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending',
  assignee TEXT NOT NULL DEFAULT 'agent',
  progress TEXT NOT NULL DEFAULT '',
  result TEXT NOT NULL DEFAULT '',
  version INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL DEFAULT (unixepoch()),
  updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
  restricted INTEGER NOT NULL DEFAULT 0,
  queue_id TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS shared_task_session ON shared_tasks(session_key, status, id);
CREATE INDEX IF NOT EXISTS shared_task_project ON shared_tasks(project_id, status, id);
CREATE TABLE IF NOT EXISTS shared_task_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id INTEGER NOT NULL,
  actor TEXT NOT NULL,
  action TEXT NOT NULL,
  session_key TEXT NOT NULL,
  status TEXT NOT NULL,
  assignee TEXT NOT NULL,
  note TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL DEFAULT (unixepoch())
);
CREATE INDEX IF NOT EXISTS shared_task_history ON shared_task_events(task_id, id)
)sql";

// The trigger bodies, the same statements on both back ends.
constexpr std::string_view kSessionRemovedBody = R"sql(
  INSERT INTO shared_task_events(task_id, actor, action, session_key, status, assignee, note)
    SELECT id, 'system', 'unassigned', '', 'needs_input', 'user',
           'Conversation removed. Assign a conversation to continue.'
      FROM shared_tasks WHERE session_key=OLD.session_key AND status NOT IN ('completed','cancelled');
  UPDATE shared_tasks SET session_key='', assignee='user', queue_id='',
         status=CASE WHEN status IN ('completed','cancelled') THEN status ELSE 'needs_input' END,
         version=version+1, updated_at=unixepoch()
   WHERE session_key=OLD.session_key;)sql";
// The column is NOT NULL, so a conversation that leaves its project stores '' here. Raising the
// version makes an update that still carries the earlier version fail in changeSharedTask.
constexpr std::string_view kProjectChangedBody = R"sql(
  UPDATE shared_tasks SET project_id=COALESCE(NEW.project_id,''), version=version+1, updated_at=unixepoch()
   WHERE session_key=NEW.session_key;)sql";
// Tasks outlive their project: they stay with their conversation and lose just the project id.
constexpr std::string_view kProjectRemovedBody = R"sql(
  UPDATE shared_tasks SET project_id='', version=version+1, updated_at=unixepoch() WHERE project_id=OLD.id;)sql";

// A conversation without a project holds NULL, so the project test must see NULL as a value.
std::string sqliteTriggers() {
  // In the session-removed body the event insert has to come before the update: it selects tasks
  // by session_key, which the update then clears. IF NOT EXISTS keeps a trigger that is already
  // there, whereas the PostgreSQL form replaces it.
  return fmt::format(
      "CREATE TRIGGER IF NOT EXISTS shared_task_session_removed AFTER DELETE ON session_meta BEGIN {} END;\n"
      "CREATE TRIGGER IF NOT EXISTS shared_task_project_changed AFTER UPDATE OF project_id ON session_meta\n"
      "  WHEN NEW.project_id IS NOT OLD.project_id BEGIN {} END;\n"
      "CREATE TRIGGER IF NOT EXISTS shared_task_project_removed AFTER DELETE ON projects BEGIN {} END",
      kSessionRemovedBody, kProjectChangedBody, kProjectRemovedBody);
}

// The function and its trigger share one name. The `when` text must be empty or end in a space,
// because EXECUTE follows it directly. The function returns NULL, which PostgreSQL ignores for a
// row trigger that runs AFTER the event.
std::string postgresTrigger(std::string_view name, std::string_view event, std::string_view when,
                            std::string_view body) {
  return fmt::format(
      "CREATE OR REPLACE FUNCTION {0}() RETURNS trigger LANGUAGE plpgsql AS $fn$\nBEGIN{3}\n  RETURN NULL;\nEND\n$fn$;\n"
      "CREATE OR REPLACE TRIGGER {0} {1} FOR EACH ROW {2}EXECUTE FUNCTION {0}();\n",
      name, event, when, body);
}

// The advisory lock lasts until its transaction ends and makes processes that start together
// replace these functions one after another. IS DISTINCT FROM does here what IS NOT does for
// SQLite: it compares NULL as a value.
std::string postgresTriggers() {
  return "SELECT pg_advisory_xact_lock(hashtext('shared_tasks'));\n" +
         postgresTrigger("shared_task_session_removed", "AFTER DELETE ON session_meta", "", kSessionRemovedBody) +
         postgresTrigger("shared_task_project_changed", "AFTER UPDATE OF project_id ON session_meta",
                         "WHEN (NEW.project_id IS DISTINCT FROM OLD.project_id) ", kProjectChangedBody) +
         postgresTrigger("shared_task_project_removed", "AFTER DELETE ON projects", "", kProjectRemovedBody);
}

// Every read of a task, so last_note and queued mean the same everywhere.
constexpr std::string_view kSelectTask =
    "SELECT t.id, t.session_key, t.project_id, t.title, t.description, t.status, t.assignee, t.progress, "
    "COALESCE((SELECT e.note FROM shared_task_events e WHERE e.task_id=t.id AND e.note<>'' "
    "ORDER BY e.id DESC LIMIT 1), ''), t.result, t.version, t.created_at, t.updated_at, t.restricted, "
    "CASE WHEN t.queue_id<>'' AND EXISTS (SELECT 1 FROM chat_message_queue q "
    "WHERE q.id=t.queue_id AND q.state<>'delivered') THEN 1 ELSE 0 END FROM shared_tasks t ";

// This is the SQL form of !closedStatus() and must name the same statuses. It has to begin with
// the column name, since listSharedTasks puts "t." in front of it.
constexpr std::string_view kOpenSQL = "status NOT IN ('completed','cancelled')";

// A function-local static is built on first use, so the lock does not depend on the order in which
// globals are initialised.
std::mutex& boardLock() {
  static std::mutex mu;
  return mu;
}

std::mutex& sharedTaskHooksMu() {
  static std::mutex mu;
  return mu;
}
// The reference may be used only while sharedTaskHooksMu is held; other code takes a copy through
// sharedTaskHooks().
SharedTaskHooks& sharedTaskHooksRef() {
  static SharedTaskHooks h;
  return h;
}
// Returning a copy lets callers run the hooks after the lock is released. An operation keeps the
// hooks it started with, even if they are replaced meanwhile.
SharedTaskHooks sharedTaskHooks() {
  std::lock_guard lock(sharedTaskHooksMu());
  return sharedTaskHooksRef();
}

// Events also carry the actor 'system', which the session-removed trigger writes by itself.
std::string_view actorText(SharedTaskActor actor) { return actor == SharedTaskActor::kAgent ? "agent" : "user"; }

bool closedStatus(std::string_view s) { return s == "completed" || s == "cancelled"; }
bool validStatus(std::string_view s) {
  return s == "pending" || s == "in_progress" || s == "needs_input" || closedStatus(s);
}
bool validAssignee(std::string_view s) { return s == "agent" || s == "user"; }
bool blank(std::string_view s) { return trimSpace(s).empty(); }

// Vault values the conversation may see, masked out of what the agent writes.
std::string agentText(const SharedTaskHooks& h, SharedTaskActor actor, std::string_view session,
                      std::string_view text) {
  // What the user writes is stored as typed. Without a redact hook the agent's text also passes
  // unchanged.
  if (actor != SharedTaskActor::kAgent || !h.redact) return std::string(text);
  return h.redact(session, text);
}

// Cut to n code points with an ellipsis when anything was cut.
std::string cutRunes(std::string_view s, std::size_t n) {
  // The ellipsis comes on top of n: with n = 180, a title of 181 code points becomes 180 plus the
  // ellipsis, and one of exactly 180 stays whole.
  if (runeCount(s) <= n) return std::string(s);
  return truncateRunes(s, n) + "…";
}

// The fields are filled by position, so this list must keep the column order of kSelectTask; a
// column added there needs its field at the same place here.
Status scanSharedTask(DBRows& rows, SharedTask& t) {
  return rows.scan(t.id, t.session, t.project, t.title, t.description, t.status, t.assignee, t.progress, t.lastNote,
                   t.result, t.version, t.created, t.updated, t.restricted, t.queued);
}

// Q is the database or an open transaction; reading through the transaction shows its own
// uncommitted writes. `where` becomes part of the SQL text, so values belong in `args` with a
// placeholder.
template <class Q>
Result<std::vector<SharedTask>> readTasks(const Context& ctx, Q& q, std::string_view where, const DBArgs& args) {
  DBRows rows = TRY(q.query(ctx, std::string(kSelectTask) + std::string(where), args));
  std::vector<SharedTask> out;
  while (rows.next()) {
    SharedTask t;
    TRY(scanSharedTask(rows, t));
    out.push_back(std::move(t));
  }
  // next() returning false can mean the end or a failure. Checking err() keeps a partial list from
  // being returned as a complete one.
  TRY(rows.err());
  return out;
}

// The session is part of the condition, so a task of another conversation looks the same as one
// that does not exist: an empty optional, not an error.
Result<std::optional<SharedTask>> readTask(const Context& ctx, DBTx& tx, std::int64_t id, std::string_view session) {
  auto found = TRY(readTasks(ctx, tx, "WHERE t.id=? AND t.session_key=?", dbArgs(id, session)));
  if (found.empty()) return std::optional<SharedTask>{};
  return std::optional<SharedTask>(std::move(found.front()));
}

// The conversation's project id when it may take tasks.
Result<std::string> sharedTaskTarget(const Context& ctx, DBTx& tx, std::string_view session) {
  // An empty key is what the removal trigger leaves on orphaned tasks, so it must not count as a
  // conversation that can take new ones.
  if (session.empty()) return fail(std::string(kNoTarget));
  DBRows rows = TRY(tx.query(ctx,
                             "SELECT COALESCE(m.project_id,''), m.archived, "
                             "(SELECT COUNT(*) FROM session_subagents s WHERE s.session_key=m.session_key) "
                             "FROM session_meta m WHERE m.session_key=?",
                             dbArgs(session)));
  std::string project;
  std::int64_t archived = 0, child = 0;
  // The error is checked first, so that a failed read is reported as such and not as a bad choice
  // of conversation.
  if (!rows.next()) {
    TRY(rows.err());
    return fail(std::string(kNoTarget));
  }
  TRY(rows.scan(project, archived, child));
  TRY(rows.close());
  // Archived conversations, subagents and conversations removed by retention are refused with the
  // same message as an unknown key.
  if (archived != 0 || child != 0 || conversationRemovedByRetention(session)) return fail(std::string(kNoTarget));
  return project;
}

bool sharedTaskProtected(const SharedTaskHooks& h, std::string_view session) {
  auto db = agentDB();
  auto policy = getTemplatePolicy(db.get(), session);
  // A policy that cannot be read counts as protected. The cost of that is a task that cannot be
  // moved, instead of protected text that can.
  if (!policy || policy->locks.systemPrompt) return true;
  return h.templateUseOnly && h.templateUseOnly(session);
}

// Both the context and the project must allow the tool. A missing project hook means that the
// project sets no limit.
bool boardOffered(const Context& ctx, const SharedTaskHooks& h, std::string_view session) {
  if (!isToolAllowed(ctx, kTool)) return false;
  return !h.projectAllowsTool || h.projectAllowsTool(session, kTool);
}

// `except` leaves one task out of the count, so a task being moved or reopened does not count
// against itself. Ids start at 1, so 0 leaves none out.
Result<std::int64_t> openCount(const Context& ctx, DBTx& tx, std::string_view session, std::int64_t except) {
  std::int64_t n = 0;
  TRY(tx.queryRow(ctx, fmt::format("SELECT COUNT(*) FROM shared_tasks WHERE session_key=? AND id<>? AND {}", kOpenSQL),
                  dbArgs(session, except), n));
  return n;
}

// The event records the session, status and assignee held by the given task, so changeSharedTask
// passes the already changed copy. Writing it in the caller's transaction commits the change and
// its history together.
Status sharedTaskEventTx(const Context& ctx, DBTx& tx, std::string_view actor, std::string_view action,
                         std::string_view note, const SharedTask& task) {
  TRY(tx.exec(ctx,
              "INSERT INTO shared_task_events(task_id, actor, action, session_key, status, assignee, note) "
              "VALUES (?, ?, ?, ?, ?, ?, ?)",
              dbArgs(task.id, actor, action, task.session, task.status, task.assignee, note)));
  return {};
}

// The board's writers, one at a time, each holding off removals and resets of conversations.
struct WriterLocks {
  // Members are initialised in this order and released in reverse, so every writer takes the board
  // lock before the gate. Callers declare the locks before their transaction, which therefore ends
  // while both are still held.
  std::lock_guard<std::mutex> board{boardLock()};
  SessionWriteGate::ReadGuard gate = sessionWriteGate().read();
};

Result<std::shared_ptr<Database>> openDB() {
  auto db = agentDB();
  if (!db) return fail("Shared task database unavailable");
  return db;
}

// Keeps "not given" apart from "given as empty": an absent or null key leaves `out` unset and the
// stored text alone, while "" sets it and clears the text. Keys match whatever their ASCII case.
Status readOptionalText(const nlohmann::json& obj, std::string_view key, std::optional<std::string>& out) {
  if (!obj.is_object()) return {};
  bool present = false;
  for (const auto& [k, v] : obj.items()) {
    if (equalFoldASCII(k, key) && !v.is_null()) present = true;
  }
  if (!present) return {};
  std::string text;
  TRY(readField(obj, key, text, KeyMatch::kFoldCase));
  out = std::move(text);
  return {};
}

// Applies one given text of an update: the limit counts the bytes as given, the stored text is
// trimmed and, from the agent, masked.
Status applyText(const std::optional<std::string>& given, std::size_t limit, std::string& field,
                 const std::function<std::string(std::string_view)>& clean) {
  // Returning before the field is touched is what lets an update name just the texts it changes.
  if (!given) return {};
  if (given->size() > limit) return fail("Task text is too long");
  field = clean(trimSpace(*given));
  return {};
}

// The new version comes from the caller, which has already compared the old one in the same
// transaction. SharedTask carries only the queued flag, not the queue id, so the statement keeps
// the stored queue_id unless `unqueue` is set.
Status writeTask(const Context& ctx, DBTx& tx, const SharedTask& t, bool unqueue) {
  TRY(tx.exec(ctx,
              "UPDATE shared_tasks SET session_key=?, project_id=?, title=?, description=?, status=?, assignee=?, "
              "progress=?, result=?, version=?, updated_at=unixepoch(), restricted=?, "
              "queue_id=CASE WHEN ?=1 THEN '' ELSE queue_id END WHERE id=?",
              dbArgs(t.session, t.project, t.title, t.description, t.status, t.assignee, t.progress, t.result,
                     t.version, t.restricted, unqueue, t.id)));
  return {};
}

// The condition of a list scope over the columns named with `prefix`.
std::string scopeWhere(std::string_view prefix, std::string_view session, std::string_view project, bool all,
                       DBArgs& args) {
  // `all` wins over a project, and a project wins over the session. The value is appended to
  // `args`, so this must be called before the arguments of later placeholders are added.
  if (all) return "1=1";
  if (!project.empty()) {
    args.emplace_back(std::string(project));
    return fmt::format("{}project_id=?", prefix);
  }
  args.emplace_back(std::string(session));
  return fmt::format("{}session_key=?", prefix);
}

}  // namespace

OJson toJSON(const SharedTask& t) {
  return OJson{{"id", t.id},
               {"session_key", t.session},
               {"project_id", t.project},
               {"title", t.title},
               {"description", t.description},
               {"status", t.status},
               {"assignee", t.assignee},
               {"progress", t.progress},
               {"last_note", t.lastNote},
               {"result", t.result},
               {"version", t.version},
               {"created_at", t.created},
               {"updated_at", t.updated},
               {"restricted", t.restricted},
               {"queued", t.queued}};
}

OJson toJSON(const SharedTaskEvent& e) {
  return OJson{{"id", e.id},         {"actor", e.actor},       {"action", e.action},
               {"session_key", e.session}, {"status", e.status}, {"assignee", e.assignee},
               {"note", e.note},     {"created_at", e.created}};
}

Result<SharedTaskInput> decodeSharedTaskInput(const nlohmann::json& obj) {
  SharedTaskInput in;
  constexpr KeyMatch fold = KeyMatch::kFoldCase;
  TRY(readField(obj, "action", in.action, fold));
  TRY(readField(obj, "id", in.id, fold));
  TRY(readField(obj, "version", in.version, fold));
  TRY(readOptionalText(obj, "title", in.title));
  TRY(readField(obj, "titles", in.titles, fold));
  TRY(readOptionalText(obj, "description", in.description));
  TRY(readOptionalText(obj, "status", in.status));
  TRY(readOptionalText(obj, "assignee", in.assignee));
  TRY(readOptionalText(obj, "progress", in.progress));
  TRY(readOptionalText(obj, "result", in.result));
  TRY(readField(obj, "note", in.note, fold));
  TRY(readField(obj, "target_session", in.targetSession, fold));
  TRY(readField(obj, "before", in.before, fold));
  TRY(readField(obj, "state", in.state, fold));
  return in;
}

// The tables come first because the trigger bodies write to them. The triggers also hang on
// session_meta and projects, which must exist by the time this runs.
Status ensureSharedTasks(Database& db) {
  const Context ctx = Context::background();
  TRY(db.exec(ctx, kTables));
  if (db.isPostgres()) return execPostgresScript(ctx, db, postgresTriggers());
  TRY(db.exec(ctx, sqliteTriggers()));
  return {};
}

Result<std::vector<SharedTask>> createSharedTasks(const Context& ctx, std::string_view session, SharedTaskActor actor,
                                                  const SharedTaskInput& in) {
  // An empty `titles` list counts as not given, so it may accompany a single title.
  if (in.title && !in.titles.empty()) return fail("Choose title or titles");
  const std::vector<std::string> titles = in.titles.empty() && in.title ? std::vector<std::string>{*in.title}
                                                                         : in.titles;
  if (titles.empty() || titles.size() > kTitlesMax) return fail("Provide 1–50 task titles");
  // The description is trimmed before its size is checked, so surrounding white space does not
  // count towards the limit here.
  const std::string description(trimSpace(in.description.value_or("")));
  const std::string assignee = in.assignee.value_or("agent");
  if (description.size() > kDescriptionMax || !validAssignee(assignee))
    return fail("Invalid assignee or description (max 16 KB)");
  // All titles are checked before the locks are taken and anything is written, so one bad title
  // refuses the whole batch.
  for (const std::string& title : titles) {
    if (blank(title) || title.size() > kTitleMax) return fail("Task title is required (max 800 bytes)");
  }
  const SharedTaskHooks h = sharedTaskHooks();
  // Only what the agent writes in a protected conversation is marked restricted; a task the user
  // creates there can still be moved.
  const bool restricted = actor == SharedTaskActor::kAgent && sharedTaskProtected(h, session);

  auto db = TRY(openDB());
  WriterLocks locks;
  DBTx tx = TRY(db->begin(ctx));
  const std::string project = TRY(sharedTaskTarget(ctx, tx, session));
  const std::int64_t open = TRY(openCount(ctx, tx, session, 0));
  // The whole batch must fit: with 198 open tasks, two titles reach 200 and pass, while three
  // would make 201 and none is created. The count holds until the commit because other writers in
  // this process wait on the board lock.
  if (open + static_cast<std::int64_t>(titles.size()) > kOpenMax) return fail(std::string(kTooManyOpen));
  const std::string cleanDescription = agentText(h, actor, session, description);
  std::vector<SharedTask> made;
  for (const std::string& title : titles) {
    auto inserted = TRY(tx.exec(ctx,
                                "INSERT INTO shared_tasks(session_key, project_id, title, description, assignee, "
                                "restricted) VALUES (?, ?, ?, ?, ?, ?)",
                                dbArgs(session, project, agentText(h, actor, session, trimSpace(title)),
                                       cleanDescription, assignee, restricted)));
    // Reading the row back picks up what the table fills in, such as status 'pending', version 1
    // and the timestamps, so the event and the answer show the stored state.
    auto task = TRY(readTask(ctx, tx, inserted.lastInsertID, session));
    if (!task) return fail("Shared task vanished after insert");
    TRY(sharedTaskEventTx(ctx, tx, actorText(actor), "created", "", *task));
    made.push_back(std::move(*task));
  }
  // A return before this point commits nothing, so the titles are created together or not at all.
  TRY(tx.commit());
  return made;
}

Result<SharedTask> changeSharedTask(const Context& ctx, std::string_view session, SharedTaskActor actor,
                                    const SharedTaskInput& in) {
  // The version is required because it is how a caller proves which state of the task it has read.
  if (in.id < 1 || in.version < 1 || in.note.size() > kNoteMax)
    return fail("Task ID, current version and a bounded note are required");
  if (in.action != "update" && in.action != "move") return fail("Unsupported task action");
  const bool agent = actor == SharedTaskActor::kAgent;
  if (agent && in.action == "move") return fail("Only the user can move a task to another conversation");
  const SharedTaskHooks h = sharedTaskHooks();
  const bool protectedSession = agent && sharedTaskProtected(h, session);

  auto db = TRY(openDB());
  WriterLocks locks;
  DBTx tx = TRY(db->begin(ctx));
  // This changes no value but takes the write lock before the task is read. The board lock covers
  // one process; this keeps another process from changing the row between the version check and
  // the write.
  TRY(tx.exec(ctx, "UPDATE shared_tasks SET version=version WHERE id=?", dbArgs(in.id)));
  auto stored = TRY(readTask(ctx, tx, in.id, session));
  if (!stored) return fail("Task is not assigned to this conversation; refresh shared_tasks");
  // If a caller read version 4 and another write made it 5, an update carrying 4 is refused and
  // cannot overwrite the newer state.
  if (stored->version != in.version) return fail("Task changed; reload its current version before updating");
  if (agent) {
    (void)TRY(sharedTaskTarget(ctx, tx, session));
    // This looks at the stored state, so the agent cannot claim a user's task or reopen a closed
    // one by sending a new assignee or status. The user is not bound by it.
    if (stored->assignee != "agent" || closedStatus(stored->status))
      return fail("This task belongs to the user or is closed; do not continue work on it");
  }
  // Edits go to a copy, while `stored` keeps the earlier state that the transition rules below
  // compare with.
  SharedTask t = *stored;
  bool unqueue = false;
  if (in.action == "move") {
    // A move to the conversation the task is already in passes this check, since it takes the text
    // nowhere else.
    if (t.restricted && in.targetSession != t.session)
      return fail("A protected template task must stay in its original conversation");
    t.project = TRY(sharedTaskTarget(ctx, tx, in.targetSession));
    t.session = in.targetSession;
    // Closed tasks move freely because they do not count as open. An open one needs room: 199
    // other open tasks at the destination are accepted, 200 are not.
    if (!closedStatus(t.status) && TRY(openCount(ctx, tx, t.session, t.id)) >= kOpenMax)
      return fail("Destination already has 200 open tasks");
    // The new conversation has not started the work, so it begins as pending. The queue link is
    // dropped as well, because the queued message belongs to the conversation the task leaves.
    if (t.status == "in_progress") t.status = "pending";
    unqueue = true;
  } else {
    const auto clean = [&](std::string_view text) { return agentText(h, actor, session, text); };
    TRY(applyText(in.title, kTitleMax, t.title, clean));
    TRY(applyText(in.description, kDescriptionMax, t.description, clean));
    TRY(applyText(in.progress, kProgressMax, t.progress, clean));
    TRY(applyText(in.result, kResultMax, t.result, clean));
    // Checked after trimming and masking, so a title made of spaces is refused here although it
    // passed the size limit.
    if (t.title.empty()) return fail("Task title is required");
    if (in.status) {
      if (!validStatus(*in.status)) return fail("Invalid status");
      t.status = *in.status;
    }
    if (in.assignee) {
      if (!validAssignee(*in.assignee)) return fail("Assignee must be agent or user");
      t.assignee = *in.assignee;
    }
    // Asking for input puts the task with the user whatever assignee was sent. In the other
    // direction, a stored user/needs_input task sent back with just assignee=agent becomes
    // pending, which makes it eligible for dispatch again.
    if (in.status && *in.status == "needs_input") {
      t.assignee = "user";
    } else if (stored->assignee == "user" && t.assignee == "agent" && t.status == "needs_input") {
      t.status = "pending";
    }
    // The stored assignee was the agent, so this is a hand-over. An open task becomes needs_input
    // even if another open status was sent, and the note is what tells the user why.
    if (agent && t.assignee == "user" && !closedStatus(t.status)) {
      t.status = "needs_input";
      if (blank(in.note)) return fail("Returning a task requires a note explaining what the user needs to do");
    }
    // The result may come from this call or from an earlier one. The rule binds the user as well
    // as the agent.
    if (t.status == "completed" && blank(t.result))
      return fail("Completion requires a result describing what was done and verified");
    // Reopening adds an open task, so the limit applies again.
    if (closedStatus(stored->status) && !closedStatus(t.status)) {
      if (TRY(openCount(ctx, tx, session, t.id)) >= kOpenMax) return fail(std::string(kTooManyOpen));
      // The old result is cleared when work resumes, so it cannot satisfy the completion check a
      // second time. Reopening as needs_input keeps it, and a result sent in the same call stays.
      if ((t.status == "pending" || t.status == "in_progress") && !in.result) t.result.clear();
    }
  }
  // The note is stored in the event alone; a task's last note is read from its newest event with a
  // non-empty note.
  const std::string note = agentText(h, actor, session, trimSpace(in.note));
  // The flag is only ever set here, not cleared: once the agent has written to a task in a
  // protected conversation, later user edits leave it restricted.
  if (protectedSession) t.restricted = true;
  t.version = stored->version + 1;
  // A task the agent should not work on loses its queue link, so it no longer reads as queued. The
  // message itself stays in the queue and tells the agent to skip such tasks.
  if (t.assignee == "user" || closedStatus(t.status)) unqueue = true;
  TRY(writeTask(ctx, tx, t, unqueue));
  TRY(sharedTaskEventTx(ctx, tx, actorText(actor), in.action, note, t));
  // After a move the task is found under its new conversation, hence t.session and not `session`.
  // The read comes after the event insert so that the last note includes this one.
  auto written = TRY(readTask(ctx, tx, t.id, t.session));
  if (!written) return fail("Shared task vanished after update");
  TRY(tx.commit());
  return std::move(*written);
}

Result<SharedTaskPage> listSharedTasks(const Context& ctx, std::string_view session, std::string_view project,
                                       bool all, std::string_view state, std::int64_t before) {
  auto db = TRY(openDB());
  DBArgs scopeArgs;
  const std::string scope = scopeWhere("", session, project, all, scopeArgs);
  SharedTaskPage page;
  // Set up front so that the key is present even when the scope has no tasks.
  page.counts["agent_open"] = 0;
  // Every turn's prompt counts its conversation's tasks, and most conversations have none. Kept
  // for a conversation's own scope only: a removed conversation's tasks move to "" by trigger.
  static auto* without = new AbsentRows(RowTable::sharedTasks);
  const bool keeps = !all && project.empty() && !session.empty();
  if (keeps && without->absent(*db, session)) return page;
  // The ticket must be taken before the count query: it ties a later noteAbsent to the moment
  // before the read, not to the moment after it.
  const AbsentRows::Ticket ticket = without->ticket(*db);
  bool any = false;
  {
    DBRows rows = TRY(db->query(
        ctx, fmt::format("SELECT status, assignee, COUNT(*) FROM shared_tasks WHERE {} GROUP BY status, assignee", scope),
        scopeArgs));
    while (rows.next()) {
      any = true;
      std::string status, assignee;
      std::int64_t n = 0;
      TRY(rows.scan(status, assignee, n));
      // Counts by status add up both assignees. Two pending tasks of the agent and one of the user
      // give pending 3 and agent_open 2.
      page.counts[status] += n;
      if (assignee == "agent" && (status == "pending" || status == "in_progress")) page.counts["agent_open"] += n;
    }
    TRY(rows.err());
  }
  // No task in the scope: the page is empty, as every turn of a conversation without a board
  // would otherwise read again.
  if (!any) {
    if (keeps) without->noteAbsent(ticket, session);
    return page;
  }
  // A fresh argument list is built because this query adds placeholders after the scope. They must
  // be appended in the order they appear: scope, cursor, limit.
  DBArgs args;
  std::string where = "WHERE " + scopeWhere("t.", session, project, all, args);
  // A state other than "closed" and "all", the empty one included, lists open tasks.
  if (state == "closed") {
    where += " AND t.status IN ('completed','cancelled')";
  } else if (state != "all") {
    where += " AND t." + std::string(kOpenSQL);
  }
  // The cursor is the last id of the previous page, and zero or less asks for the first page.
  // Going by id keeps pages from shifting when newer tasks are created in between.
  if (before > 0) {
    where += " AND t.id<?";
    args.emplace_back(before);
  }
  where += " ORDER BY t.id DESC LIMIT ?";
  // One row more than a page is read to learn whether another page follows. With 51 rows the last
  // is cut and the 50th id becomes `next`; with exactly 50 no cursor is set.
  args.emplace_back(kSharedTasksPageSize + 1);
  page.tasks = TRY(readTasks(ctx, *db, where, args));
  if (static_cast<std::int64_t>(page.tasks.size()) > kSharedTasksPageSize) {
    page.tasks.resize(kSharedTasksPageSize);
    page.next = page.tasks.back().id;
  }
  return page;
}

Result<SharedTaskDetail> getSharedTask(const Context& ctx, std::string_view session, std::int64_t id) {
  auto db = TRY(openDB());
  auto found = TRY(readTasks(ctx, *db, "WHERE t.id=? AND t.session_key=?", dbArgs(id, session)));
  if (found.empty()) return fail(std::string(kNotHere));
  SharedTaskDetail out{.task = std::move(found.front())};
  // Events are found by task id alone, so the history includes what happened in conversations the
  // task was in before. It comes newest first and stops at kEventsMax.
  DBRows rows = TRY(db->query(ctx,
                              "SELECT id, actor, action, session_key, status, assignee, note, created_at "
                              "FROM shared_task_events WHERE task_id=? ORDER BY id DESC LIMIT ?",
                              dbArgs(id, kEventsMax)));
  while (rows.next()) {
    SharedTaskEvent e;
    TRY(rows.scan(e.id, e.actor, e.action, e.session, e.status, e.assignee, e.note, e.created));
    out.events.push_back(std::move(e));
  }
  TRY(rows.err());
  return out;
}

Result<std::string> dispatchSharedTasks(const Context& ctx, std::string_view session) {
  const SharedTaskHooks h = sharedTaskHooks();
  // The queued message tells the agent to use this tool, so it is not sent where the tool is not
  // offered.
  if (!boardOffered(ctx, h, session)) return fail("Shared task tools are disabled in this conversation");
  auto db = TRY(openDB());
  WriterLocks locks;
  DBTx tx = TRY(db->begin(ctx));
  (void)TRY(sharedTaskTarget(ctx, tx, session));
  auto tasks = TRY(readTasks(ctx, tx,
                             "WHERE t.session_key=? AND t.assignee='agent' AND t.status IN ('pending','in_progress') "
                             "ORDER BY t.id",
                             dbArgs(session)));
  if (tasks.empty()) return fail("No open tasks are assigned to the agent");
  // One queued task holds back the whole dispatch, which avoids a second message about the same
  // work. The flag drops once the message is delivered, so tasks still open then can be dispatched
  // again.
  if (std::ranges::any_of(tasks, [](const SharedTask& t) { return t.queued; }))
    return fail("These tasks are already queued; wait for the conversation");
  std::int64_t waiting = 0;
  TRY(tx.queryRow(ctx, "SELECT COUNT(*) FROM chat_message_queue WHERE session_key=? AND state<>'delivered'",
                  dbArgs(session), waiting));
  // The limit covers every undelivered message of the conversation, not just those about shared
  // tasks.
  if (waiting >= kQueueMax) return fail("Conversation queue is full");

  std::string ids;
  for (const SharedTask& t : tasks) ids += fmt::format("{}#{}", ids.empty() ? "" : ", ", t.id);
  // The message carries ids such as "#3, #7" but no task text, because tasks can change while it
  // waits. The agent is told to read the current state first.
  const std::string body =
      "Please work through these shared tasks in this conversation: " + ids +
      ". First use shared_tasks to read their current instructions, version and assignee. Skip tasks that were "
      "moved, returned to the user, cancelled or completed. Update each task when starting, after meaningful "
      "progress, and with verified results when completed. If I need to act, return the task to me "
      "(assignee=user) with a specific note. Report what was completed and what needs my attention. Follow this "
      "conversation's project rules and normal approval requirements.";
  const std::string queueID = "shared-task-" + randomHex(16);
  TRY(tx.exec(ctx, "INSERT INTO chat_message_queue(id, session_key, body, mode) VALUES (?, ?, ?, 'next')",
              dbArgs(queueID, session, body)));
  // The conversation may already have its queue state row, which is then left as it is.
  TRY(tx.exec(ctx, "INSERT INTO chat_queue_state(session_key) VALUES (?) ON CONFLICT(session_key) DO NOTHING",
              dbArgs(session)));
  // Each task gets the id of the one message, which is how kSelectTask finds out whether it is
  // still queued. The version goes up, so whoever read the task before the dispatch must reload it
  // before updating.
  for (SharedTask& t : tasks) {
    TRY(tx.exec(ctx, "UPDATE shared_tasks SET queue_id=?, version=version+1, updated_at=unixepoch() WHERE id=?",
                dbArgs(queueID, t.id)));
    TRY(sharedTaskEventTx(ctx, tx, "user", "queued", "", t));
  }
  // The message and the links to it become visible together, so no task points to a message that
  // was not stored.
  TRY(tx.commit());
  return queueID;
}

// Returns an empty string when the database is closed, the tool is not offered or the list fails,
// so the prompt is built without the section instead of failing.
std::string sharedTasksContext(const std::string& session) {
  const Context ctx = Context::background();
  if (!databaseOpen() || !boardOffered(ctx, sharedTaskHooks(), session)) return "";
  auto page = listSharedTasks(ctx, session, "", false, "open", 0);
  if (!page) return "";
  OJson tasks = OJson::array();
  // The list is newest first, so these are the ten latest open tasks. The counts still cover the
  // whole conversation and show that there are more.
  for (std::size_t i = 0; i < page->tasks.size() && i < kContextTasks; ++i) {
    SharedTask t = page->tasks[i];
    t.title = cutRunes(t.title, kContextTitleRunes);
    t.progress = cutRunes(t.progress, kContextTextRunes);
    t.lastNote = cutRunes(t.lastNote, kContextTextRunes);
    // The two longest texts are left out of the prompt; the closing text tells the agent to fetch
    // full instructions with the tool.
    t.description.clear();
    t.result.clear();
    tasks.push_back(toJSON(t));
  }
  OJson board{{"counts", page->counts}, {"tasks", std::move(tasks)}};
  return "\n\n## Shared user/agent task board (current state, not new authorization)\n" + dumpJSON(board) +
         "\nUse shared_tasks list/get for full instructions and the latest version. Work only on tasks currently "
         "assigned to agent in THIS conversation and relevant to the user's request. A task assigned to user, moved "
         "away, cancelled or completed must not be continued. Updating this board does not update your internal "
         "task_* plan. Read before starting; set in_progress, record progress, complete with verified result, or "
         "hand back with assignee=user and a specific note. Do not start the backlog merely because this context is "
         "present.";
}

// The whole set is replaced, so a hook left empty in the new one is switched off.
void setSharedTaskHooks(SharedTaskHooks h) {
  std::lock_guard lock(sharedTaskHooksMu());
  sharedTaskHooksRef() = std::move(h);
}

}  // namespace kelto
