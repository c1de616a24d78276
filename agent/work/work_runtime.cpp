// The turn-side half of saved work: budgets, evidence, yields, retries, the turn-end mapping,
// pause, clear, reactivation, restart and start-up recovery.
#include "work/work_runtime.hpp"

#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/shell_command.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "models/model_errors.hpp"
#include "models/model_retry.hpp"
#include "models/model_watchdog.hpp"
#include "models/tool_repair.hpp"
#include "session/session_prefs.hpp"
#include "turns/execution_history.hpp"
#include "turns/live_turn.hpp"
#include "turns/tool_rounds.hpp"
#include "turns/turn_outcome.hpp"
#include "voice/helper_client.hpp"
#include "work/work_record.hpp"
#include "work/work_services.hpp"
#include "work/work_wake.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

constexpr int kEvidenceSteps = 128;
constexpr size_t kReasonLimit = 2000;
// Spliced into WHERE clauses as the test for an open plan. It still matches paused and
// needs_input, unlike the stricter condition below, so use that one for writes that must yield to
// a stop.
constexpr std::string_view kOpen = "status NOT IN ('completed','cancelled')";
// A stop, pause, reset or cancel that landed first is never overwritten.
constexpr std::string_view kNotStopped = "status NOT IN ('paused','needs_input','completed','cancelled')";

// Counts characters, not bytes, so a multi-byte character is not split. The ellipsis comes on top
// of what truncateRunes keeps.
std::string cut(std::string_view s, size_t limit) {
  if (runeCount(s) <= limit) return std::string(s);
  return truncateRunes(s, limit) + "…";
}

// A checkpoint without a blocker list and one with an empty list both count as having no blockers.
bool hasBlockers(const DurableWork& w) { return w.checkpoint.blockers && !w.checkpoint.blockers->empty(); }

// Runs fn again on SQLite contention past the busy time-out, and (inside retryDatabaseTransaction)
// on PostgreSQL serialisation failures: a Stop must not lose its pause to a busy moment.
Status retryWorkWrite(const std::function<Status()>& fn) {
  const Context ctx = Context::background();
  Status st = retryDatabaseTransaction(ctx, fn);
  // Up to three more rounds after waits of 100, 200 and 300 ms; other errors return at once. Since
  // fn may run several times, it must do its whole work from the start on each call, including
  // opening its own transaction.
  for (int attempt = 1; attempt <= 3 && !st && isSQLiteContention(st.error()); ++attempt) {
    std::this_thread::sleep_for(attempt * 100ms);
    st = retryDatabaseTransaction(ctx, fn);
  }
  return st;
}

// The defaults describe a turn that left neither a done nor an error event. mapOutcome has no case
// for interrupted, so such a plan is paused with this text as its reason.
struct TurnOutcome {
  std::string status = "interrupted";
  std::string scope;
  std::string text = "Turn ended without a verified completion";
};

// Later events overwrite earlier ones, so the last done or error decides. The turn's own failed
// flag then overrides the status but keeps the text: a done event on a failed turn still gives
// failed.
TurnOutcome readOutcome(const LiveTurn& turn) {
  TurnOutcome out;
  for (const TurnEventPtr& ev : turn.events()) {
    if (ev->type == "done") {
      out.status = ev->status;
      out.scope = ev->completionScope;
      out.text = ev->content;
    } else if (ev->type == "error") {
      out.status = "failed";
      out.text = ev->content;
    }
  }
  if (turn.failed()) out.status = "failed";
  return out;
}

struct PlanMapping {
  std::string status;
  std::string reason;
};

// Translates how the turn ended into the plan's next status. Anything not named here, such as
// failed or interrupted, pauses the plan with the turn's text as the reason.
PlanMapping mapOutcome(const Context& ctx, std::string_view session, const TurnOutcome& o) {
  if (o.status.empty() || o.status == "answer" || o.status == "completed") {
    // The turn's claim to be finished is not enough. If the saved plan fails validation, it asks
    // for input and names what is missing instead of closing.
    if (auto st = validateWorkCompletion(ctx, session); !st)
      return {"needs_input", "Plan is unfinished: " + st.error().text()};
    return {"completed", ""};
  }
  if (o.status == "blocked" || o.status == "needs_input") return {"needs_input", o.text};
  if (o.status == "work_retry") return {"retry_wait", o.text};
  if (o.status == "work_waiting") return {"waiting_children", ""};
  if (o.status == "work_continuing") return {"continuing", "context_rotation"};
  return {"paused", o.text};
}

