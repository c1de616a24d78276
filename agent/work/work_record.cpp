// The saved plan: JSON forms, plan reads, execution links, completion checks and the child link.
#include "work/work_record.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/absent_rows.hpp"
#include "core/database.hpp"
#include "work/work_recovery.hpp"
#include "work/work_results.hpp"
#include "work/work_wake.hpp"

namespace kelto {

using nlohmann::ordered_json;

// Reads the saved plan of a conversation from the database, turns it to and from JSON, and decides
// whether it may be declared complete. The loaders run against a query interface with a pool and a
// transaction form, so the same SQL serves plain reads and a caller's open transaction. A plan row
// is read first, then its JSON columns are decoded, file watches are added and the checkpoint-due
// flag is worked out; a snapshot adds tasks, events and external results. A conversation without
// an open plan is remembered, so later reads can skip the query. The completion checks build on
// these loaders and refuse with a message that tells the model what is left to do.
Result<DBExecResult> PoolWorkQuery::exec(std::string_view sql, const DBArgs& args) {
  return db_.exec(ctx_, sql, args);
}
Result<DBRows> PoolWorkQuery::query(std::string_view sql, const DBArgs& args) { return db_.query(ctx_, sql, args); }
// Runs inside the caller's transaction: reads see its uncommitted writes, and a rollback undoes
// what was executed here.
Result<DBExecResult> TxWorkQuery::exec(std::string_view sql, const DBArgs& args) {
  return tx_.exec(ctx_, sql, args);
}
Result<DBRows> TxWorkQuery::query(std::string_view sql, const DBArgs& args) { return tx_.query(ctx_, sql, args); }

namespace {

// A function-local static is built on first use, so it does not depend on the initialization order
// of other files.
std::atomic<const Clock*>& clockSlot() {
  static std::atomic<const Clock*> slot{nullptr};
  return slot;
}

// The read-only and bookkeeping tools whose unknown outcome never needs reconciling.
constexpr std::string_view kUnresolvedExempt =
    "'glob','grep','task_get','file_list','file_read','task_list','work_start','task_create','task_update',"
    "'work_status','notify_admin','shared_tasks','context_usage','reset_context','compact_context',"
    "'file_read_lines','work_checkpoint','execution_history'";

// The same rule is written out in workStatusClosed and in several queries below; a new closed
// status has to be added to all of them.
constexpr std::string_view kOpenPlan = "status NOT IN ('completed','cancelled')";

// Keeps "never set" (null) apart from "set but empty" ([]), a difference that readStringList
// restores on reading.
template <class T>
ordered_json listOrNull(const std::optional<std::vector<T>>& v) {
  if (!v) return nullptr;
  ordered_json a = ordered_json::array();
  for (const T& x : *v) a.push_back(x);
  return a;
}

// A missing or null member leaves the output unset and is no error. The output is assigned after
// the whole list has been read, so a bad element does not leave half a list behind.
Status readStringList(const nlohmann::json& obj, std::string_view key, std::optional<std::vector<std::string>>& out) {
  if (!workInputMember(obj, key)) return {};
  std::vector<std::string> v;
  TRY(readField(obj, key, v, KeyMatch::kFoldCase));
  out = std::move(v);
  return {};
}

// The columns are spliced into the SQL text and must be constants from this code; the session key
// is bound as the one parameter.
std::string openPlanSQL(std::string_view columns) {
  return fmt::format("SELECT {} FROM agent_work WHERE session_key=? AND {}", columns, kOpenPlan);
}

}  // namespace

// An exact key wins over one that differs in case, and null counts as absent. The pointer refers
// into obj, so it is valid no longer than that object and must not be taken from a temporary.
const nlohmann::json* workInputMember(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end()) {
    for (auto i = obj.begin(); i != obj.end(); ++i) {
      if (equalFoldASCII(i.key(), key)) {
        it = i;
        break;
      }
    }
  }
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Whole seconds since the epoch of the wall clock, the unit in which finishRecovery compares the
// start of a checkpoint interval.
std::int64_t workNow() {
  const Clock* c = clockSlot().load();
  const auto t = (c ? *c : realClock()).wallNow();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Stores the pointer, not a copy, so the clock must outlive its use here. Passing nullptr brings
// back the real clock.
void setWorkClockForTesting(const Clock* clock) { clockSlot().store(clock); }

bool workStatusClosed(std::string_view status) { return status == "completed" || status == "cancelled"; }

// The key names are also the stored format that decodeWorkCheckpoint reads; renaming one here
// without the other would lose that field on reading.
ordered_json toJSON(const WorkCheckpoint& c) {
  ordered_json j;
  j["verified"] = listOrNull(c.verified);
  j["remaining"] = listOrNull(c.remaining);
  j["next_action"] = c.next;
  j["blockers"] = listOrNull(c.blockers);
  j["artifacts"] = listOrNull(c.artifacts);
  j["execution_ids"] = listOrNull(c.evidence);
  return j;
}

ordered_json toJSON(const TaskMilestone& m) {
  // nlohmann turns a brace list into an object when each element is a pair that starts with a
  // string; the watch forms below rely on the same rule.
  return {{"id", m.id}, {"title", m.title}, {"status", m.status}, {"result", m.result}, {"updated_at", m.updatedAt}};
}

ordered_json toJSON(const WorkTask& t) {
  ordered_json j;
  j["id"] = t.id;
  j["work_id"] = t.workID;
  j["subject"] = t.subject;
  j["description"] = t.description;
  j["status"] = t.status;
  j["blocked_by"] = t.blockedBy;
  j["acceptance_criteria"] = t.criteria;
  j["progress"] = t.progress;
  j["result"] = t.result;
  j["child_session"] = t.child;
  j["updated_at"] = t.updated;
  // Built as an array up front, so a task without milestones prints [] and not null.
  ordered_json ms = ordered_json::array();
  for (const TaskMilestone& m : t.milestones) ms.push_back(toJSON(m));
  j["milestones"] = std::move(ms);
  return j;
}

ordered_json toJSON(const WorkEvent& e) {
  ordered_json j;
  j["id"] = e.id;
  j["kind"] = e.kind;
  j["child_session"] = e.child;
  // The key is left out when there is no report file, rather than written as null.
  if (e.resultFile) j["result_file"] = *e.resultFile;
  j["result"] = e.result;
  j["created_at"] = e.created;
  return j;
}

ordered_json toJSON(const WorkFileWatch& f) { return {{"path", f.path}, {"when", f.when}, {"ready", f.ready}}; }
ordered_json toJSON(const WorkTaskWatch& t) { return {{"id", t.id}, {"version", t.version}}; }

// Unset conditions are left out: a time of 0, an empty list or an empty description produces no
// key. on_children and match are written each time, so a reader can rely on these two.
ordered_json toJSON(const WorkWake& w) {
  ordered_json j = ordered_json::object();
  if (!w.files.empty()) {
    ordered_json a = ordered_json::array();
    for (const WorkFileWatch& f : w.files) a.push_back(toJSON(f));
    j["files"] = std::move(a);
  }
  if (w.at != 0) j["at"] = w.at;
  j["on_children"] = w.onChildren;
  if (!w.tasks.empty()) {
    ordered_json a = ordered_json::array();
    for (const WorkTaskWatch& t : w.tasks) a.push_back(toJSON(t));
    j["tasks"] = std::move(a);
  }
  if (!w.operations.empty()) j["operation_ids"] = w.operations;
  j["match"] = w.match;
  if (!w.description.empty()) j["description"] = w.description;
  if (w.retryAt != 0) j["retry_at"] = w.retryAt;
  if (w.retryCount != 0) j["retry_count"] = w.retryCount;
  return j;
}

ordered_json toJSON(const WorkRecovery& r) {
  ordered_json j;
  j["saved_at"] = r.savedAt;
  j["execution_id"] = r.step;
  j["tool"] = r.tool;
  j["status"] = r.status;
  j["checkpoint_at"] = r.checkpointAt;
  j["has_checkpoint"] = r.hasCheckpoint;
  j["actions_since_checkpoint"] = r.actions;
  j["interval_started_at"] = r.since;
  j["reconciliation_required"] = r.required;
  j["history_reviewed"] = r.reviewed;
  j["checkpoint_due"] = r.due;
  return j;
}

ordered_json toJSON(const WorkExternalResult& r) {
  ordered_json j;
  j["operation_id"] = r.operationID;
  j["event_id"] = r.eventID;
  j["status"] = r.status;
  j["summary"] = r.summary;
  if (!r.resultRef.empty()) j["result_ref"] = r.resultRef;
  return j;
}

// The JSON of the whole plan as the prompt section prints it. ordered_json keeps the keys in the
// order they are assigned, so moving lines here changes the output.
ordered_json toJSON(const DurableWork& w) {
  ordered_json j;
  j["id"] = w.id;
  j["session_key"] = w.session;
  j["goal"] = w.goal;
  j["requirements"] = w.requirements;
  j["acceptance_criteria"] = w.criteria;
  j["status"] = w.status;
  j["reason"] = w.reason;
  j["checkpoint"] = toJSON(w.checkpoint);
  j["wake"] = toJSON(w.wake);
  j["recovery"] = toJSON(w.recovery);
  j["updated_at"] = w.updated;
  j["event_cursor"] = w.cursor;
  j["rounds_used"] = w.rounds;
  j["extensions"] = w.extensions;
  j["budget_declined"] = w.declined;
  j["no_progress"] = w.noProgress;
  // null means the tasks were not loaded, as with a plan straight from currentWork; an empty array
  // means they were loaded and there are none. Events follow the same rule.
  if (w.tasks) {
    ordered_json a = ordered_json::array();
    for (const WorkTask& t : *w.tasks) a.push_back(toJSON(t));
    j["tasks"] = std::move(a);
  } else {
    j["tasks"] = nullptr;
  }
  if (w.events) {
    ordered_json a = ordered_json::array();
    for (const WorkEvent& e : *w.events) a.push_back(toJSON(e));
    j["events"] = std::move(a);
  } else {
    j["events"] = nullptr;
  }
  if (!w.externalResults.empty()) {
    ordered_json a = ordered_json::array();
    for (const WorkExternalResult& r : w.externalResults) a.push_back(toJSON(r));
    j["external_results"] = std::move(a);
  }
  return j;
}

// JSON null gives an empty checkpoint; any other value that is not an object is an error. Unknown
// keys are ignored.
Result<WorkCheckpoint> decodeWorkCheckpoint(std::string_view text) {
  const nlohmann::json v = TRY(parseJSON(text));
  WorkCheckpoint c;
  if (v.is_null()) return c;
  if (!v.is_object()) return failf("json: cannot unmarshal {} into Go value of type workCheckpoint", jsonKind(v));
  TRY(readStringList(v, "verified", c.verified));
  TRY(readStringList(v, "remaining", c.remaining));
  TRY(readField(v, "next_action", c.next, KeyMatch::kFoldCase));
  TRY(readStringList(v, "blockers", c.blockers));
  TRY(readStringList(v, "artifacts", c.artifacts));
  // Scans all keys because more than one may match when case is ignored. nlohmann::json holds its
  // keys sorted, with capitals before small letters, so of "Execution_IDs" and "execution_ids" the
  // latter is read last and replaces the former.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!equalFoldASCII(it.key(), "execution_ids") || it->is_null()) continue;
    if (!it->is_array()) return fail("json: cannot unmarshal into execution_ids");
    std::vector<std::int64_t> ids;
    for (const auto& e : *it) {
      // Refuses 1.5 and "7" alike: an id must be an integer in the JSON itself.
      if (!e.is_number_integer()) return fail("json: cannot unmarshal into execution_ids");
      ids.push_back(e.get<std::int64_t>());
    }
    c.evidence = std::move(ids);
  }
  return c;
}

// Strict, unlike decodeTaskIDs: a single element that is not an object fails the whole list, and
// with it the load of the task that holds it.
Result<std::vector<TaskMilestone>> decodeMilestones(std::string_view text) {
  const nlohmann::json v = TRY(parseJSON(text));
  std::vector<TaskMilestone> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return failf("json: cannot unmarshal {} into Go value of type []taskMilestone", jsonKind(v));
  for (const auto& e : v) {
    if (!e.is_object()) return failf("json: cannot unmarshal {} into Go value of type taskMilestone", jsonKind(e));
    TaskMilestone m;
    TRY(readField(e, "id", m.id, KeyMatch::kFoldCase));
    TRY(readField(e, "title", m.title, KeyMatch::kFoldCase));
    TRY(readField(e, "status", m.status, KeyMatch::kFoldCase));
    TRY(readField(e, "result", m.result, KeyMatch::kFoldCase));
    TRY(readField(e, "updated_at", m.updatedAt, KeyMatch::kFoldCase));
    out.push_back(std::move(m));
  }
  return out;
}

namespace {

// A next action made up of spaces does not count, and neither do execution ids alone.
bool checkpointHasContent(const WorkCheckpoint& c) {
  auto any = [](const std::optional<std::vector<std::string>>& v) { return v && !v->empty(); };
  return !trimSpace(c.next).empty() || any(c.verified) || any(c.remaining) || any(c.blockers) || any(c.artifacts);
}

// Sorted by path, so the same set of watches gives the same order at each read.
Result<std::vector<WorkFileWatch>> loadFileWatches(WorkQuery& q, std::int64_t workID) {
  std::vector<WorkFileWatch> out;
  DBRows rows = TRY(q.query("SELECT path, condition, ready FROM work_file_watches WHERE work_id=? ORDER BY path",
                            dbArgs(workID)));
  while (rows.next()) {
    WorkFileWatch f;
    TRY(rows.scan(f.path, f.when, f.ready));
    out.push_back(std::move(f));
  }
  TRY(rows.err());
  return out;
}

// Both lists are cleared before they are filled, so a wake that is loaded again keeps no old
// entries. null stands for an empty list, while any other type is an error.
Status decodeWakeLists(WorkWake& wake, std::string_view tasks, std::string_view operations) {
  const nlohmann::json t = TRY(parseJSON(tasks));
  wake.tasks.clear();
  if (t.is_array()) {
    for (const auto& e : t) {
      WorkTaskWatch w;
      if (!e.is_object()) return fail("json: cannot unmarshal into workTaskWatch");
      TRY(readField(e, "id", w.id, KeyMatch::kFoldCase));
      TRY(readField(e, "version", w.version, KeyMatch::kFoldCase));
      wake.tasks.push_back(w);
    }
  } else if (!t.is_null()) {
    return fail("json: cannot unmarshal into []workTaskWatch");
  }
  const nlohmann::json o = TRY(parseJSON(operations));
  wake.operations.clear();
  if (o.is_array()) {
    for (const auto& e : o) {
      if (!e.is_string()) return fail("json: cannot unmarshal into []string");
      wake.operations.push_back(e.get<std::string>());
    }
  } else if (!o.is_null()) {
    return fail("json: cannot unmarshal into []string");
  }
  return {};
}

// Derives the two values that are not columns of their own: hasCheckpoint and due. A checkpoint
// text that does not decode counts as having no content here and raises no error.
void finishRecovery(WorkRecovery& r, std::string_view checkpointText) {
  auto cp = decodeWorkCheckpoint(checkpointText);
  r.hasCheckpoint = r.checkpointAt > 0 || (cp && checkpointHasContent(*cp));
  if (r.required) {
    r.due = true;
  } else if (r.actions >= 10) {
    r.due = true;
  } else {
    // With one to nine actions the time decides. With since at 1000, one action is not due at 1299
    // but is due at 1300. The test of since > 0 matters, because a start of 0 would make the
    // interval look decades long and the first action due at once.
    r.due = r.actions >= 1 && r.since > 0 && workNow() - r.since >= 300;
  }
}

// The order must match the output arguments in currentWorkWith one for one, since the values are
// assigned by position. Add a column at the same place in both.
constexpr std::string_view kPlanColumns =
    "id, session_key, goal, requirements, criteria, status, reason, checkpoint, updated_at, event_cursor, "
    "rounds_used, extensions, budget_declined, no_progress, wake_at, wake_children, wake_tasks, wake_operations, "
    "wake_match, wake_description, wake_retry_at, wake_retry_count, recovery_at, recovery_step, recovery_tool, "
    "recovery_status, checkpoint_at, checkpoint_actions, checkpoint_since, recovery_required, recovery_reviewed";

}  // namespace

// Lenient by design of its return type: text that is not a JSON array gives an empty list, and
// elements that are not integers are skipped. [3,"x",5] yields 3 and 5.
std::vector<std::int64_t> decodeTaskIDs(std::string_view text) {
  std::vector<std::int64_t> out;
  auto v = parseJSON(text);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (e.is_number_integer()) out.push_back(e.get<std::int64_t>());
  }
  return out;
}

