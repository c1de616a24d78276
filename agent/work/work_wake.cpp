// Storing a wake and the condition that makes a waiting plan due.
#include "work/work_wake.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "cli_engines/engine_choice.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "voice/helper_client.hpp"
#include "work/work_files.hpp"
#include "work/work_results.hpp"

namespace kelto {
namespace {

// Both bounds are in seconds and inclusive. Zero lies outside them and is accepted separately as
// "no timer".
constexpr std::int64_t kMinAfter = 30;
constexpr std::int64_t kMaxAfter = 604800;
constexpr size_t kDescriptionLimit = 240;
constexpr size_t kMaxTaskIDs = 50;
constexpr size_t kMaxOperations = 16;

// An inbox event from a child not yet acknowledged nor consumed by a wake, whose task is open.
constexpr std::string_view kUndeliveredChild =
    "EXISTS(SELECT 1 FROM agent_work_events ev JOIN agent_tasks ct ON ct.work_id=ev.work_id AND "
    "ct.child_session=ev.child_session AND ct.child_session<>'' AND ct.status NOT IN ('completed','cancelled') "
    "WHERE ev.work_id=w.id AND ev.id>w.event_cursor AND ev.id>w.wake_event_cursor AND ev.kind NOT IN "
    "('queued','running'))";

// Reads session_subagents, so it may go into a query only when the child tables exist; callers put
// "0=1" in its place otherwise. Like the other fragments, it expects the plan row under the alias
// w.
constexpr std::string_view kActiveChild =
    "EXISTS(SELECT 1 FROM agent_tasks ac JOIN session_subagents sa ON sa.session_key=ac.child_session WHERE "
    "ac.work_id=w.id AND ac.child_session<>'' AND ac.status NOT IN ('completed','cancelled') AND sa.status IN "
    "('queued','running'))";

// j.value is one {"id","version"} element of wake_tasks. Any difference from the stored version
// counts as moved, while a task row that is gone counts as not moved.
constexpr std::string_view kTaskMoved =
    "EXISTS(SELECT 1 FROM agent_tasks wt WHERE wt.id=CAST(json_extract(j.value,'$.id') AS INTEGER) AND "
    "wt.work_id=w.id AND wt.status_version<>CAST(json_extract(j.value,'$.version') AS INTEGER))";

// o.value is one operation ID from wake_operations. A result already marked delivered no longer
// satisfies the wait.
constexpr std::string_view kOperationPending =
    "EXISTS(SELECT 1 FROM work_external_results er WHERE er.session_key=w.session_key AND "
    "er.operation_id=o.value AND er.delivered=0)";

}  // namespace

// Builds three alternatives joined by OR: the timer, the "any" form and the "all" form. The
// fragments go in as format arguments, and the single placeholder left for the caller is the
// current time.
std::string workWakeConditionSQL(bool childTables) {
  const std::string active = childTables ? std::string(kActiveChild) : "0=1";
  // Every waiting plan is judged on every tick: an empty list is told by its text, without
  // opening it as a table.
  const std::string any = fmt::format(
      "(w.wake_children=1 AND {0}) OR (w.wake_tasks<>'[]' AND EXISTS(SELECT 1 FROM json_each(w.wake_tasks) j "
      "WHERE {1})) OR (w.wake_operations<>'[]' AND EXISTS(SELECT 1 FROM json_each(w.wake_operations) o WHERE {2})) "
      "OR EXISTS(SELECT 1 FROM work_file_watches wf WHERE wf.work_id=w.id AND wf.ready=1)",
      kUndeliveredChild, kTaskMoved, kOperationPending);
  // Parts the wake doesn't use must pass, so the first group demands at least one real condition;
  // without it a timer-only wake with match "all" would be due at once. The double NOT means "no
  // element still unmet": with tasks stored at versions 2 and 1 and now at 3 and 1, "any" is due
  // but "all" is not. Children need an undelivered event and none still active.
  const std::string all = fmt::format(
      "(w.wake_children=1 OR w.wake_tasks<>'[]' OR w.wake_operations<>'[]' OR EXISTS(SELECT 1 FROM "
      "work_file_watches wf WHERE wf.work_id=w.id)) AND (w.wake_children=0 OR ({0} AND NOT {1})) AND "
      "(w.wake_tasks='[]' OR NOT EXISTS(SELECT 1 FROM json_each(w.wake_tasks) j WHERE NOT {2})) AND "
      "(w.wake_operations='[]' OR NOT EXISTS(SELECT 1 FROM json_each(w.wake_operations) o WHERE NOT {3})) AND "
      "NOT EXISTS(SELECT 1 FROM work_file_watches wf WHERE wf.work_id=w.id AND wf.ready=0)",
      kUndeliveredChild, active, kTaskMoved, kOperationPending);
  // The timer ends the wait in either mode, and wake_at 0 means there is none. The "any" text
  // needs its parentheses because its ORs bind more loosely than the AND before it.
  return fmt::format("((w.wake_at>0 AND w.wake_at<=?) OR (w.wake_match<>'all' AND ({})) OR (w.wake_match='all' AND {}))",
                     any, all);
}

// agentType matters only when the session has no CLI engine; a gemini-cli session passes whatever
// it is.
bool workAutomaticEngine(std::string_view session) {
  const std::string engine = sessionCLIEngine(session);
  if (engine == "gemini-cli") return true;
  return engine.empty() && config()->agentType != "hermes";
}

// Checks the plan and the request first, then does the lookups and writes in one transaction.
// Nothing is committed before the last statement, so the watches and the wake columns are stored
// together.
Status prepareWorkWake(const Context& ctx, std::string_view session, bool held, const WorkWakeRequest& req) {
  const DurableWork work = TRY(currentWork(ctx, session));
  if (!workAutomaticEngine(session)) return fail("Automatic wake is available with API engines");
  if (held || work.status == "paused" || work.status == "needs_input" || work.declined)
    return fail("Cannot schedule a wake while stopped or awaiting input/permission/budget approval");
  if (trimSpace(work.checkpoint.next).empty() || (work.checkpoint.blockers && !work.checkpoint.blockers->empty()))
    return fail("Save work_checkpoint with the next safe action and resolve blockers before waiting");
  // Zero skips the range check; 1 to 29 and negative values are refused.
  if (req.afterSeconds != 0 && (req.afterSeconds < kMinAfter || req.afterSeconds > kMaxAfter))
    return fail("after_seconds must be 30–604800 (one week)");
  const std::string match = req.match.empty() ? "any" : req.match;
  if ((match != "any" && match != "all") || req.description.size() > kDescriptionLimit)
    return fail("match must be any or all; description is limited to 240 bytes");
  // Sizes are taken before duplicates are dropped, so 51 copies of one task ID are refused.
  if (req.taskIDs.size() > kMaxTaskIDs || req.operationIDs.size() > kMaxOperations ||
      (!req.onChildren && req.taskIDs.empty() && req.operationIDs.empty() && req.files.empty() &&
       req.afterSeconds == 0)) {
    return fail("Choose a wake time, child results, up to 50 task IDs or 16 external operation IDs");
  }
  const std::vector<PreparedWorkFile> files = TRY(prepareWorkFiles(ctx, session, req.files));
  // The 240-byte limit was applied to the raw text, so the stored text may differ in length.
  const std::string description = redactSubagentReport(session, req.description);

  auto db = agentDB();
  if (!db) return fail("database not initialized");
  DBTx tx = TRY(db->begin(ctx));
  // Changes no value, but the write makes the transaction hold SQLite's write lock before the
  // reads below, so another connection can't alter results, events or task versions between these
  // checks and the commit.
  TRY(tx.exec(ctx, "UPDATE agent_work SET id=id WHERE id=?", dbArgs(work.id)));
  TRY(saveWorkFiles(ctx, tx, work.id, files));

  std::vector<std::string> operations;
  for (const std::string& id : req.operationIDs) {
    if (!workOperationIDValid(id))
      return fail("Invalid operation ID; use 1–128 letters, digits, dots, colons, dashes or underscores");
    if (std::find(operations.begin(), operations.end(), id) != operations.end()) continue;
    std::int64_t delivered = 0;
    // A delivered result can't satisfy the wake condition, so waiting on its ID is refused. An
    // undelivered result that is already there is accepted and can make the plan due right away.
    TRY(tx.queryRow(ctx,
                    "SELECT COUNT(*) FROM work_external_results WHERE session_key=? AND operation_id=? AND "
                    "delivered=1",
                    dbArgs(session, id), delivered));
    if (delivered > 0) {
      return failf("Operation {} was already delivered. Review work_status; use a new operation ID for new work",
                   id);
    }
    operations.push_back(id);
  }
  // An absolute Unix time: at 1000 with a delay of 30, the plan is due from 1030 on.
  const std::int64_t wakeAt = req.afterSeconds > 0 ? workNow() + req.afterSeconds : 0;

  TxWorkQuery q(ctx, tx);
  if (req.onChildren) {
    const bool children = TRY(workChildTablesPresent(q));
    // Selects from agent_work as w because the fragments refer to that alias. Either a running
    // child or an unseen event is enough.
    const std::string sql = fmt::format("SELECT COUNT(*) FROM agent_work w WHERE w.id=? AND ({} OR {})",
                                        kUndeliveredChild, children ? std::string(kActiveChild) : "0=1");
    std::int64_t n = 0;
    TRY(tx.queryRow(ctx, sql, dbArgs(work.id), n));
    if (n == 0) {
      return fail(
          "No active children or new undelivered results. Review available results now; previously delivered "
          "events do not trigger another wake");
    }
  }
  nlohmann::json tasks = nlohmann::json::array();
  std::vector<std::int64_t> seen;
  for (std::int64_t id : req.taskIDs) {
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    std::int64_t version = 0;
    // Handled without TRY so that a missing row, which includes a task of another plan or session,
    // gets its own message while other database errors pass through.
    auto st = tx.queryRow(ctx, "SELECT status_version FROM agent_tasks WHERE id=? AND work_id=? AND owner_session=?",
                          dbArgs(id, work.id, session), version);
    if (!st) {
      if (errorIs(st.error(), errNoRows())) return failf("Task {} is not in this conversation's active work", id);
      return fail(st.error());
    }
    // The version read here is the baseline: a task stored at 3 wakes the plan once its version
    // differs from 3, and earlier changes don't count.
    tasks.push_back(nlohmann::json{{"id", id}, {"version", version}});
  }
  // Replaces the previous wake as a whole and resets its retry state. Unused lists are stored as
  // the text "[]", which the wake condition compares literally.
  const DBExecResult stored = TRY(tx.exec(
      ctx,
      "UPDATE agent_work SET status='waiting_children', reason='', not_before=0, wake_at=?, wake_children=?, "
      "wake_tasks=?, wake_operations=?, wake_match=?, wake_description=?, wake_retry_at=0, wake_retry_count=0, "
      "updated_at=datetime('now') WHERE id=? AND status NOT IN ('paused','needs_input','completed','cancelled')",
      dbArgs(wakeAt, req.onChildren, dumpJSON(tasks), dumpJSON(nlohmann::json(operations)), match, description,
             work.id)));
  // The status was first read before the transaction, so the WHERE clause tests it again; no
  // updated row means the plan was stopped or finished in between.
  if (stored.rowsAffected == 0) return fail("Work was stopped before waiting");
  return tx.commit();
}

}  // namespace kelto