// The stream code's verdict from the provider code table alone: true, false or none (unlisted).
// The table is reached through modelFailureRetryable: a status that is always retried (503)
// passes an unlisted code, and status 0 passes only a code listed as retryable.
std::optional<bool> codeTableVerdict(std::string_view code) {
  if (code.empty()) return std::nullopt;
  // A code listed as retryable passes here and gives true. One listed as final fails here and
  // again at 503, giving false. An unlisted code fails here but passes at 503, giving none, so the
  // caller goes on to other signs.
  if (modelFailureRetryable(code, 0, std::nullopt)) return true;
  if (!modelFailureRetryable(code, 503, std::nullopt)) return false;
  return std::nullopt;
}

bool retryableStatus(int status) {
  static constexpr int kStatuses[] = {408, 429, 500, 502, 503, 504, 520, 521, 522, 523, 524, 529};
  return std::ranges::find(kStatuses, status) != std::end(kStatuses);
}

// The code and request id serve only the log line in scheduleWorkRetry. The flag is working state:
// classifyRetry returns a value only when it has become true.
struct RetryCandidate {
  bool candidate = false;
  std::string code;
  std::string requestID;
};

// Whether the failure is worth an automatic retry; none when it must not be retried.
std::optional<RetryCandidate> classifyRetry(const Error& failure) {
  Error err = failure;
  // Judges the underlying cause when the failure is a request wrapper; otherwise the checks below
  // would see only the wrapper.
  if (const auto* f = errorAs<ModelRequestFailure>(failure)) err = f->cause;
  if (errorIs(err, errCanceled()) || errorIs(err, errPlimboConversationIdentity()) ||
      errorAs<ModelContentFilteredError>(err) || errorAs<ModelToolFormatError>(err) ||
      errorAs<ModelToolsStrippedError>(err))
    return std::nullopt;
  RetryCandidate c;
  std::string text = toLowerASCII(err.text());
  if (const auto* se = errorAs<OpenAIStreamError>(err)) {
    text = toLowerASCII(se->message.empty() ? "Provider stream error" : se->message);
    c.code = se->code;
    c.requestID = se->requestID;
    // The provider's explicit flag wins over the code table. With neither a flag nor a listed
    // code, nothing is decided here and the HTTP and text checks below have their say.
    if (se->retryable) {
      if (!*se->retryable) return std::nullopt;
      c.candidate = true;
    } else if (auto verdict = codeTableVerdict(se->code)) {
      if (!*verdict) return std::nullopt;
      c.candidate = true;
    }
  }
  if (const auto* he = errorAs<ModelHTTPError>(err)) {
    if (!modelFailureRetryable(he->code, he->status, he->retryable)) return std::nullopt;
    c.candidate = true;
    c.code = std::to_string(he->status);
    if (!he->requestID.empty()) c.requestID = he->requestID;
  } else {
    // Used when there is no typed HTTP error: the status is read from the message. "http status:
    // 503" yields 503 and allows a retry, while 400 rules it out even if the stream checks had
    // allowed one. The last group keeps a longer number from being read by its first three digits.
    static const RE2 pattern(R"((?i)(?:API error|HTTP(?: status)?)[ :]+([0-9]{3})(?:[^0-9]|$))");
    int status = 0;
    if (RE2::PartialMatch(text, pattern, &status)) {
      if (!retryableStatus(status)) return std::nullopt;
      c.candidate = true;
    }
  }
  // Reached only when nothing above has ruled a retry out, so these words can add a candidate but
  // not rescue a rejected one.
  if (text.find("timeout") != std::string::npos || text.find("connection reset") != std::string::npos ||
      text.find("temporarily unavailable") != std::string::npos)
    c.candidate = true;
  if (!c.candidate) return std::nullopt;
  return c;
}

}  // namespace

// A resumed turn continues with the plan's saved counts, so resuming does not hand out a fresh
// budget. Without a plan the caller's budget is left as it is. A new turn starts from zero and
// writes that to the open plan at once.
Status beginWorkBudget(const Context& ctx, std::string_view session, ToolRoundBudget& budget, bool resume) {
  if (resume) {
    auto work = currentWork(ctx, session);
    if (!work) {
      if (errorIs(work.error(), errNoRows())) return {};
      return fail(work.error());
    }
    budget.used = work->rounds;
    budget.extensions = work->extensions;
    budget.declined = work->declined;
    return {};
  }
  budget.used = 0;
  budget.extensions = 0;
  budget.declined = false;
  return saveWorkBudget(ctx, session, budget);
}