// COUNT(*) returns a row in either case, so a missing table shows as false and not as an error.
Result<bool> workTableExists(WorkQuery& q, std::string_view table) {
  std::int64_t n = 0;
  TRY(q.queryRow("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?", dbArgs(table), n));
  return n > 0;
}

// Fails with errNoRows when the conversation has no open plan; callers test for that error. Tasks
// and events stay unset here, and workSnapshot adds them.
Result<DurableWork> currentWorkWith(WorkQuery& q, std::string_view session) {
  DurableWork w;
  std::string checkpoint, wakeTasks, wakeOps;
  WorkRecovery& r = w.recovery;
  TRY(q.queryRow(openPlanSQL(kPlanColumns), dbArgs(session), w.id, w.session, w.goal, w.requirements, w.criteria,
                 w.status, w.reason, checkpoint, w.updated, w.cursor, w.rounds, w.extensions, w.declined,
                 w.noProgress, w.wake.at, w.wake.onChildren, wakeTasks, wakeOps, w.wake.match, w.wake.description,
                 w.wake.retryAt, w.wake.retryCount, r.savedAt, r.step, r.tool, r.status, r.checkpointAt, r.actions,
                 r.since, r.required, r.reviewed));
  w.checkpoint = TRY(decodeWorkCheckpoint(checkpoint));
  TRY(decodeWakeLists(w.wake, wakeTasks, wakeOps));
  w.wake.files = TRY(loadFileWatches(q, w.id));
  // Needs the raw checkpoint text and the recovery columns read above, so it has to come after the
  // query.
  finishRecovery(r, checkpoint);
  return w;
}

