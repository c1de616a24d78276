// The durable-work dispatcher: the selection of due plans, the stop rules, the continuation start
// with its hook, and the back-off of starts that met a busy database.
#include "work/work_dispatch.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "subagents/subagent_runtime.hpp"
#include "turns/execution_history.hpp"
#include "turns/live_turn.hpp"
#include "turns/message_queue.hpp"
#include "turns/turn_control.hpp"
#include "turns/turn_start.hpp"
#include "voice/live_sessions.hpp"
#include "work/work_record.hpp"
#include "work/work_services.hpp"
#include "work/work_wake.hpp"

namespace kelto {

namespace {

// Turns saved plans that are due into continuation turns. A pass holds the dispatch lock, selects
// the due plans once and takes each through a chain of checks that leaves it for a later tick,
// pauses it with a reason, or starts a turn. The selection may be stale by then, so the start
// carries a hook that claims the plan in a transaction and gives up if its status or queue has
// changed. A start that meets storage contention is put off, with the delay kept both in memory
// and in the plan's row; other failures pause the plan.
constexpr int kWorkDispatchPassLimit = 256;
constexpr std::chrono::seconds kFirstDeferral{1};
constexpr std::chrono::seconds kLongestDeferral{30};

struct StartRetry {
  std::string session;
  std::chrono::seconds delay{0};
  std::int64_t after = 0;  // Unix seconds
};

// Touched only under the dispatch lock.
std::unordered_map<std::int64_t, StartRetry>& startRetries() {
  // Allocated once and never freed, so no destructor runs at exit while another thread might still
  // use it.
  static auto* m = new std::unordered_map<std::int64_t, StartRetry>();
  return *m;
}

// Nothing waits in the conversation's queue and the user has not paused it.
constexpr std::string_view kQueueFree =
    "NOT EXISTS (SELECT 1 FROM chat_queue_state qs WHERE qs.session_key=w.session_key AND qs.manual_paused=1) AND "
    "NOT EXISTS (SELECT 1 FROM chat_message_queue mq WHERE mq.session_key=w.session_key AND "
    "mq.state<>'delivered' AND mq.held=0)";

}  // namespace

// Two of the three time parameters are visible here; the third belongs to the wake condition,
// which only "waiting_children" plans have to meet. The join drops a plan whose conversation has
// no session_meta row. The least recently updated plans come first, so those beyond the limit of
// 256 move up in later passes.
std::string durableWorkSelectionSQL(bool childTables) {
  return fmt::format(
      "SELECT w.id, w.session_key, w.status, w.wake_at, w.wake_operations FROM agent_work w JOIN session_meta m ON "
      "m.session_key=w.session_key WHERE m.archived=0 AND w.not_before<=? AND w.wake_retry_at<=? AND "
      "(w.status IN ('continuing','recovering','retry_wait') OR (w.status='waiting_children' AND {})) AND {} "
      "ORDER BY w.updated_at, w.id LIMIT {}",
      workWakeConditionSQL(childTables), kQueueFree, kWorkDispatchPassLimit);
}

namespace {

Result<std::vector<DuePlan>> selectDuePlans(Database& db, std::int64_t now) {
  const Context ctx = Context::background();
  PoolWorkQuery q(ctx, db);
  const bool children = TRY(workChildTablesPresent(q));
  DBRows rows = TRY(db.query(ctx, durableWorkSelectionSQL(children), dbArgs(now, now, now)));
  std::vector<DuePlan> out;
  while (rows.next()) {
    DuePlan p;
    std::string operations;
    if (!rows.scan(p.id, p.session, p.status, p.wakeAt, operations)) continue;  // an unreadable row is skipped
    // Operations that do not parse as an array leave the list empty, and the plan is still
    // started; entries that are not strings are skipped.
    if (auto ops = parseJSON(operations); ops && ops->is_array()) {
      for (const auto& o : *ops) {
        if (o.is_string()) p.operations.push_back(o.get<std::string>());
      }
    }
    out.push_back(std::move(p));
  }
  // A read that broke off fails the whole selection, so a partial list is never dispatched.
  TRY(rows.err());
  return out;
}

// Pauses the plan with a stop rule's reason; a failed pause leaves it for the next tick.
void stopPlan(const DuePlan& plan, const std::string& reason) {
  if (pauseWork(plan.session, reason)) KLOG("[work] paused session={} work={}: {}", plan.session, plan.id, reason);
}

// The order of the checks matters. Those that only wait come first and leave the row alone, so a
// busy conversation is never paused by a stop rule. The stop rules follow, and the turn is started
// last.
void startPlan(const DuePlan& due, std::int64_t now) {
  const std::string& key = due.session;
  if (conversationDispatchBusy(key)) return;
  auto work = currentWork(Context::background(), key);
  // The conversation may have moved to another plan since the selection; the checks below must not
  // act on that one.
  if (!work || work->id != due.id) return;
  auto& retries = startRetries();
  // Storing the back-off in the row is best effort, so a plan can be selected again too early;
  // this record still holds it back.
  if (auto it = retries.find(due.id); it != retries.end() && it->second.session == key && it->second.after > now)
    return;
  if (!workAutomaticEngine(key)) return stopPlan(due, "This engine manages its own context; continue manually");
  auto locked = queueAgentLocked(key);
  if (!locked) return;  // read again on a later tick
  if (*locked) return stopPlan(due, "Agent is locked");
  // A plan that waited for children is exempt: its count is reset to 0 by the start hook.
  if (work->noProgress >= 3 && due.status != "waiting_children")
    return stopPlan(due, "Three continuations made no verified task progress. Review the plan before resuming");
  if (work->declined) return stopPlan(due, "Tool-round extension was declined");

  // The hook captures its own copy of the plan, so it does not depend on the pass's list. Plan 42
  // gets the input id "work:42".
  auto started = startAgentTurnPreparedInput(TurnStart{
      .key = key,
      .message = std::string(kWorkContinuationPrompt),
      .refuse = RefuseRunning::kYes,
      .claim = [due] { return prepareDurableWorkStart(due); },
      .queueInputID = fmt::format("work:{}", due.id),
  });
  if (started) {
    retries.erase(due.id);
    KLOG("[work-wake] session={} work={} from={} scheduled_at={}", key, due.id, due.status, due.wakeAt);
    return;
  }
  const Error& err = started.error();
  if (retryableWorkStart(err)) {
    const auto delay = deferWorkStart(due, now);
    KLOG("[work-wake] deferred session={} retry_in={}: {}", key, formatDuration(delay), err.text());
    return;
  }
  // The hook also answers this when its update matches no row. The plan is neither paused nor
  // deferred, since whatever changed it now decides what happens next.
  if (errorIs(err, errSessionRunning())) return;  // another start won, or the plan changed
  retries.erase(due.id);
  // Redacted before use, because the text goes both into the stored reason and into the log.
  const std::string text = redactExecutionText(err.text());
  stopPlan(due, "Unable to resume: " + text);
  KLOG("[work] continuation failed session={}: {}", key, text);
}

}  // namespace

namespace {

struct WakeReservationSlot {
  std::mutex mu;
  ProcessWakeReservation reserve;
};
WakeReservationSlot& wakeReservationSlot() {
  static auto* slot = new WakeReservationSlot();
  return *slot;
}

Status processWakeAllowed(const Context& ctx, DBTx& tx, std::string_view session,
                          std::string_view fromStatus) {
  // The callback is copied under the mutex and called after it is released, so a slow check does
  // not block setProcessWakeReservation, and a callback that calls it does not deadlock.
  ProcessWakeReservation reserve;
  {
    std::lock_guard lk(wakeReservationSlot().mu);
    reserve = wakeReservationSlot().reserve;
  }
  return reserve ? reserve(ctx, tx, session, fromStatus) : Status{};
}

}  // namespace

void setProcessWakeReservation(ProcessWakeReservation reserve) {
  std::lock_guard lk(wakeReservationSlot().mu);
  wakeReservationSlot().reserve = std::move(reserve);
}

bool conversationDispatchBusy(const std::string& key) {
  return liveTurnRunning(key) || isTurnActive(key) || geminiLiveBusy(key) || !localSubagentDispatchAllowed(key);
}

void dispatchDurableWork() {
  std::lock_guard lk(dispatchLock());
  auto db = agentDB();
  if (!db) return;
  // One time for the whole pass: the selection, the back-off test and any new deferral agree on
  // what "now" is.
  const std::int64_t now = workNow();
  auto due = selectDuePlans(*db, now);
  if (!due) return;  // the next tick tries again
  for (const DuePlan& plan : *due) startPlan(plan, now);
}

Status prepareDurableWorkStart(const DuePlan& plan) {
  auto db = agentDB();
  if (!db) return fail("database not initialized");
  const Context ctx = Context::background();
  DBTx tx = TRY(db->begin(ctx));
  // Runs before the update, so a refusal ends the start while the plan's row is still as selected.
  TRY(processWakeAllowed(ctx, tx, plan.session, plan.status));
  // A rotation's reason stays until the turn has read it: the continuation compacts first.
  const DBExecResult r = TRY(tx.exec(
      ctx,
      fmt::format(
          "UPDATE agent_work AS w SET status='running', start_version=progress_version, wake_event_cursor=CASE WHEN "
          "wake_event_cursor > COALESCE((SELECT MAX(e.id) FROM agent_work_events e WHERE e.work_id=w.id AND e.kind "
          "NOT IN ('queued','running')), 0) THEN wake_event_cursor ELSE COALESCE((SELECT MAX(e.id) FROM "
          "agent_work_events e WHERE e.work_id=w.id AND e.kind NOT IN ('queued','running')), 0) END, "
          "wake_retry_at=0, wake_retry_count=0, reason=CASE WHEN reason='context_rotation' THEN reason ELSE '' END, "
          "no_progress=CASE WHEN status='waiting_children' THEN 0 "
          "ELSE no_progress END, updated_at=datetime('now') WHERE w.id=? AND w.status=? AND {}",
          kQueueFree),
      dbArgs(plan.id, plan.status)));
  if (r.rowsAffected == 0) return fail(errSessionRunning());
  // Marked in the same transaction as the claim, so a result counts as delivered only if the start
  // commits.
  for (const std::string& op : plan.operations) {
    TRY(tx.exec(ctx, "UPDATE work_external_results SET delivered=1 WHERE session_key=? AND operation_id=?",
                dbArgs(plan.session, op)));
  }
  return tx.commit();
}

bool retryableWorkStart(const Error& err) {
  if (isSQLiteContention(err)) return true;
  // The database error may be wrapped in others, so the whole cause chain is searched, not just
  // the outermost error.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (const auto* d = e->detailHere<DBErrorDetail>()) {
      const std::string& s = d->sqlstate;
      // Serialisation, deadlock, lock not available, and a connection the driver lost.
      if (s == "40001" || s == "40P01" || s == "55P03" || s.starts_with("08")) return true;
    }
  }
  return false;
}