// Having no database or no open plan is success, because there is nothing to keep the budget for.
// Only a failed write is an error.
Status saveWorkBudget(const Context& ctx, std::string_view session, const ToolRoundBudget& budget) {
  auto db = agentDB();
  if (!db) return {};
  // The update would match nothing: it only writes an open plan.
  if (knownWithoutOpenPlan(*db, session)) return {};
  auto saved = db->exec(ctx,
                        fmt::format("UPDATE agent_work SET rounds_used=?, extensions=?, budget_declined=? WHERE "
                                    "session_key=? AND {}",
                                    kOpen),
                        dbArgs(budget.used, budget.extensions, budget.declined, session));
  if (!saved) {
    KLOG("[db-write] save work budget failed session={}: {}", quote(session), saved.error().text());
    return fail(saved.error());
  }
  return {};
}

// Lets a later turn see what earlier turns of the plan did, by loading their finished steps as
// evidence. Unlike beginWorkBudget, it passes on the error when the conversation has no current
// plan.
Status restoreWorkEvidence(const Context& ctx, std::string_view session, TurnEvidence& evidence) {
  const DurableWork work = TRY(currentWork(ctx, session));
  auto db = agentDB();
  if (!db) return fail("database not initialized");
  // Steps may sit in the live or the deleted table; NOT EXISTS keeps a step found in both from
  // appearing twice. Ordering and limit apply to the combined rows, so the 128 highest ids are
  // taken, highest first. Pending steps are left out, having no outcome to show.
  DBRows rows = TRY(db->query(
      ctx,
      "SELECT s.id, s.tool_name, s.status, s.payload FROM agent_work_execution e JOIN conversation_tool_steps s "
      "ON s.id=e.step_id WHERE e.work_id=? AND s.status<>'pending' UNION ALL "
      "SELECT d.id, d.tool_name, d.status, d.payload FROM agent_work_execution e JOIN "
      "conversation_tool_steps_deleted d ON d.id=e.step_id WHERE e.work_id=? AND d.status<>'pending' AND "
      "NOT EXISTS (SELECT 1 FROM conversation_tool_steps l WHERE l.id=d.id) ORDER BY 1 DESC LIMIT ?",
      dbArgs(work.id, work.id, kEvidenceSteps)));
  while (rows.next()) {
    std::int64_t id = 0;
    std::string tool, status, payload;
    TRY(rows.scan(id, tool, status, payload));
    const OpenedExecution opened = TRY(openExecution(payload));
    // One key per step joins the list and the four maps: step 42 becomes saved-work-42. All five
    // must be filled under the same key.
    const std::string key = fmt::format("saved-work-{}", id);
    evidence.callIDs.push_back(key);
    evidence.toolNames[key] = tool;
    evidence.inputs[key] = dumpJSON(opened.input);
    evidence.results[key] = opened.result;
    evidence.statuses[key] = status;
  }
  return rows.err();
}

// Checks that the plan may go on without the user, then stores how it continues. The checks shared
// by both modes come first: engine, stop or approval state, a saved next action, no blockers.
Status prepareWorkYield(const Context& ctx, std::string_view session, std::string_view mode, bool held) {
  const DurableWork work = TRY(currentWork(ctx, session));
  if (!workAutomaticEngine(session))
    return fail("This engine manages its own turns; durable automatic continuation is available with API engines");
  if (held || work.status == "paused" || work.status == "needs_input" || work.declined)
    return fail("Cannot continue automatically while stopped or awaiting input/permission/budget approval");
  if (trimSpace(work.checkpoint.next).empty()) return fail("Save work_checkpoint with the next safe action before yielding");
  if (hasBlockers(work))
    return fail(
        "Resolve checkpoint blockers or finish_task with needs_input; yielding does not supply authorization");
  // Waiting for children needs no fresh context, so this mode returns before the automatic
  // compaction check and leaves the storing to prepareWorkWake.
  if (mode == "children") {
    return prepareWorkWake(ctx, session, false, WorkWakeRequest{.afterSeconds = 300, .onChildren = true});
  }
  if (mode != "continue") return fail("mode must be children or continue");
  if (!getSessionPrefs(session).autoCompact)
    return fail(
        "Automatic compaction is off for this conversation; compact manually or enable Auto compact before "
        "continuing with a fresh context");
  auto db = agentDB();
  if (!db) return fail("database not initialized");
  const DBExecResult r = TRY(db->exec(
      ctx,
      fmt::format("UPDATE agent_work SET status='continuing', reason='context_rotation', updated_at=datetime('now') "
                  "WHERE id=? AND {}",
                  kNotStopped),
      dbArgs(work.id)));
  // The status was checked on an earlier read. If a pause or cancel landed since, the condition in
  // the update matches no row and the yield is refused instead of undoing the stop.
  if (r.rowsAffected == 0) return fail("Work was stopped before yielding");
  return {};
}