namespace {

// Most conversations have no open plan, and a turn asks after it three times.
AbsentRows& conversationsWithoutOpenPlan() {
  // Allocated once and never freed, so no destructor runs at exit while another thread may still
  // use it. It is separate from the one in resetPlanPrompt, which notes conversations with no plan
  // of any status.
  static auto* rows = new AbsentRows(RowTable::agentWork);
  return *rows;
}

}  // namespace

// True means an absence has been noted. False means just "not known", so the caller still has to
// query.
bool knownWithoutOpenPlan(const Database& db, std::string_view session) {
  return conversationsWithoutOpenPlan().absent(db, session);
}

// A missing database reads like a missing plan, so callers that treat errNoRows as "nothing to do"
// need no extra case.
Result<DurableWork> currentWork(const Context& ctx, std::string_view session) {
  auto db = agentDB();
  if (!db) return fail(errNoRows());
  AbsentRows& without = conversationsWithoutOpenPlan();
  if (without.absent(*db, session)) return fail(errNoRows());
  // The ticket has to be taken before the read, not after it, so that the absence is noted against
  // the state the query started from.
  const AbsentRows::Ticket ticket = without.ticket(*db);
  PoolWorkQuery q(ctx, *db);
  auto work = currentWorkWith(q, session);
  // Other errors are not noted, since a failed read says nothing about whether a plan exists.
  if (!work && errorIs(work.error(), errNoRows())) without.noteAbsent(ticket, session);
  return work;
}

