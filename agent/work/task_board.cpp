// The task tools: create, update, get and list over agent_tasks, each change one transaction.
#include "work/task_board.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "voice/helper_client.hpp"

namespace kelto {
namespace {

using nlohmann::json;

constexpr size_t kCreateLimit = 24000;
constexpr size_t kUpdateLimit = 32000;
// milestoneSchema repeats this number as maxItems, and prepareMilestones names it in its error
// text, so the three must change together. The limits below are in bytes, measured after trimming.
constexpr size_t kMaxMilestones = 24;
constexpr size_t kMilestoneIDLimit = 80;
constexpr size_t kMilestoneTitleLimit = 500;
constexpr size_t kMilestoneResultLimit = 2000;

// Shared by tasks and milestones; the tool schemas list the same five words separately, so a new
// status has to be added in each place.
constexpr std::string_view kSettable[] = {"pending", "in_progress", "completed", "blocked", "cancelled"};

bool settable(std::string_view status) {
  return std::find(std::begin(kSettable), std::end(kSettable), status) != std::end(kSettable);
}

const json* member(const json& obj, std::string_view key) { return workInputMember(obj, key); }

// A JSON null is taken as an empty object, so its fields count as absent and the caller's own
// checks for a subject or an id decide. Any other non-object is refused with an error naming the
// type.
Result<json> decodeInput(std::string_view input, std::string_view type) {
  json v = TRY(parseJSON(input));
  if (v.is_null()) return json::object();
  if (!v.is_object()) return failf("json: cannot unmarshal {} into Go value of type work.{}", jsonKind(v), type);
  return v;
}

// An absent key gives an empty optional, which is not the same as an empty string: on update the
// first leaves the column alone and the second overwrites it. A value of another type is an error
// and is not converted.
Result<std::optional<std::string>> optionalText(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  if (!v) return std::optional<std::string>{};
  if (!v->is_string()) return failf("json: cannot unmarshal {} into Go struct field .{} of type string", jsonKind(*v), key);
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<std::vector<std::int64_t>>> optionalIDs(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  if (!v) return std::optional<std::vector<std::int64_t>>{};
  if (!v->is_array()) return failf("json: cannot unmarshal {} into Go struct field .{} of type []int64", jsonKind(*v), key);
  std::vector<std::int64_t> ids;
  for (const json& e : *v) {
    if (!e.is_number_integer()) return failf("json: cannot unmarshal {} into Go struct field .{} of type int64", jsonKind(e), key);
    ids.push_back(e.get<std::int64_t>());
  }
  return std::optional<std::vector<std::int64_t>>(std::move(ids));
}

// Only the JSON types are checked here. A milestone without a title or status comes out with empty
// strings, and prepareMilestones refuses it later.
Result<std::optional<std::vector<TaskMilestone>>> optionalMilestones(const json& obj) {
  const json* v = member(obj, "milestones");
  if (!v) return std::optional<std::vector<TaskMilestone>>{};
  if (!v->is_array()) return failf("json: cannot unmarshal {} into Go struct field .milestones of type []work.taskMilestone", jsonKind(*v));
  std::vector<TaskMilestone> out;
  for (const json& e : *v) {
    if (!e.is_object()) return failf("json: cannot unmarshal {} into Go value of type work.taskMilestone", jsonKind(e));
    TaskMilestone m;
    TRY(readField(e, "id", m.id, KeyMatch::kFoldCase));
    TRY(readField(e, "title", m.title, KeyMatch::kFoldCase));
    TRY(readField(e, "status", m.status, KeyMatch::kFoldCase));
    TRY(readField(e, "result", m.result, KeyMatch::kFoldCase));
    out.push_back(std::move(m));
  }
  return std::optional<std::vector<TaskMilestone>>(std::move(out));
}

// An empty list must come out as exactly [], because unblockTasksTx compares the column's text
// with '[]' to find tasks that no longer wait.
std::string idsJSON(const std::vector<std::int64_t>& ids) { return dumpJSON(json(ids)); }

// Two first calls of one conversation may both find no plan; the loser's insert meets the
// one-open-plan index, and the whole call runs again to find the winner's plan.
bool lostPlanRace(const Error& err) {
  const auto* d = errorAs<DBErrorDetail>(err);
  // 23505 is PostgreSQL's unique violation and 2067 is SQLite's. The index itself is not examined,
  // so any broken unique constraint in the call leads to another run.
  return d && (d->sqlstate == "23505" || d->sqliteCode == 2067);
}

// Calls racing on one board under heavy load can outlast one run's serialisation retries; the
// transaction was rolled back, so the whole call runs again.
bool lostSerialisation(const Error& err) {
  const auto* d = errorAs<DBErrorDetail>(err);
  // 40001 is PostgreSQL's serialisation failure and 40P01 its deadlock; both mean that the
  // transaction may succeed if started again.
  return d && (d->sqlstate == "40001" || d->sqlstate == "40P01");
}

// Runs the call at most three times, each through retryDatabaseTransaction, which may retry within
// one attempt. `once` must therefore do all its reading and checking anew and leave no effect
// outside its transaction, since it can run several times for one tool call. The answer is set
// only by a run that succeeded.
Status runWhole(const std::function<Result<std::string>()>& once, std::string& answer) {
  Status st;
  for (int attempt = 0; attempt < 3; ++attempt) {
    st = retryDatabaseTransaction(Context::background(), [&]() -> Status {
      answer = TRY(once());
      return {};
    });
    // A success and an ordinary refusal, such as a missing subject, both return at once; only the
    // two lost races go round again. After the third loss the last error is returned.
    if (st || !(lostPlanRace(st.error()) || lostSerialisation(st.error()))) return st;
  }
  return st;
}

}  // namespace

json milestoneSchema() {
  const json status = {{"type", "string"}, {"enum", {"pending", "in_progress", "completed", "blocked", "cancelled"}}};
  return {{"type", "array"},
          {"maxItems", 24},
          {"description",
           "Full replacement list of small intermediate deliverables for this task. Keep existing ids and completed "
           "results, update it after each verified step, and never include secrets."},
          {"items",
           {{"type", "object"},
            {"properties",
             {{"id", {{"type", "string"}, {"description", "Stable unique ID within this task"}}},
              {"title", {{"type", "string"}}},
              {"status", status},
              {"result", {{"type", "string"}, {"description", "Concrete result/evidence; required for completed milestones"}}}}},
            {"required", {"id", "title", "status"}}}}};
}

namespace {

std::vector<ToolDefinition> buildTaskToolDefinitions() {
  const json status = {{"type", "string"},
                       {"enum", {"pending", "in_progress", "completed", "blocked", "cancelled"}},
                       {"description", "New status"}};
  const json ids = {{"type", "array"}, {"items", {{"type", "integer"}}}};
  json blockedCreate = ids;
  blockedCreate["description"] = "IDs of tasks that must complete before this one can start";
  json blockedUpdate = ids;
  blockedUpdate["description"] = "Replace blocked_by list";
  return {
      {.name = "task_create",
       .description =
           "Create a task in your internal task list to break multi-step work into trackable steps before you "
           "start. Use it for work with two or more steps, complex investigations or fixes, many tool calls, or "
           "work that may outlive a context compaction; skip it for one-shot questions, single-file edits and "
           "read-only checks. Workflow: create all tasks up front with their dependencies, set a task to "
           "in_progress before working on it, break long tasks into milestones and keep them updated, set it to "
           "completed when done, then move to the next unblocked task. Tasks survive compaction, and task_list "
           "shows what is done.",
       .inputSchema = {{"type", "object"},
                       {"properties",
                        {{"subject", {{"type", "string"}, {"description", "Short imperative title, e.g. 'Add JWT auth middleware'"}}},
                         {"description", {{"type", "string"}, {"description", "Detailed requirements and approach"}}},
                         {"acceptance_criteria", {{"type", "string"}, {"description", "Required checks before completion"}}},
                         {"blocked_by", blockedCreate},
                         {"milestones", milestoneSchema()}}},
                       {"required", {"subject"}}}},
      {.name = "task_update",
       .description =
           "Update a task's status or details: set in_progress before you work on it and completed when it is "
           "done (pending → in_progress → completed, or blocked). After each verified change record small "
           "milestones and concrete progress, so that task_list reflects reality after a compaction.",
       .inputSchema = {{"type", "object"},
                       {"properties",
                        {{"id", {{"type", "integer"}, {"description", "Task ID"}}},
                         {"status", status},
                         {"milestones", milestoneSchema()},
                         {"subject", {{"type", "string"}, {"description", "Updated subject (optional)"}}},
                         {"progress", {{"type", "string"}, {"description", "Concrete latest progress and next action"}}},
                         {"result",
                          {{"type", "string"},
                           {"description",
                            "Verified result and acceptance checks; required for completion, including parent review "
                            "of child results"}}},
                         {"acceptance_criteria", {{"type", "string"}}},
                         {"description", {{"type", "string"}, {"description", "Updated description (optional)"}}},
                         {"blocked_by", blockedUpdate}}},
                       {"required", {"id"}}}},
      {.name = "task_get",
       .description = "Get one task with its description and dependencies.",
       .inputSchema = {{"type", "object"},
                       {"properties", {{"id", {{"type", "integer"}, {"description", "Task ID"}}}}},
                       {"required", {"id"}}}},
      {.name = "task_list",
       .description =
           "List your tasks with their status, ordered by id. Use it at the start of complex work, after a "
           "compaction, before starting a new step and for progress summaries; completed steps stay available "
           "until the conversation is deleted.",
       .inputSchema = {{"type", "object"},
                       {"properties",
                        {{"include_completed", {{"type", "boolean"}, {"description", "Include completed tasks (default true)"}}}}}}},
  };
}

}  // namespace

std::vector<ToolDefinition> taskToolDefinitions() {
  return toolDefinitionsBuiltOnce<buildTaskToolDefinitions>();
}

// Fails at the first id that is not the conversation's. A missing task and one owned by another
// conversation give the same message. With an empty list only the database handle is checked.
Status validateTaskScope(const Context& ctx, std::string_view session, const std::vector<std::int64_t>& ids) {
  auto db = agentDB();
  if (!db) return fail("database not initialized");
  for (std::int64_t id : ids) {
    std::int64_t n = 0;
    TRY(db->queryRow(ctx, "SELECT COUNT(*) FROM agent_tasks WHERE id=? AND owner_session=?", dbArgs(id, session), n));
    if (n != 1) return failf("Task #{} is not available in this conversation's task board", id);
  }
  return {};
}

// Checks the requested ids in order and returns those still to wait for, without duplicates or
// completed tasks. With 3 pending and 4 completed, a request of {3, 4, 3} returns {3}. A
// dependency that is unknown, in another piece of work or cancelled fails the whole call. ownID is
// 0 for a task not yet inserted; nothing can depend on it, so the cycle walk is skipped.
Result<std::vector<std::int64_t>> taskDependencies(const Context& ctx, DBTx& tx, std::string_view session,
                                                   std::int64_t workID, std::int64_t ownID,
                                                   const std::vector<std::int64_t>& requested) {
  // The conversation's dependency graph, read once and only when a cycle is possible.
  std::optional<std::unordered_map<std::int64_t, std::vector<std::int64_t>>> graph;
  auto loadGraph = [&]() -> Status {
    graph.emplace();
    DBRows rows = TRY(tx.query(ctx, "SELECT id, blocked_by FROM agent_tasks WHERE owner_session=?", dbArgs(session)));
    while (rows.next()) {
      std::int64_t id = 0;
      std::string blocked;
      TRY(rows.scan(id, blocked));
      (*graph)[id] = decodeTaskIDs(blocked);
    }
    return rows.err();
  };
  std::vector<std::int64_t> out;
  for (std::int64_t dep : requested) {
    if (ownID > 0 && dep == ownID) return fail("A task cannot depend on itself");
    std::string status;
    auto st = tx.queryRow(ctx, "SELECT status FROM agent_tasks WHERE id=? AND owner_session=? AND work_id=?",
                          dbArgs(dep, session, workID), status);
    if (!st) {
      if (errorIs(st.error(), errNoRows())) return failf("Dependency #{} is not in this conversation's current work", dep);
      return fail(st.error());
    }
    // Only a completion takes an id off a waiting list, so a task waiting on a cancelled one would
    // stay blocked.
    if (status == "cancelled") return failf("Dependency #{} was cancelled; revise the plan explicitly", dep);
    if (ownID > 0) {
      if (!graph) TRY(loadGraph());
      // Visited set and explicit stack: stored rows may already hold a cycle that does not pass
      // through this task, and it must end the walk rather than recurse for ever.
      std::unordered_set<std::int64_t> seen{dep};
      // Follows blocked_by from the dependency onwards, looking for the task itself. For task 5
      // asking to wait for 3, with 3 waiting for 4 and 4 for 5, the stack goes 3, then 4, and
      // meets 5: a cycle.
      std::vector<std::int64_t> stack{dep};
      while (!stack.empty()) {
        const std::int64_t at = stack.back();
        stack.pop_back();
        auto it = graph->find(at);
        if (it == graph->end()) continue;
        for (std::int64_t next : it->second) {
          if (next == ownID) return fail("Dependency would create a cycle");
          if (seen.insert(next).second) stack.push_back(next);
        }
      }
    }
    if (status == "completed" || std::find(out.begin(), out.end(), dep) != out.end()) continue;
    out.push_back(dep);
  }
  return out;
}

// Takes completedID out of every blocked task's list in the conversation, then frees tasks whose
// list is empty. When 4 completes, a task waiting on [4,6] keeps [6] and stays blocked, and one
// waiting on [4] gets [] and becomes pending. The caller runs this in the transaction that
// completes the task, so no reader sees one without the other.
Status unblockTasksTx(const Context& ctx, DBTx& tx, std::int64_t completedID, std::string_view session) {
  std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> waiting;
  {
    // The changes are gathered first and the cursor ends with this block, so no update runs while
    // the same transaction is still reading these rows.
    DBRows rows = TRY(tx.query(ctx, "SELECT id, blocked_by FROM agent_tasks WHERE owner_session=? AND status='blocked'",
                               dbArgs(session)));
    while (rows.next()) {
      std::int64_t id = 0;
      std::string blocked;
      TRY(rows.scan(id, blocked));
      std::vector<std::int64_t> deps = decodeTaskIDs(blocked);
      if (std::find(deps.begin(), deps.end(), completedID) == deps.end()) continue;
      std::erase(deps, completedID);
      waiting.emplace_back(id, std::move(deps));
    }
    TRY(rows.err());
  }
  for (const auto& [id, deps] : waiting) {
    TRY(tx.exec(ctx, "UPDATE agent_tasks SET blocked_by=?, updated_at=datetime('now') WHERE id=?",
                dbArgs(idsJSON(deps), id)));
  }
  // Blocked tasks that have a child session are left blocked, even when nothing remains in their
  // list.
  TRY(tx.exec(ctx,
              "UPDATE agent_tasks SET status='pending', updated_at=datetime('now') WHERE owner_session=? AND "
              "status='blocked' AND blocked_by='[]' AND child_session=''",
              dbArgs(session)));
  return {};
}

// Turns the given list into the text to store: trims, checks, redacts and stamps each milestone.
// storedJSON supplies only earlier times. taskStatus is the status the task is about to have, not
// the one it has now, which is how unfinished milestones stop a completion.
Result<std::string> prepareMilestones(std::string_view session, const std::vector<TaskMilestone>& milestones,
                                      std::string_view storedJSON, std::string_view taskStatus) {
  if (milestones.size() > kMaxMilestones) return fail("Use at most 24 milestones per task");
  // Only for their times: a stored list that does not decode keeps none.
  std::vector<TaskMilestone> stored = decodeMilestones(storedJSON).value_or(std::vector<TaskMilestone>{});
  std::vector<TaskMilestone> out;
  std::unordered_set<std::string> ids;
  const std::int64_t now = workNow();
  for (const TaskMilestone& in : milestones) {
    TaskMilestone m{.id = std::string(trimSpace(in.id)),
                    .title = std::string(trimSpace(in.title)),
                    .status = in.status,
                    .result = std::string(trimSpace(in.result)),
                    .updatedAt = now};
    // Sizes are taken after trimming, so a title of spaces counts as empty, and ids that differ
    // only in outer spaces count as duplicates.
    if (m.id.empty() || m.id.size() > kMilestoneIDLimit || ids.contains(m.id) || m.title.empty() ||
        m.title.size() > kMilestoneTitleLimit || m.result.size() > kMilestoneResultLimit) {
      return fail("Milestones need unique IDs, titles up to 500 bytes and results up to 2,000 bytes");
    }
    ids.insert(m.id);
    if (!settable(m.status)) return fail("Invalid milestone status");
    if (m.status == "completed" && m.result.empty()) return failf("Completed milestone {} requires verified result", m.id);
    if (taskStatus == "completed" && m.status != "completed" && m.status != "cancelled")
      return failf("Finish milestone {} before completing the task", m.id);
    // Redaction comes before the comparison because the stored texts were redacted too. Comparing
    // the raw text would make an unchanged milestone with a redacted result look new each time.
    m.title = redactSubagentReport(session, m.title);
    m.result = redactSubagentReport(session, m.result);
    for (const TaskMilestone& s : stored) {
      // Every field must match for the old time to survive. Resending a milestone unchanged keeps
      // its time; moving it from in_progress to completed gives it the current one.
      if (s.id == m.id && s.title == m.title && s.status == m.status && s.result == m.result) m.updatedAt = s.updatedAt;
    }
    out.push_back(std::move(m));
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const TaskMilestone& m : out) list.push_back(toJSON(m));
  return marshalGoCompact(list);
}

// One attempt at a create, run again as a whole by executeTaskCreateScoped. Finding the plan,
// checking dependencies and inserting share one serializable transaction, so a dependency cannot
// complete between its check and the insert and leave the new task waiting for it.
Result<std::string> executeTaskCreateScopedOnce(std::string_view input, std::string_view session) {
  const json in = TRY(decodeInput(input, "taskCreateInput"));
  const std::string subject = TRY(optionalText(in, "subject")).value_or("");
  const std::string description = TRY(optionalText(in, "description")).value_or("");
  const std::string criteria = TRY(optionalText(in, "acceptance_criteria")).value_or("");
  const std::vector<std::int64_t> blockedBy = TRY(optionalIDs(in, "blocked_by")).value_or(std::vector<std::int64_t>{});
  const std::vector<TaskMilestone> milestones = TRY(optionalMilestones(in)).value_or(std::vector<TaskMilestone>{});
  if (trimSpace(subject).empty() || input.size() > kCreateLimit)
    return fail("subject is required; task must fit within 24,000 bytes");
  auto db = agentDB();
  if (!db) return fail("database not initialized");
  const Context ctx = Context::background();
  DBTx tx = TRY(db->begin(ctx, {.isolation = DBIsolation::serializable}));
  // Changes no value; it puts a write ahead of the reads. On SQLite this takes the write lock
  // before the board is read, so the transaction need not upgrade from a read, which can fail when
  // another writer got in first.
  TRY(tx.exec(ctx, "UPDATE agent_tasks SET id=id WHERE owner_session=?", dbArgs(session)));
  TxWorkQuery q(ctx, tx);
  const std::string redactedSubject = redactSubagentReport(session, subject);
  // Must come before the dependency check, which accepts only tasks of this same work id.
  const std::int64_t workID = TRY(ensureWorkTx(q, session, redactedSubject));
  const std::vector<std::int64_t> deps = TRY(taskDependencies(ctx, tx, session, workID, 0, blockedBy));
  const std::string status = deps.empty() ? "pending" : "blocked";
  const std::string ms = TRY(prepareMilestones(session, milestones, "[]", status));
  const DBExecResult inserted = TRY(tx.exec(
      ctx,
      "INSERT INTO agent_tasks(owner_session, work_id, subject, description, acceptance, status, blocked_by, "
      "milestones) VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
      dbArgs(session, workID, redactedSubject, redactSubagentReport(session, description),
             redactSubagentReport(session, criteria), status, idsJSON(deps), ms)));
  TRY(tx.commit());
  return fmt::format("Task #{} created: {} [{}] (work_id={})", inserted.lastInsertID, subject, status, workID);
}

Result<std::string> executeTaskCreateScoped(std::string_view input, std::string_view session) {
  std::string answer;
  TRY(runWhole([&] { return executeTaskCreateScopedOnce(input, session); }, answer));
  return answer;
}

// One attempt at an update. The fields are decoded before the transaction starts, and the checks
// come before the main UPDATE, so a refused call changes nothing. Fields absent from the input
// keep their stored values, apart from blocked_by and the milestones, which are written back after
// being checked again.
Result<std::string> executeTaskUpdateScopedOnce(std::string_view input, std::string_view session) {
  const json in = TRY(decodeInput(input, "taskUpdateInput"));
  std::int64_t id = 0;
  TRY(readField(in, "id", id, KeyMatch::kFoldCase));
  const auto status = TRY(optionalText(in, "status"));
  const auto subject = TRY(optionalText(in, "subject"));
  const auto progress = TRY(optionalText(in, "progress"));
  const auto result = TRY(optionalText(in, "result"));
  const auto criteria = TRY(optionalText(in, "acceptance_criteria"));
  const auto description = TRY(optionalText(in, "description"));
  const auto blockedBy = TRY(optionalIDs(in, "blocked_by"));
  const auto milestones = TRY(optionalMilestones(in));
  if (id < 1 || input.size() > kUpdateLimit) return fail("Valid id required; update must fit within 32,000 bytes");
  auto db = agentDB();
  if (!db) return fail("database not initialized");
  const Context ctx = Context::background();
  DBTx tx = TRY(db->begin(ctx, {.isolation = DBIsolation::serializable}));
  TRY(tx.exec(ctx, "UPDATE agent_tasks SET id=id WHERE id=?", dbArgs(id)));

  std::int64_t workID = 0;
  std::string current, child, storedResult, storedBlocked, storedMilestones;
  auto found = tx.queryRow(ctx,
                           "SELECT work_id, status, child_session, result, blocked_by, milestones FROM agent_tasks "
                           "WHERE id=? AND owner_session=?",
                           dbArgs(id, session), workID, current, child, storedResult, storedBlocked, storedMilestones);
  if (!found) {
    if (errorIs(found.error(), errNoRows())) return failf("Task #{} is not in this conversation", id);
    return fail(found.error());
  }
  // A work id of 0 means the task hangs on no plan, so there is no plan status to check. Otherwise
  // a plan whose row is gone is treated like a closed one.
  if (workID > 0) {
    std::string planStatus;
    auto plan = tx.queryRow(ctx, "SELECT status FROM agent_work WHERE id=?", dbArgs(workID), planStatus);
    if (!plan && !errorIs(plan.error(), errNoRows())) return fail(plan.error());
    if (!plan || workStatusClosed(planStatus)) return fail("Work is already completed or cancelled; start a new plan");
  }
  // The stored list is checked again even when the caller sends none. This drops dependencies
  // completed meanwhile, and it also means that one cancelled meanwhile stops the update until a
  // new blocked_by is sent.
  const std::vector<std::int64_t> deps =
      TRY(taskDependencies(ctx, tx, session, workID, id, blockedBy ? *blockedBy : decodeTaskIDs(storedBlocked)));
  if (status && !settable(*status)) return fail("Invalid task status");
  const std::string next = status ? *status : current;
  // deps holds only unfinished tasks, so a non-empty list is enough to refuse. Passing blocked_by
  // as [] in the same call clears it first.
  if (!deps.empty() && (next == "in_progress" || next == "completed"))
    return fail("Complete dependencies before starting or completing this step");
  // An omitted result falls back to the stored one, so a task may be completed on a result
  // recorded earlier, unless it has a child session.
  const std::string newResult = result ? std::string(trimSpace(*result)) : storedResult;
  if (workID > 0 && next == "completed" && trimSpace(newResult).empty())
    return fail("Completion requires result: describe verified acceptance checks and any child review");
  // A task with a child session cannot close while the child is running, queued or waiting for
  // input. childStatus stays empty when the tables or the row are absent: cancelling then passes,
  // but completing does not, since only a completed child allows it.
  if (!child.empty() && (next == "completed" || next == "cancelled")) {
    TxWorkQuery q(ctx, tx);
    std::string childStatus;
    if (TRY(workChildTablesPresent(q))) {
      auto st = tx.queryRow(ctx, "SELECT status FROM session_subagents WHERE session_key=?", dbArgs(child), childStatus);
      if (!st && !errorIs(st.error(), errNoRows())) return fail(st.error());
    }
    if (childStatus == "running" || childStatus == "queued" || childStatus == "waiting_input")
      return failf("Child is {}; stop or resolve it before closing this step", childStatus);
    if (next == "completed") {
      if (childStatus != "completed")
        return fail("Child has not completed successfully; inspect and resolve its result first");
      // Tests the input and not newResult, so a result stored before the child finished does not
      // count as the review.
      if (!result) return fail("Parent review requires an explicit result with acceptance checks");
    }
  }
  std::vector<TaskMilestone> list;
  if (milestones) {
    list = *milestones;
  } else {
    // Without a new list the stored one is checked against the new status, so completing a task
    // also needs its saved milestones finished. A stored list that cannot be decoded fails the
    // update; sending a full list replaces it.
    list = TRY(decodeMilestones(storedMilestones));
  }
  const std::string ms = TRY(prepareMilestones(session, list, storedMilestones, next));

  std::string sql = "UPDATE agent_tasks SET status=?, blocked_by=?, result=?, milestones=?, updated_at=datetime('now')";
  DBArgs args = dbArgs(next, idsJSON(deps), redactSubagentReport(session, newResult), ms);
  // Adds a column and its argument together, which keeps the placeholders in step with args.
  // Column names come only from the literals below, and values are bound. It must not be called
  // after the WHERE clause is added.
  auto set = [&](std::string_view column, const std::optional<std::string>& v) {
    if (!v) return;
    sql += fmt::format(", {}=?", column);
    args.emplace_back(redactSubagentReport(session, *v));
  };
  set("subject", subject);
  set("description", description);
  set("progress", progress);
  set("acceptance", criteria);
  sql += " WHERE id=? AND owner_session=?";
  args.emplace_back(id);
  args.emplace_back(std::string(session));
  TRY(tx.exec(ctx, sql, args));
  // Follows the task's own update and shares its transaction, so a failure here also undoes the
  // completion.
  if (next == "completed") TRY(unblockTasksTx(ctx, tx, id, session));
  TRY(tx.commit());
  return fmt::format("Task #{} updated → {}", id, next);
}

Result<std::string> executeTaskUpdateScoped(std::string_view input, std::string_view session) {
  std::string answer;
  TRY(runWhole([&] { return executeTaskUpdateScopedOnce(input, session); }, answer));
  return answer;
}

Result<std::string> executeTaskGetScoped(std::string_view input, std::string_view session) {
  const json in = TRY(decodeInput(input, "taskGetInput"));
  std::int64_t id = 0;
  TRY(readField(in, "id", id, KeyMatch::kFoldCase));
  const Context ctx = Context::background();
  TRY(validateTaskScope(ctx, session, {id}));
  auto db = agentDB();
  if (!db) return fail("database not initialized");
  std::int64_t workID = 0;
  TRY(db->queryRow(ctx, "SELECT work_id FROM agent_tasks WHERE id=? AND owner_session=?", dbArgs(id, session), workID));
  // Loads the tasks of the whole plan and picks one, so task_get gives the same shape as an entry
  // of task_list.
  const std::vector<WorkTask> tasks = TRY(loadWorkTasks(ctx, workID));
  for (const WorkTask& t : tasks) {
    if (t.id == id) return marshalGoCompact(toJSON(t));
  }
  return failf("Task #{} is not available in this conversation's task board", id);
}

Result<std::string> executeTaskListScoped(std::string_view input, std::string_view session) {
  const json in = TRY(decodeInput(input, "taskListInput"));
  bool includeCompleted = true;
  TRY(readField(in, "include_completed", includeCompleted, KeyMatch::kFoldCase));
  auto db = agentDB();
  if (!db) return fail("database not initialized");
  const Context ctx = Context::background();
  std::int64_t workID = 0;
  auto plan = db->queryRow(ctx,
                           "SELECT id FROM agent_work WHERE session_key=? AND status NOT IN ('completed','cancelled')",
                           dbArgs(session), workID);
  // Having no open plan is a normal case and leads to the load with work id 0 below; only other
  // errors end the call.
  if (!plan && !errorIs(plan.error(), errNoRows())) return fail(plan.error());
  std::vector<WorkTask> tasks;
  if (plan) {
    tasks = TRY(loadWorkTasks(ctx, workID));
  } else {
    PoolWorkQuery q(ctx, *db);
    tasks = TRY(loadWorkTasksWith(q, 0, session));
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const WorkTask& t : tasks) {
    if (!includeCompleted && workStatusClosed(t.status)) continue;
    list.push_back(toJSON(t));
  }
  return marshalGoCompact(list);
}

}  // namespace kelto