// Returns true only when the retry has been stored. Every doubt, including a failed read, gives
// false, so the failure is then the caller's to handle.
bool scheduleWorkRetry(const Context& ctx, std::string_view session, const Error& err) {
  if (ctx.done()) return false;
  const auto candidate = classifyRetry(err);
  if (!candidate) return false;
  auto db = agentDB();
  if (!db) return false;
  const Context bg = Context::background();  // the turn's own context may have ended
  auto work = currentWork(bg, session);
  if (!work) return false;
  if (work->status == "paused" || work->status == "needs_input" || work->declined || hasBlockers(*work)) return false;
  // A retry needs something to start from: a next action in the checkpoint or a saved recovery
  // record.
  if (trimSpace(work->checkpoint.next).empty() && work->recovery.savedAt == 0) return false;
  auto unresolved = unresolvedWorkExecutions(bg, work->id);
  // A step with an unknown outcome may already have had its effect, and an automatic retry could
  // repeat it. Failing to read the list is treated like finding one.
  if (!unresolved || !unresolved->empty()) return false;
  std::int64_t count = 0;
  // At most two retries are scheduled per count. The first is due 15 after workNow() and the
  // second 30 after it; once the count is 2, this returns false.
  if (!db->queryRow(bg, "SELECT retry_count FROM agent_work WHERE id=?", dbArgs(work->id), count) || count >= 2)
    return false;
  // The update requires the retry count that was read above. Two callers that both read 0 cannot
  // both schedule: the first makes it 1, and the second then matches no row.
  auto r = db->exec(bg,
                    fmt::format("UPDATE agent_work SET status='retry_wait', retry_count=retry_count+1, "
                                "recovery_required=1, recovery_reviewed=0, not_before=?, reason='Temporary provider "
                                "failure; retry scheduled', updated_at=datetime('now') WHERE id=? AND retry_count=? "
                                "AND {}",
                                kNotStopped),
                    dbArgs(workNow() + 15 * (count + 1), work->id, count));
  if (!r || r->rowsAffected != 1) return false;
  KLOG("[work-retry] session={} work={} attempt={} code={} request_id={}", session, work->id, count + 1,
       quote(cut(candidate->code, 100)), quote(cut(candidate->requestID, 160)));
  return true;
}

// Writes the turn's ending into the plan unless a newer turn has taken the conversation or the
// plan has already been stopped. Failures are only logged, as the turn is over and there is no
// result to return.
void finishWorkTurn(LiveTurn& turn) {
  auto db = agentDB();
  if (!db) return;
  // Compared under the registry's lock and released at once: holding it across the writes below
  // would wait for the writer gate while a transaction holding the gate waits for the registry.
  if (liveTurnFor(turn.Key).get() != &turn) return;
  const Context ctx = Context::background();
  auto work = currentWork(ctx, turn.Key);
  if (!work) return;
  // These statuses were set on purpose while the turn ran, and its ending must not replace them. A
  // plan in restart_pending is left for recoverDurableWork.
  if (work->status == "paused" || work->status == "needs_input" || work->status == "restart_pending") return;
  const TurnOutcome outcome = readOutcome(turn);
  // The user's request was answered but the plan itself is not claimed as done, so completion is
  // not validated. A plan already set to continue keeps its status; an active or running one is
  // paused, to be taken up again later.
  if (outcome.status == "completed" && outcome.scope == "current_request") {
    static constexpr std::string_view kWaiting[] = {"continuing", "recovering", "retry_wait", "waiting_children"};
    if (std::ranges::find(kWaiting, work->status) != std::end(kWaiting)) return;
    auto r = db->exec(ctx,
                      "UPDATE agent_work SET status='paused', reason='Current request answered; saved plan remains "
                      "open', updated_at=datetime('now') WHERE id=? AND status IN ('active','running')",
                      dbArgs(work->id));
    if (!r) KLOG("[work] preserve plan after request completion failed: {}", r.error().text());
    return;
  }
  const PlanMapping next = mapOutcome(ctx, turn.Key, outcome);
  const std::string reason = redactSubagentReport(turn.Key, cut(next.reason, kReasonLimit));
  // The no-progress count returns to 0 when the plan waits for children or its progress version
  // has passed the one it started with. From start 4 and count 2, version 5 gives 0, while version
  // 4 gives 3. The stopped statuses are excluded again because one may have been set since the
  // read above.
  auto r = db->exec(ctx,
                    "UPDATE agent_work SET status=?, reason=?, updated_at=datetime('now'), no_progress=CASE WHEN ?=1 "
                    "OR progress_version>start_version THEN 0 ELSE no_progress+1 END WHERE id=? AND status NOT IN "
                    "('paused','needs_input','cancelled','completed')",
                    dbArgs(next.status, reason, next.status == "waiting_children", work->id));
  if (!r) KLOG("[work] finish failed: {}", r.error().text());
}