// Finds the plan by id and not by status, so it also works for a closed plan. On an error the wake
// may be partly filled.
Status loadWorkWake(const Context& ctx, std::int64_t workID, WorkWake& wake) {
  auto db = agentDB();
  if (!db) return fail("database not initialized");
  PoolWorkQuery q(ctx, *db);
  std::string tasks, ops;
  TRY(q.queryRow("SELECT wake_at, wake_children, wake_tasks, wake_operations, wake_match, wake_description, "
                 "wake_retry_at, wake_retry_count FROM agent_work WHERE id=?",
                 dbArgs(workID), wake.at, wake.onChildren, tasks, ops, wake.match, wake.description, wake.retryAt,
                 wake.retryCount));
  TRY(decodeWakeLists(wake, tasks, ops));
  wake.files = TRY(loadFileWatches(q, workID));
  return {};
}

Result<WorkRecovery> loadWorkRecovery(const Context& ctx, std::int64_t workID) {
  auto db = agentDB();
  if (!db) return fail("database not initialized");
  WorkRecovery r;
  std::string checkpoint;
  auto st = db->queryRow(ctx,
                         "SELECT recovery_at, recovery_step, recovery_tool, recovery_status, checkpoint_at, "
                         "checkpoint_actions, checkpoint_since, recovery_required, recovery_reviewed, checkpoint "
                         "FROM agent_work WHERE id=?",
                         dbArgs(workID), r.savedAt, r.step, r.tool, r.status, r.checkpointAt, r.actions, r.since,
                         r.required, r.reviewed, checkpoint);
  finishRecovery(r, checkpoint);
  if (!st) return fail(st.error());
  return r;
}