// With no record the delay is 0 and the clamp lifts it to 1 s. Repeated deferrals then give 2, 4,
// 8 and 16; the next doubling, 32, is cut to 30, where it stays. The caller must hold the dispatch
// lock.
std::chrono::seconds deferWorkStart(const DuePlan& plan, std::int64_t now) {
  auto& retries = startRetries();
  std::chrono::seconds delay{0};
  if (auto it = retries.find(plan.id); it != retries.end()) delay = it->second.delay * 2;
  delay = std::clamp(delay, kFirstDeferral, kLongestDeferral);
  retries[plan.id] = StartRetry{plan.session, delay, now + delay.count()};
  if (auto db = agentDB()) {
    // Best effort: the in-memory record holds the plan back all the same.
    (void)db->exec(Context::background(),
                   "UPDATE agent_work SET wake_retry_at=?, wake_retry_count=wake_retry_count+1, reason='Temporary "
                   "storage contention; wake will retry' WHERE id=? AND status=?",
                   dbArgs(now + delay.count(), plan.id, plan.status));
  }
  return delay;
}

void dropWorkStartRetry(std::int64_t planID) { startRetries().erase(planID); }

void resetWorkStartRetriesForTesting() {
  std::lock_guard lk(dispatchLock());
  startRetries().clear();
}

}  // namespace kelto