// Also turns a needs_input plan into a paused one, since that still counts as open. Finding no
// plan to pause is success; a failed write is logged and returned, so the caller does not report a
// pause that was not stored.
Status pauseWork(const std::string& session, const std::string& reason) {
  auto db = agentDB();
  if (!db) return {};
  auto st = retryWorkWrite([&]() -> Status {
    // A plan paused already keeps the reason it was paused with (the stop that follows a pause
    // by the user pauses again).
    TRY(db->exec(Context::background(),
                 fmt::format("UPDATE agent_work SET status='paused', reason=?, updated_at=datetime('now') WHERE "
                             "session_key=? AND status<>'paused' AND {}",
                             kOpen),
                 dbArgs(reason, session)));
    return {};
  });
  if (!st) KLOG("[work] pause failed session={}: {}", session, st.error().text());
  return st;
}

Status clearWork(const std::string& session) {
  auto db = agentDB();
  if (!db) return {};
  auto st = retryWorkWrite([&]() -> Status {
    const Context ctx = Context::background();
    // Opened inside the retried function, so each attempt starts a new transaction and all four
    // deletions take effect together.
    DBTx tx = TRY(db->begin(ctx));
    const DBArgs key = dbArgs(session);
    // Events and executions are found through their plan rows, so they must go before agent_work.
    // With the plans deleted first, these subqueries would match nothing and leave the rows
    // behind.
    TRY(tx.exec(ctx, "DELETE FROM agent_work_events WHERE work_id IN (SELECT id FROM agent_work WHERE session_key=?)", key));
    TRY(tx.exec(ctx, "DELETE FROM agent_work_execution WHERE work_id IN (SELECT id FROM agent_work WHERE session_key=?)",
                key));
    TRY(tx.exec(ctx, "DELETE FROM agent_tasks WHERE owner_session=?", key));
    TRY(tx.exec(ctx, "DELETE FROM agent_work WHERE session_key=?", key));
    return tx.commit();
  });
  if (!st) KLOG("[work] clear failed session={}: {}", session, st.error().text());
  return st;
}

// Reopens a plan when the user carries on in the conversation. It touches only paused or
// needs_input plans, so calling it without one changes nothing.
void resumeWorkFromUser(const std::string& session) {
  auto db = agentDB();
  if (!db) return;
  // Setting the start version to the current progress version makes finishWorkTurn measure only
  // progress made from here on. A plan with a recovery step must go through recovery again;
  // otherwise the requirement stays as it was.
  auto r = db->exec(Context::background(),
                    "UPDATE agent_work SET status='active', reason='', no_progress=0, budget_declined=0, "
                    "recovery_reviewed=0, start_version=progress_version, recovery_required=CASE WHEN "
                    "recovery_step>0 THEN 1 ELSE recovery_required END, updated_at=datetime('now') WHERE "
                    "session_key=? AND status IN ('paused','needs_input')",
                    dbArgs(session));
  // The user's turn goes on either way; the plan stays as it was.
  if (!r) KLOG("[work] resume failed session={}: {}", session, r.error().text());
}

// Applies to the plans of all conversations. Those waiting for children, paused or awaiting input
// keep their status, as they are not being worked on by a turn. The new status also keeps
// finishWorkTurn from overwriting it while turns wind down.
void prepareWorkRestart() {
  auto db = agentDB();
  if (!db) return;
  auto r = db->exec(Context::background(),
                    "UPDATE agent_work SET status='restart_pending', reason='Agent restart requested; recover from "
                    "checkpoint after restart', updated_at=datetime('now') WHERE status IN "
                    "('active','running','continuing','recovering','retry_wait')");
  // Start-up recovery treats a plan it finds running the same way.
  if (!r) KLOG("[work] restart preparation failed: {}", r.error().text());
}