// Without an owner all tasks of the plan are returned. The order by id is what lets the prompt's
// stable partition keep tasks in creation order.
Result<std::vector<WorkTask>> loadWorkTasksWith(WorkQuery& q, std::int64_t workID,
                                               std::optional<std::string_view> owner) {
  std::vector<WorkTask> out;
  std::string sql =
      "SELECT id, work_id, subject, description, status, blocked_by, acceptance, progress, result, child_session, "
      "updated_at, milestones FROM agent_tasks WHERE work_id=?";
  DBArgs args = dbArgs(workID);
  if (owner) {
    sql += " AND owner_session=?";
    // Copied into a string, so the argument list does not depend on the lifetime of the caller's
    // view.
    args.emplace_back(std::string(*owner));
  }
  DBRows rows = TRY(q.query(sql + " ORDER BY id", args));
  while (rows.next()) {
    WorkTask t;
    std::string blocked, milestones;
    TRY(rows.scan(t.id, t.workID, t.subject, t.description, t.status, blocked, t.criteria, t.progress, t.result,
                  t.child, t.updated, milestones));
    t.blockedBy = decodeTaskIDs(blocked);
    // A broken milestone list fails the whole load, whereas a broken blocked_by above reads as no
    // blockers.
    t.milestones = TRY(decodeMilestones(milestones));
    out.push_back(std::move(t));
  }
  TRY(rows.err());
  return out;
}

Result<std::vector<WorkTask>> loadWorkTasks(const Context& ctx, std::int64_t workID) {
  auto db = agentDB();
  if (!db) return fail("database not initialized");
  PoolWorkQuery q(ctx, *db);
  return loadWorkTasksWith(q, workID);
}

// Returns the events after the given id, oldest first and at most 100 at a time. With a cursor of
// 40 the first one can be event 41; a caller that wants more passes the last id it received.
Result<std::vector<WorkEvent>> workEvents(const Context& ctx, std::int64_t workID, std::int64_t after) {
  auto db = agentDB();
  if (!db) return fail("database not initialized");
  std::vector<WorkEvent> out;
  DBRows rows = TRY(db->query(ctx,
                              "SELECT id, kind, child_session, result_file, result, created_at FROM "
                              "agent_work_events WHERE work_id=? AND id>? ORDER BY id LIMIT 100",
                              dbArgs(workID, after)));
  while (rows.next()) {
    WorkEvent e;
    std::string file;
    TRY(rows.scan(e.id, e.kind, e.child, file, e.result, e.created));
    if (!file.empty() && file != "null") {
      // A report file that does not decode is left out; the event itself still counts.
      if (auto v = parseOrderedJSON(file)) e.resultFile = std::move(*v);
    }
    out.push_back(std::move(e));
  }
  TRY(rows.err());
  return out;
}

// Fails when the plan, its tasks or the external results cannot be read. A failure of the events
// alone is put in eventsError, and the plan comes back with an empty event list; external results
// are not loaded in that case.
Result<WorkSnapshot> workSnapshot(const Context& ctx, std::string_view session) {
  WorkSnapshot s{.work = TRY(currentWork(ctx, session)), .eventsError = std::nullopt};
  s.work.tasks = TRY(loadWorkTasks(ctx, s.work.id));
  // The plan's own cursor is the starting point, so just the unread events are fetched.
  auto events = workEvents(ctx, s.work.id, s.work.cursor);
  if (!events) {
    s.eventsError = events.error();
    s.work.events = std::vector<WorkEvent>{};
    return s;
  }
  s.work.events = std::move(*events);
  s.work.externalResults = TRY(workExternalResults(ctx, session, s.work.wake));
  return s;
}

// True for an open plan whose status is one of those listed. No database, a failed query and no
// open plan all answer false, so the caller cannot tell them apart.
bool workRuntimeActive(const Context& ctx, std::string_view session) {
  auto db = agentDB();
  if (!db) return false;
  std::string status;
  if (!db->queryRow(ctx, openPlanSQL("status"), dbArgs(session), status)) return false;
  static constexpr std::string_view kAutomatic[] = {"active",     "running",    "continuing",     "waiting_children",
                                                    "recovering", "retry_wait", "restart_pending"};
  return std::find(std::begin(kAutomatic), std::end(kAutomatic), status) != std::end(kAutomatic);
}

// Returns the id of the open plan or creates one from the goal. An empty session gives 0, meaning
// no plan, without touching the database. The goal is used just for a new plan; an existing one
// keeps its own.
Result<std::int64_t> ensureWorkTx(WorkQuery& q, std::string_view session, std::string_view goal) {
  if (session.empty()) return 0;
  std::int64_t id = 0;
  auto found = q.queryRow(openPlanSQL("id"), dbArgs(session), id);
  if (found) return id;
  // Just a missing row may lead on to the insert. Going on after another read error could create a
  // second plan beside one that exists.
  if (!errorIs(found.error(), errNoRows())) return fail(found.error());
  if (trimSpace(goal).empty()) return fail("work goal is required");
  // OR IGNORE leaves an existing session row as it is, so this can run for old and new
  // conversations alike.
  TRY(q.exec("INSERT OR IGNORE INTO session_meta(session_key) VALUES(?)", dbArgs(session)));
  const DBExecResult inserted =
      TRY(q.exec("INSERT INTO agent_work(session_key, goal) VALUES(?, ?)", dbArgs(session, goal)));
  id = inserted.lastInsertID;
  // Project-process runs come with their subsystem; until the table exists there are none.
  if (TRY(workTableExists(q, "process_runs"))) {
    // Adopts runs that started before the plan did. The test for work_id=0 keeps runs of another
    // plan where they are, and finished runs are not linked afterwards.
    TRY(q.exec("UPDATE process_runs SET work_id=? WHERE session_key=? AND work_id=0 AND state IN "
               "('accepted','starting','running')",
               dbArgs(id, session)));
  }
  return id;
}