// Stores which process group the running step started, for killLeftStepProcesses after a crash.
// The identity is kept beside the number because the system can give the same number to another
// process later. A context without a running step records nothing.
void recordWorkStepProcess(const Context& ctx, std::int64_t group, const std::string& identity) {
  const std::int64_t step = runningExecutionStep(ctx);
  auto db = agentDB();
  if (step <= 0 || !db) return;
  // Best effort: without the record a crash leaves the group as it did before.
  (void)db->exec(Context::background(),
                 "UPDATE agent_work_execution SET process_group=?, process_start=? WHERE step_id=?",
                 dbArgs(group, identity, step));
}

namespace {

// A crash leaves the commands of pending steps running; they are ended before the plans are
// repaired, so nothing of the old process acts beside a resumed plan.
Status killLeftStepProcesses(Database& db, const Context& ctx) {
  struct Left {
    std::int64_t step = 0, group = 0;
    std::string identity;
  };
  std::vector<Left> left;
  {
    DBRows rows =
        TRY(db.query(ctx,
                     "SELECT e.step_id, e.process_group, e.process_start FROM agent_work_execution e "
                     "JOIN conversation_tool_steps s ON s.id=e.step_id "
                     "WHERE e.process_group>0 AND s.status='pending'"));
    while (rows.next()) {
      Left l;
      TRY(rows.scan(l.step, l.group, l.identity));
      left.push_back(std::move(l));
    }
    TRY(rows.err());
  }
  for (const Left& l : left) {
    if (killLeftShellGroup(l.group, l.identity))
      KLOG("[work] step {}: killed the process group {} left running", l.step, l.group);
  }
  // Clears the groups of finished steps as well as pending ones, so a later start does not act on
  // numbers from this run.
  TRY(db.exec(ctx,
              "UPDATE agent_work_execution SET process_group=0, process_start='' WHERE process_group>0"));
  return {};
}

}  // namespace

// Ends leftover processes, then gives each plan caught in the middle of work a status that is
// sound after a restart. It stops at the first error, leaving later plans untouched. Plans waiting
// for children are not selected and keep their status.
Status recoverDurableWork() {
  auto db = agentDB();
  if (!db) return {};
  const Context ctx = Context::background();
  TRY(killLeftStepProcesses(*db, ctx));
  std::vector<std::string> keys;
  {
    DBRows rows = TRY(db->query(ctx,
                                "SELECT session_key FROM agent_work WHERE status IN "
                                "('active','running','continuing','recovering','restart_pending','retry_wait') "
                                "ORDER BY id"));
    while (rows.next()) {
      std::string key;
      TRY(rows.scan(key));
      keys.push_back(std::move(key));
    }
    TRY(rows.err());
  }
  for (const std::string& key : keys) {
    const DurableWork work = TRY(currentWork(ctx, key));
    const std::vector<std::int64_t> unknown = TRY(unresolvedWorkExecutions(ctx, work.id));
    // Paused is the default, and the tests run from the strongest reason to stop to the weakest. A
    // plan with both an unknown outcome and a saved next action therefore stays paused for the
    // user; only one with no doubts and a place to start goes to recovering.
    std::string status = "paused", reason;
    if (!unknown.empty()) {
      reason = fmt::format(
          "Unknown outcome for execution IDs {}. Inspect their effects before resuming; they will not be replayed "
          "automatically",
          workIDList(unknown));
    } else if (work.declined || hasBlockers(work)) {
      reason = "Saved work requires input or budget approval before continuing";
    } else if (!trimSpace(work.checkpoint.next).empty() || work.recovery.savedAt > 0) {
      status = "recovering";
      reason = "Restart: reconcile saved progress and execution history before further actions";
    } else {
      reason = "Restart without a saved next action. Review the task board and history, then resume explicitly";
    }
    // Recovery becomes required only for a plan that will go on by itself; a paused one keeps the
    // requirement it had. The reviewed mark is cleared for both, since a review from before the
    // restart no longer counts.
    TRY(db->exec(ctx,
                 "UPDATE agent_work SET status=?, reason=?, recovery_required=CASE WHEN ?=1 THEN 1 ELSE "
                 "recovery_required END, recovery_reviewed=0, updated_at=datetime('now') WHERE id=?",
                 dbArgs(status, reason, status == "recovering", work.id)));
    KLOG("[work] recovered session={} work={} status={}", key, work.id, status);
  }
  return {};
}

}  // namespace kelto