// The INSERT takes its plan id from a SELECT, so a conversation without an open plan adds no row
// and still succeeds. OR IGNORE makes a repeated call for a linked step harmless.
Status recordWorkExecution(DBTx& tx, const Context& ctx, std::string_view session, std::int64_t stepID) {
  TRY(tx.exec(ctx,
              "INSERT OR IGNORE INTO agent_work_execution(step_id, work_id) SELECT ?, id FROM agent_work "
              "WHERE session_key=? AND status NOT IN ('completed','cancelled')",
              dbArgs(stepID, session)));
  return {};
}

// Lists steps of the plan whose outcome is unknown: pending or canceled, not reconciled, and not
// from an exempt tool. A caller with nothing to exclude passes 0.
Result<std::vector<std::int64_t>> unresolvedWorkExecutionsWith(WorkQuery& q, std::int64_t workID,
                                                               std::int64_t excluded) {
  const std::string filter = fmt::format(
      "e.work_id=? AND e.reconciled=0 AND e.step_id<>? AND s.status IN ('pending','canceled') AND "
      "s.tool_name NOT IN ({})",
      kUnresolvedExempt);
  // The same filter is applied to the live and the deleted steps, so deleting a conversation's
  // steps does not hide an unknown outcome. UNION also removes an id found in both tables, and
  // ORDER BY 1 sorts the combined result.
  const std::string sql = fmt::format(
      "SELECT e.step_id FROM agent_work_execution e JOIN conversation_tool_steps s ON s.id=e.step_id WHERE {0} "
      "UNION SELECT e.step_id FROM agent_work_execution e JOIN conversation_tool_steps_deleted s ON "
      "s.id=e.step_id WHERE {0} ORDER BY 1",
      filter);
  std::vector<std::int64_t> out;
  // The filter appears twice in the SQL, so its two parameters are bound twice, in the same order.
  DBRows rows = TRY(q.query(sql, dbArgs(workID, excluded, workID, excluded)));
  while (rows.next()) {
    std::int64_t id = 0;
    TRY(rows.scan(id));
    out.push_back(id);
  }
  TRY(rows.err());
  return out;
}

Result<std::vector<std::int64_t>> unresolvedWorkExecutions(const Context& ctx, std::int64_t workID,
                                                           const std::vector<std::int64_t>& exclude) {
  auto db = agentDB();
  if (!db) return fail("database not initialized");
  PoolWorkQuery q(ctx, *db);
  return unresolvedWorkExecutionsWith(q, workID, exclude.empty() ? 0 : exclude.front());
}

// Depends on the order of the ids as well as on their values; the query above returns them sorted,
// so the same set gives the same token.
std::string unknownWorkToken(const std::vector<std::int64_t>& ids) {
  return dumpJSON(nlohmann::json(ids));
}

// Separated by spaces for use in messages: 3 and 7 give "[3 7]", and no ids give "[]".
std::string workIDList(const std::vector<std::int64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

// Both tables must be there. Callers ask first because a query that names a missing table fails
// when SQLite prepares it.
Result<bool> workChildTablesPresent(WorkQuery& q) {
  return TRY(workTableExists(q, "session_subagents")) && TRY(workTableExists(q, "session_subagent_context"));
}

// The part of the completion check that concerns evidence alone. validateTaskFinishScope uses it
// by itself when the plan stays open, so open tasks must not be tested here.
Status validateWorkCompletionEvidenceWith(WorkQuery& q, const DurableWork& work) {
  if (work.recovery.required)
    return fail("Reconcile saved execution history and save a recovery checkpoint before declaring completion");
  const auto ids = TRY(unresolvedWorkExecutionsWith(q, work.id, 0));
  if (!ids.empty()) return failf("Execution outcomes {} require reconciliation before completing", workIDList(ids));
  return {};
}

// Checks evidence, then open tasks, then running children, then the checkpoint, and reports the
// first obstacle it meets.
Status validateWorkCompletionWith(WorkQuery& q, const DurableWork& work) {
  TRY(validateWorkCompletionEvidenceWith(q, work));
  std::int64_t open = 0;
  TRY(q.queryRow("SELECT COUNT(*) FROM agent_tasks WHERE work_id=? AND status NOT IN ('completed','cancelled')",
                 dbArgs(work.id), open));
  if (open > 0) {
    return failf(
        "{} saved task(s) remain, including any child results awaiting review. Inspect task_list and "
        "verify/update them before completing",
        open);
  }
  // Needed even when no task is open: a task may be marked completed or cancelled while its child
  // session is still queued, running or waiting for input.
  if (TRY(workChildTablesPresent(q))) {
    std::int64_t running = 0;
    TRY(q.queryRow("SELECT COUNT(*) FROM agent_tasks t JOIN session_subagents s ON s.session_key=t.child_session "
                   "WHERE t.work_id=? AND t.child_session<>'' AND s.status IN ('queued','running','waiting_input')",
                   dbArgs(work.id), running));
    if (running > 0) return failf("{} delegated task(s) are still running or need input", running);
  }
  auto nonEmpty = [](const std::optional<std::vector<std::string>>& v) { return v && !v->empty(); };
  // The checkpoint is tested apart from the tasks, since it can name remaining work that never
  // became a task.
  if (nonEmpty(work.checkpoint.remaining) || nonEmpty(work.checkpoint.blockers))
    return fail("Saved checkpoint still has remaining work or blockers; reconcile it before completion");
  return {};
}

// Without an open plan there is nothing to verify, so the answer is success. Other read errors are
// passed on and do not count as complete.
Status validateWorkCompletion(const Context& ctx, std::string_view session) {
  auto work = currentWork(ctx, session);
  if (!work) {
    if (errorIs(work.error(), errNoRows())) return {};
    return fail(work.error());
  }
  auto db = agentDB();
  if (!db) return {};
  PoolWorkQuery q(ctx, *db);
  return validateWorkCompletionWith(q, *work);
}

// Decides what a turn must prove before it ends. Under any scope but current_request, a
// "completed" outcome needs the full plan check and other outcomes pass. Under current_request the
// plan may keep open tasks, but it must have existed before the turn and still be the same one.
Status validateTaskFinishScope(const Context& ctx, std::string_view session, const TaskFinishScope& finish,
                               std::int64_t preexistingWorkID) {
  if (finish.scope != "current_request") {
    if (finish.outcome == "completed") return validateWorkCompletion(ctx, session);
    return {};
  }
  if (preexistingWorkID == 0) {
    return fail(
        "current_request is only available for a new user request alongside a pre-existing saved plan; use "
        "saved_work for this task");
  }
  auto work = currentWork(ctx, session);
  if (!work) return fail("Cannot inspect the pre-existing saved plan: " + work.error().text());
  // If the turn began with plan 5 and plan 6 is now open, the narrower scope no longer applies,
  // because the open plan is not the one that was set aside.
  if (work->id != preexistingWorkID)
    return fail("The saved plan changed during this turn; use saved_work to check completion");
  if (finish.outcome != "completed") return {};
  auto db = agentDB();
  if (!db) return {};
  PoolWorkQuery q(ctx, *db);
  // Open tasks and remaining steps are allowed here, but an action with an unknown outcome still
  // blocks a claim of completion.
  return validateWorkCompletionEvidenceWith(q, *work);
}

// Ties a child session to a task of the parent's plan inside the caller's transaction. If the
// parent has no open plan, one is created with the title as its goal, so a blank title fails in
// that case.
Status linkWorkChild(const Context& ctx, DBTx& tx, std::string_view parent, std::string_view child,
                     std::string_view title, std::string_view instruction, std::optional<std::int64_t> taskID) {
  TxWorkQuery q(ctx, tx);
  const std::int64_t workID = TRY(ensureWorkTx(q, parent, title));
  if (taskID) {
    const DBExecResult r =
        TRY(q.exec("UPDATE agent_tasks SET child_session=?, status='in_progress', updated_at=datetime('now') "
                   "WHERE id=? AND owner_session=? AND work_id=? AND child_session='' AND status IN "
                   "('pending','in_progress') AND blocked_by='[]'",
                   dbArgs(child, *taskID, parent, workID)));
    // Zero changed rows covers each refused case at once: wrong id, other owner or plan, already
    // assigned, blocked or closed.
    if (r.rowsAffected == 0)
      return fail("task_id must be an unblocked, unassigned task in this conversation's active work");
    return {};
  }
  // Without a task id the delegation gets a task of its own, already in progress, so the open-task
  // check holds the plan open until the child's result has been dealt with.
  TRY(q.exec("INSERT INTO agent_tasks(owner_session, work_id, subject, description, status, child_session) "
             "VALUES(?, ?, ?, ?, 'in_progress', ?)",
             dbArgs(parent, workID, title, instruction, child)));
  return {};
}

}  // namespace kelto
