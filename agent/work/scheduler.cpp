// The local scheduler: recovery, dispatch passes, prompt and exec occurrences, output capture,
// controls, approval, history and listings, and the stop.
#include "work/scheduler.hpp"

#include <atomic>
#include <future>
#include <iostream>
#include <thread>

#include "base/cron.hpp"
#include "base/log.hpp"
#include "base/shell_command.hpp"
#include "base/tasks.hpp"
#include "base/text.hpp"
#include "core/activity_stamps.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/session_write_gate.hpp"
#include "ops/agent_lock.hpp"
#include "projects/project_schema.hpp"
#include "projects/session_templates.hpp"
#include "session/session_prefs.hpp"
#include "session/session_services.hpp"
#include "session/template_policy.hpp"
#include "turns/ids.hpp"
#include "turns/message_queue.hpp"
#include "turns/permission_gate.hpp"
#include "voice/helper_client.hpp"
#include "work/scheduled_context.hpp"
#include "work/view_rules.hpp"
#include "work/work_services.hpp"

namespace kelto {

namespace {

using OJson = nlohmann::ordered_json;

constexpr std::string_view kRestartNote = "Agent restarted during execution; inspect effects before resuming.";
constexpr std::string_view kKilledNote = "Process group was still running and was killed.";
constexpr std::string_view kUnansweredNote =
    "Agent restarted before the scheduled prompt was answered; it was not replayed.";
constexpr std::string_view kMissedNote = "Agent was offline. Missed recurring occurrences were skipped.";
// A pass starts at most this many due schedules, earliest first. The rest keep their next_at and
// are picked up by a later pass.
constexpr int kPassLimit = 100;
// Counted per schedule, not over the whole table.
constexpr int kHistoryKeep = 200;
constexpr int kPageSize = 50;

// Only exec runs are registered here; a scheduled prompt goes to the message queue instead. The
// map's key is the schedule id, so a schedule can have one script running at a time.
struct RunningRun {
  std::string session;
  CancelFunc cancel;
};

// Guarded by schedulerMutex().
struct SchedulerState {
  std::map<std::int64_t, RunningRun> running;
  // Once set, no run starts, and a script that finishes is recorded as interrupted whatever its
  // own outcome was.
  bool stopping = false;
};

// Allocated once and never freed, because detached run threads may still use it while static
// objects are being destroyed at exit.
SchedulerState& state() {
  static auto* s = new SchedulerState;
  return *s;
}

std::atomic<std::shared_ptr<const SchedulerHooks>>& hooksSlot() {
  static auto* h = new std::atomic<std::shared_ptr<const SchedulerHooks>>(std::make_shared<const SchedulerHooks>());
  return *h;
}

// Turns a missing database handle into an error, so callers can use TRY instead of testing the
// pointer.
Result<std::shared_ptr<Database>> schedulerDB() {
  auto db = agentDB();
  if (!db) return fail("database is not open");
  return db;
}

// Drops the statement's result for callers that need only success or failure. Where the row count
// matters, tx.exec is called directly.
Status execTx(const Context& ctx, DBTx& tx, std::string_view sql, const DBArgs& args) {
  TRY(tx.exec(ctx, sql, args));
  return {};
}

// Reads columns by position, so the order here must match kRunColumns.
Result<ScheduleRun> scanRun(DBRows& rows) {
  ScheduleRun r;
  TRY(rows.scan(r.id, r.scheduleID, r.status, r.started, r.finished, r.exitCode, r.output, r.queueID));
  return r;
}

constexpr std::string_view kRunColumns = "id, schedule_id, status, started_at, finished_at, exit_code, output, queue_id";

// The finishing step of an exec run, under the scheduler mutex.
void finishExecRun(std::int64_t runID, const LocalSchedule& s, std::string status, std::string output,
                   std::optional<std::int64_t> exitCode) {
  // Held until the outcome is stored. A waiter that finds the running map empty under this mutex
  // therefore knows the write was already attempted.
  std::lock_guard lock(schedulerMutex());
  if (state().stopping) {
    status = "interrupted";
    output += "\n" + std::string(kRestartNote);
  }
  // Until this entry is erased, further occurrences of the schedule are skipped as still running.
  // The entry must belong to this run, since no second script is started while one is registered.
  if (auto it = state().running.find(s.id); it != state().running.end()) {
    it->second.cancel();
    state().running.erase(it);
  }
  const std::string redacted = redactSubagentReport(s.session, output);
  Status saved;
  if (auto db = agentDB()) {
    // The background context is used because the run's own context may already be cancelled, and
    // the outcome still has to be written. The status condition keeps a row that was already
    // closed from being overwritten.
    auto r = db->exec(Context::background(),
                      "UPDATE local_schedule_runs SET status=?, finished_at=?, exit_code=?, output=? "
                      "WHERE id=? AND status='running'",
                      dbArgs(status, scheduleNow(), exitCode, redacted, runID));
    if (!r) saved = fail(r.error());
  } else {
    saved = fail("database is not open");
  }
  // This runs at the end of a detached thread with no caller to take an error, so a failed save is
  // only printed.
  if (!saved) std::cout << fmt::format("[scheduler] could not save run {} outcome: {}\n", runID, saved.error().text());
  touchSessionActivity(s.session);
}

// Body of the detached thread for one exec run. It runs the command, copies partial output to the
// run's row while waiting, sorts the result into a status and hands everything to finishExecRun.
void runScheduledExec(const Context& runCtx, std::int64_t runID, const std::string& command, const LocalSchedule& s) {
  std::string status = "failed";
  std::string output;
  std::optional<std::int64_t> exitCode;
  try {
    // Derived from runCtx, so a stop and the timeout both reach the command through one context.
    // The two are told apart afterwards by asking runCtx first.
    CancelableContext deadline = withTimeout(runCtx, std::chrono::seconds(s.timeout));
    ShellCommand cmd = buildShellCommand(deadline.ctx, command);
    // Shared between the output callback, which writes to it, and this thread, which reads it each
    // second.
    auto captured = std::make_shared<ScheduleOutput>();
    cmd.options.process.dir = s.workspace;
    // A script that reads its input gets end of file at once instead of waiting for someone to
    // type.
    cmd.options.process.stdinMode = StdioMode::kNull;
    cmd.options.combinedOutput = true;
    cmd.options.onOutput = [captured](Stream, std::string_view chunk) { captured->write(chunk); };
    cmd.options.drainAfterExit = std::chrono::seconds(1);
    // The group and its leader's start are recorded, so a restart can end a group a crash left.
    recordShellGroup(cmd, [runID](std::int64_t group, const std::string& identity) {
      if (auto db = agentDB()) {
        (void)db->exec(Context::background(),
                       "UPDATE local_schedule_runs SET process_group=?, process_start=? WHERE id=?",
                       dbArgs(group, identity, runID));
      }
    });
    std::promise<Result<RunResult>> done;
    std::future<Result<RunResult>> result = done.get_future();
    // runCommand blocks, so it gets its own thread and this one stays free to save partial output.
    // The promise is captured by reference, so the thread must be joined before the promise goes
    // out of scope.
    std::thread waiter([&done, ctx = cmd.ctx, options = std::move(cmd.options)]() mutable {
      done.set_value(runCommand(ctx, std::move(options)));
    });
    // Each second without a result saves the output so far: a script of about 3.5 seconds gets
    // three partial writes, one under a second gets none. After a crash, recovery finds this text
    // in the row and appends its notes to it.
    while (result.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
      if (auto db = agentDB()) {
        // Best effort: the final write records the outcome.
        (void)db->exec(Context::background(),
                       "UPDATE local_schedule_runs SET output=? WHERE id=? AND status='running'",
                       dbArgs(redactSubagentReport(s.session, captured->text()), runID));
      }
    }
    waiter.join();
    Result<RunResult> ran = result.get();
    // The command gave no result, so there is no exit code and the error text takes the place of
    // the output.
    if (!ran) {
      output = ran.error().text();
      // A stop that came before the script could start is still the user's stop, not a failure.
      if (runCtx.err()) status = "cancelled";
    } else {
      output = captured->text();
      exitCode = ran->status.exitCode();
      // The order matters: cancelling runCtx also ends the deadline derived from it, so testing
      // the deadline first would report a user's stop as a timeout. A stop that arrives just as
      // the script ends also counts as cancelled, even with exit code 0.
      if (runCtx.err()) {
        status = "cancelled";
      } else if (deadline.ctx.err()) {
        status = "timed_out";
      } else if (!ran->status.success() || ran->drainExpired) {
        // A script that exits with success still fails if its output was not closed within the
        // drain time, for instance because a background child kept it open. The explanation is
        // used only when the script printed nothing itself.
        status = "failed";
        if (output.empty()) output = ran->status.success() ? "output was still held open" : ran->status.describe();
      } else {
        status = "succeeded";
      }
    }
    deadline.cancel();
  } catch (...) {
    // The exception's own text is not stored; history shows this fixed sentence.
    status = "failed";
    output = "Scheduler execution failed internally.";
  }
  // Placed after the try block so that both paths reach it. Without it the schedule would stay
  // registered as running and its later occurrences would be skipped.
  finishExecRun(runID, s, std::move(status), std::move(output), exitCode);
}

// What the run's row will say about an occurrence, collected before anything is written.
struct Outcome {
  std::string status;
  std::string output;
};

// Sets next_at to 0 along with the state; dispatch looks only for active schedules with next_at
// above 0.
Status pauseSchedule(std::int64_t id) {
  auto db = TRY(schedulerDB());
  TRY(db->exec(Context::background(), "UPDATE local_schedules SET state='paused', next_at=0 WHERE id=?",
               dbArgs(id)));
  return {};
}

// The gate is read at each check, so switching it on also holds back an unapproved exec schedule
// that was created or run while it was off. Prompts are never held here.
bool needsApproval(const LocalSchedule& s, bool approvedByUser) {
  return s.kind == "exec" && effectivePermissionGate(s.session) && !s.approved && !approvedByUser;
}

}  // namespace

// Not recursive: a function that takes it must not call another that does. This is why
// startScheduledRunLocked leaves the locking to its caller.
std::mutex& schedulerMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

// Replaces the whole set in one atomic store. A reader that already loaded the old set keeps it
// alive through its own pointer.
void setSchedulerHooks(SchedulerHooks hooks) {
  hooksSlot().store(std::make_shared<const SchedulerHooks>(std::move(hooks)));
}

std::shared_ptr<const SchedulerHooks> schedulerHooks() { return hooksSlot().load(); }

OJson toJSON(const ContextActionReceipt& r) {
  OJson j;
  j["action"] = r.action;
  j["state"] = r.state;
  if (!r.detail.empty()) j["detail"] = r.detail;
  return j;
}

// Optional fields are left out when they have no value. The exit code is tested for presence, not
// for being nonzero, so a successful script still shows exit_code 0.
OJson toJSON(const ScheduleRun& r) {
  OJson j;
  j["id"] = r.id;
  j["schedule_id"] = r.scheduleID;
  j["status"] = r.status;
  j["started_at"] = r.started;
  j["finished_at"] = r.finished;
  if (r.exitCode) j["exit_code"] = *r.exitCode;
  if (!r.output.empty()) j["output"] = r.output;
  if (!r.queueID.empty()) j["queue_id"] = r.queueID;
  if (!r.contextActions.empty()) {
    OJson actions = OJson::object();
    for (const auto& [phase, receipt] : r.contextActions) actions[phase] = toJSON(receipt);
    j["context_actions"] = std::move(actions);
  }
  return j;
}

// "running" is always present, while "queued" and "content_unavailable" appear only when true.
OJson toJSON(const ScheduleCard& c) {
  OJson j = toJSON(c.schedule);
  if (c.lastRun) j["last_run"] = toJSON(*c.lastRun);
  j["running"] = c.running;
  if (c.queued) j["queued"] = true;
  if (c.contentUnavailable) j["content_unavailable"] = true;
  return j;
}

// Keeps the first kHalf bytes in head_ and the last kHalf in tail_, so memory stays bounded
// however much a script prints. If the half were 4 bytes, writing "abcdef" would give head "abcd"
// and tail "ef"; writing "ghijk" next would leave tail "hijk", with "efg" dropped.
std::size_t ScheduleOutput::write(std::string_view data) {
  std::lock_guard lock(mu_);
  // Counts dropped bytes too; text() compares it with what is held to see whether anything is
  // missing.
  total_ += data.size();
  size_t take = 0;
  if (head_.size() < kHalf) {
    take = std::min(kHalf - head_.size(), data.size());
    head_.append(data.substr(0, take));
  }
  const std::string_view rest = data.substr(take);
  if (rest.empty()) return data.size();
  if (rest.size() < kHalf) {
    tail_.append(rest);
    if (tail_.size() > kHalf) tail_.erase(0, tail_.size() - kHalf);
  } else {
    // A chunk this large fills the tail alone, so the old tail is replaced without being appended
    // to first.
    tail_.assign(rest.substr(rest.size() - kHalf));
  }
  return data.size();
}

// Head and tail are cut at byte positions and may split a multibyte character, so the joined text
// is made valid UTF-8 before it is returned.
std::string ScheduleOutput::text() const {
  std::lock_guard lock(mu_);
  std::string out = head_;
  if (head_.size() + tail_.size() < total_) out += "\n[… output truncated; showing beginning and end …]\n";
  out += tail_;
  return toValidUTF8(out);
}

// The context actions are finished for whatever queue id is passed; only the run row update is
// limited to ids with the schedule prefix.
void finishScheduledPromptTurn(const std::string& queueID) {
  finishScheduledContextActions(queueID);
  if (!queueID.starts_with(kScheduledQueuePrefix)) return;
  auto db = agentDB();
  if (!db) return;
  // Best effort: a mark left behind only makes the next start call a finished run interrupted.
  (void)db->exec(Context::background(),
                 "UPDATE local_schedule_runs SET answer_pending=0 WHERE queue_id=? AND answer_pending=1",
                 dbArgs(queueID));
}

// Must run before the first dispatch pass: it takes each row still marked running as left over
// from an earlier process. All row changes made here are committed together at the end.
Status recoverLocalSchedules(std::int64_t now) {
  TRY(recoverScheduledContextActions());
  std::lock_guard lock(schedulerMutex());
  auto db = TRY(schedulerDB());
  const Context ctx = Context::background();
  DBTx tx = TRY(db->begin(ctx));
  // The rows are copied out first, so the cursor is closed before the same transaction starts
  // updating the table.
  struct Left {
    std::int64_t id;
    std::string output;
    std::int64_t group;
    std::string start;
  };
  std::vector<Left> left;
  {
    DBRows rows = TRY(tx.query(
        ctx, "SELECT id, output, process_group, process_start FROM local_schedule_runs WHERE status='running'"));
    while (rows.next()) {
      Left l;
      TRY(rows.scan(l.id, l.output, l.group, l.start));
      left.push_back(std::move(l));
    }
    TRY(rows.err());
  }
  // Must come before the runs are marked interrupted, because it finds the schedules through their
  // running rows. It also turns a one-time exec schedule, marked completed at its start, back to
  // paused so that it can be resumed. Paused schedules then drop out of the missed query below.
  TRY(execTx(ctx, tx,
             "UPDATE local_schedules SET state='paused', next_at=0 WHERE id IN "
             "(SELECT schedule_id FROM local_schedule_runs WHERE status='running')",
             {}));
  // The turn of a delivered prompt never ended: its message is stored without an answer.
  TRY(execTx(ctx, tx,
             "UPDATE local_schedule_runs SET status='interrupted', finished_at=?, output=?, answer_pending=0 "
             "WHERE status='delivered' AND answer_pending=1",
             dbArgs(now, kUnansweredNote)));
  // The notes are added after the saved partial output. A run that had printed "abc" and whose
  // group was killed ends up with "abc", the killed note and the restart note, each on its own
  // line.
  for (const Left& l : left) {
    std::string output = l.output;
    if (!output.empty()) output += "\n";
    // A crash leaves the script's group running; it is ended before the run is marked, so a resume
    // never starts a second copy beside it.
    if (killLeftShellGroup(l.group, l.start)) {
      KLOG("[scheduler] run {}: killed the process group {} left running", l.id, l.group);
      output += std::string(kKilledNote) + "\n";
    }
    output += kRestartNote;
    TRY(execTx(ctx, tx, "UPDATE local_schedule_runs SET status='interrupted', finished_at=?, output=? WHERE id=?",
               dbArgs(now, output, l.id)));
  }
  // Only recurring schedules are taken. An overdue one-time schedule keeps its next_at and is
  // started by the next dispatch pass, late but not lost.
  std::vector<LocalSchedule> due;
  {
    DBRows rows = TRY(tx.query(
        ctx,
        fmt::format("SELECT {} FROM local_schedules WHERE state='active' AND run_at=0 AND next_at<=?",
                    kScheduleColumns),
        dbArgs(now)));
    while (rows.next()) due.push_back(TRY(scanLocalSchedule(rows)));
    TRY(rows.err());
  }
  for (const LocalSchedule& s : due) {
    // However many occurrences fell in the gap, the schedule moves to its next time after now and
    // gets a single missed row. An hourly schedule that was offline for five hours gets one row,
    // not five. A schedule with no usable next time is paused.
    auto next = s.nextAfter(now);
    if (next && *next > 0) {
      TRY(execTx(ctx, tx, "UPDATE local_schedules SET next_at=? WHERE id=?", dbArgs(*next, s.id)));
    } else {
      TRY(execTx(ctx, tx, "UPDATE local_schedules SET state='paused', next_at=0 WHERE id=?", dbArgs(s.id)));
    }
    TRY(execTx(ctx, tx,
               "INSERT INTO local_schedule_runs (schedule_id, status, started_at, finished_at, output) "
               "VALUES (?, 'missed', ?, ?, ?)",
               dbArgs(s.id, now, now, kMissedNote)));
  }
  TRY(tx.commit());
  return {};
}

// One pass in three steps: cancel scripts whose schedule or conversation is gone, close queued
// runs whose message has left the queue, then start what is due.
Status dispatchLocalSchedules(std::int64_t now) {
  std::lock_guard lock(schedulerMutex());
  if (state().stopping) return {};
  auto db = TRY(schedulerDB());
  const Context ctx = Context::background();
  // A paused schedule is not in this test, so its script may finish. The entry itself is removed
  // by the run's own thread, not here.
  for (auto& [id, run] : state().running) {
    std::string st;
    std::int64_t archived = 0;
    auto found = db->queryRow(ctx,
                              "SELECT s.state, COALESCE(m.archived, 0) FROM local_schedules s "
                              "JOIN session_meta m ON m.session_key=s.session_key WHERE s.id=?",
                              dbArgs(id), st, archived);
    // A database error other than "no rows" proves nothing about the schedule, so the script is
    // left running and looked at again on the next pass.
    if (!found && !errorIs(found.error(), errNoRows())) continue;
    if (!found || archived != 0 || st == "cancelled") run.cancel();
  }
  // Looked for first, so an idle pass reads only and never waits for the writer slot.
  constexpr std::string_view kOrphaned =
      "status='queued' AND NOT EXISTS (SELECT 1 FROM chat_message_queue q WHERE q.id=local_schedule_runs.queue_id "
      "AND q.state<>'delivered')";
  std::int64_t orphaned = 0;
  TRY(db->queryRow(ctx, fmt::format("SELECT COUNT(*) FROM local_schedule_runs WHERE {}", kOrphaned), {}, orphaned));
  if (orphaned > 0) {
    // A message row marked delivered makes the run delivered. No message row at all means it was
    // removed from the queue, as cancelling a schedule does, and the run becomes discarded.
    TRY(db->exec(ctx,
               "UPDATE local_schedule_runs SET status=CASE WHEN EXISTS (SELECT 1 FROM chat_message_queue q "
               "WHERE q.id=local_schedule_runs.queue_id AND q.state='delivered') THEN 'delivered' ELSE 'discarded' "
               "END, finished_at=? WHERE " + std::string(kOrphaned),
               dbArgs(now), DBDurability::kDeferred));
  }
  // The list is read completely before any run starts, since each start opens a write transaction
  // of its own.
  std::vector<std::pair<std::int64_t, std::string>> due;
  {
    DBRows rows = TRY(db->query(ctx,
                                "SELECT id, session_key FROM local_schedules WHERE state='active' AND next_at>0 "
                                "AND next_at<=? ORDER BY next_at, id LIMIT ?",
                                dbArgs(now, kPassLimit)));
    while (rows.next()) {
      std::pair<std::int64_t, std::string> row;
      TRY(rows.scan(row.first, row.second));
      due.push_back(std::move(row));
    }
    TRY(rows.err());
  }
  for (const auto& [id, session] : due) {
    // One failing schedule does not hold up the others. If the failure came before the commit,
    // next_at is usually unchanged and the schedule is due again on the next pass; an unavailable
    // conversation is paused instead.
    if (auto st = startScheduledRunLocked(session, id, now, false); !st) {
      KLOG("[scheduler] schedule {}: {}", id, st.error().text());
    }
  }
  return {};
}

// The caller must hold schedulerMutex(). Decides the outcome of one occurrence, writes its run row
// and the schedule's next state in one transaction, and only then wakes the queue or starts the
// script. Blocked and skipped occurrences get a row too.
Status startScheduledRunLocked(const std::string& session, std::int64_t id, std::int64_t now, bool manual) {
  if (state().stopping) return fail("agent is restarting");
  // Held until return, and taken after the scheduler mutex; keep that order.
  auto gate = sessionWriteGate().read();
  LocalSchedule s = TRY(getLocalSchedule(session, id));
  if (s.state != "active") return fail("schedule is not active");
  // The schedule was loaded again just above, so an occurrence that is no longer due ends quietly
  // without a row.
  if (!manual && (s.next == 0 || s.next > now)) return {};
  if (auto available = scheduledSessionAvailable(session); !available) {
    (void)pauseSchedule(id);  // the availability error is the one to report
    return available;
  }
  // A manual run leaves the regular time alone: an hourly schedule due at 15:00 and run by hand at
  // 14:20 still fires at 15:00.
  const std::int64_t next = manual ? s.next : TRY(s.nextAfter(now));

  // Each later check overwrites the outcome of the earlier ones, so their order is their priority:
  // unreadable content beats the lock, which beats missing approval, which beats a script still
  // running. "blocked" pauses the schedule, while "skipped" lets it go on.
  Outcome out{"running", ""};
  if (auto tools = scheduledToolsAllowed(s); !tools) {
    out = {"blocked", tools.error().text()};
  } else if (state().running.contains(id)) {
    out = {"skipped", "Previous script is still running."};
  }
  if (needsApproval(s, false)) {
    out = {"blocked", "Action permissions now require approval. Approve this schedule before resuming."};
  }
  // If the lock state cannot be read, the start fails here instead of going on as if unlocked.
  const LockState lockState = TRY(lockStateGet());
  if (lockState.enabled && lockState.locked && !lockChannelIsUnlocked(session)) {
    out = {"blocked", "Agent is locked. Unlock it before resuming this schedule."};
  }
  auto content = s.content();
  // From here on a missing content implies "blocked", which is what makes the later uses of
  // content safe: they are reached only with "queued" or "running".
  if (!content) out = {"blocked", "Cannot decrypt schedule content."};

  auto db = TRY(schedulerDB());
  const Context ctx = Context::background();
  DBTx tx = TRY(db->begin(ctx));
  // Changes no value. The affected row count shows whether the schedule still exists, so no run is
  // recorded for one that was removed after it was loaded.
  const DBExecResult touched = TRY(tx.exec(ctx, "UPDATE local_schedules SET next_at=next_at WHERE id=?", dbArgs(id)));
  if (touched.rowsAffected != 1) return fail("schedule was removed");

  std::string queueIDText;
  if (s.kind == "prompt" && out.status == "running") {
    // Two limits apply: a schedule may have one undelivered prompt at a time, and the
    // conversation's queue has a row limit over all origins. When both are hit, the first is the
    // one reported.
    std::int64_t waiting = 0;
    TRY(tx.queryRow(ctx,
                    "SELECT COUNT(*) FROM local_schedule_runs r JOIN chat_message_queue q ON q.id=r.queue_id "
                    "WHERE r.schedule_id=? AND r.queue_id<>'' AND q.state<>'delivered'",
                    dbArgs(id), waiting));
    std::int64_t queued = 0;
    TRY(tx.queryRow(ctx, "SELECT COUNT(*) FROM chat_message_queue WHERE session_key=? AND state<>'delivered'",
                    dbArgs(session), queued));
    if (waiting > 0) {
      out = {"skipped", "The previous scheduled prompt is still waiting in the conversation queue."};
    } else if (queued >= kQueueRowLimit) {
      out = {"skipped", "Conversation queue is full."};
    } else {
      // A prompt always leaves this block as queued or skipped, so below only an exec schedule can
      // still be "running".
      out.status = "queued";
      queueIDText = std::string(kScheduledQueuePrefix) + queueID();
    }
  }
  // An open run gets finished_at 0; blocked and skipped runs end the moment they are recorded.
  const bool open = out.status == "running" || out.status == "queued";
  const DBExecResult inserted =
      TRY(tx.exec(ctx,
                  "INSERT INTO local_schedule_runs (schedule_id, status, started_at, finished_at, output, queue_id) "
                  "VALUES (?, ?, ?, ?, ?, ?)",
                  dbArgs(id, out.status, now, open ? 0 : now, out.output, queueIDText)));
  const std::int64_t runID = inserted.lastInsertID;
  if (out.status == "blocked") {
    // Applies to one-time schedules too, so they can be resumed once the cause is gone.
    TRY(execTx(ctx, tx, "UPDATE local_schedules SET state='paused', next_at=0 WHERE id=?", dbArgs(id)));
  } else if (s.runAt > 0) {
    // A skipped one-time schedule has not had its turn and is tried again at now + 60: skipped at
    // 1000, it is due at 1060. Otherwise it is completed as soon as it starts, not when the script
    // ends, and a manual run uses it up as well.
    if (out.status == "skipped") {
      TRY(execTx(ctx, tx, "UPDATE local_schedules SET next_at=? WHERE id=?", dbArgs(now + 60, id)));
    } else {
      TRY(execTx(ctx, tx, "UPDATE local_schedules SET state='completed', next_at=0 WHERE id=?", dbArgs(id)));
    }
  } else {
    TRY(execTx(ctx, tx, "UPDATE local_schedules SET next_at=?, state='active' WHERE id=?", dbArgs(next, id)));
  }
  if (out.status == "queued") {
    // The context actions and the message are written in the run row's transaction, so the queue
    // never holds a scheduled message without its run.
    TRY(insertScheduledContextActions(tx, runID, queueIDText, session, *content));
    TRY(enqueueMessageTx(ctx, tx, session, queueIDText, content->prompt, {}, "next", "schedule"));
    TRY(execTx(ctx, tx, kActivityStampStatement, dbArgs(session)));
  }
  // History beyond the newest 200 goes, except runs still open or with context work pending.
  constexpr std::string_view kPrunable =
      "schedule_id=? AND status NOT IN ('running','queued') AND id NOT IN (SELECT id FROM local_schedule_runs "
      "WHERE schedule_id=? ORDER BY id DESC LIMIT ?) AND id NOT IN (SELECT run_id FROM scheduled_context_actions "
      "WHERE before_state='running' OR after_state IN ('pending','running'))";
  // The context actions go first, because they are found through the run rows that the next
  // statement deletes. With 203 closed runs and no context work pending, the 3 oldest go.
  TRY(execTx(ctx, tx,
             fmt::format("DELETE FROM scheduled_context_actions WHERE run_id IN (SELECT id FROM "
                         "local_schedule_runs WHERE {})",
                         kPrunable),
             dbArgs(id, id, kHistoryKeep)));
  TRY(execTx(ctx, tx, fmt::format("DELETE FROM local_schedule_runs WHERE {}", kPrunable),
             dbArgs(id, id, kHistoryKeep)));
  TRY(tx.commit());

  // Only after the commit, so that the woken queue can see the new message.
  if (out.status == "queued") wakeMessageQueue();
  if (out.status != "running") return {};
  // Built on the background context, not on the caller's, because the script must outlive the turn
  // or request that started it.
  auto runCtx = std::make_shared<CancelableContext>(withCancel(withSessionKey(Context::background(), session)));
  // Registered before the thread starts. Since the caller still holds the mutex, even a script
  // that ends at once cannot reach its erase in finishExecRun before this entry exists.
  state().running[id] = RunningRun{session, runCtx->cancel};
  touchSessionActivity(session);
  // The thread is detached and owns copies of all it needs. Its end is seen through the running
  // map, not through a join.
  std::thread([runCtx, runID, command = content->command, s] {
    runScheduledExec(runCtx->ctx, runID, command, s);
  }).detach();
  return {};
}

// Takes the mutex itself, then checks that the schedule belongs to the conversation before acting
// on it.
Status controlLocalSchedule(const std::string& session, std::int64_t id, std::string_view action,
                            bool approvedByUser) {
  std::lock_guard lock(schedulerMutex());
  auto loaded = getLocalSchedule(session, id);
  if (!loaded) {
    if (errorIs(loaded.error(), errNoRows())) return fail("schedule not found in this conversation");
    return fail(loaded.error());
  }
  const LocalSchedule s = std::move(*loaded);
  auto db = TRY(schedulerDB());
  const Context ctx = Context::background();
  // Cancels only the current script. The schedule keeps its state, so a recurring one fires again
  // at its next time.
  if (action == "stop") {
    auto it = state().running.find(id);
    if (it == state().running.end()) return fail("no script is running");
    it->second.cancel();
    return {};
  }
  // A schedule that is not active matches no row, and the call still succeeds. A script already
  // running is left to finish.
  if (action == "pause") {
    TRY(db->exec(ctx, "UPDATE local_schedules SET state='paused', next_at=0 WHERE id=? AND state='active'",
                 dbArgs(id)));
    return {};
  }
  // Both words do the same: the schedule's row and its history stay, with the state set to
  // cancelled. Only pending messages are removed; one already claimed goes on. A run whose message
  // was removed is marked discarded by the next dispatch pass.
  if (action == "cancel" || action == "delete") {
    DBTx tx = TRY(db->begin(ctx));
    TRY(execTx(ctx, tx, "UPDATE local_schedules SET state='cancelled', next_at=0 WHERE id=?", dbArgs(id)));
    TRY(execTx(ctx, tx,
               "DELETE FROM chat_message_queue WHERE state='pending' AND id IN (SELECT queue_id FROM "
               "local_schedule_runs WHERE schedule_id=? AND queue_id<>'')",
               dbArgs(id)));
    TRY(tx.commit());
    // After the commit, so a failed transaction leaves the script running along with its schedule.
    if (auto it = state().running.find(id); it != state().running.end()) it->second.cancel();
    return {};
  }
  if (action != "resume" && action != "run") return fail("unknown schedule action");
  TRY(scheduledSessionAvailable(session));
  TRY(scheduledToolsAllowed(s));
  bool approved = s.approved;
  if (s.kind == "exec" && effectivePermissionGate(session) && !s.approved) {
    // Only an approval given for this schedule counts, not one the turn gave another action.
    if (!approvedByUser && !approvalCovers(session, scheduleApprovalAction(s.name, ""))) {
      return fail("scheduled commands require approval for repeated execution");
    }
    // Saved with the schedule below, so later occurrences do not ask again.
    approved = true;
  }
  const std::int64_t now = scheduleNow();
  if (action == "run") {
    if (s.state != "active") return fail("resume the schedule before running it");
    // Must be written before the start, because startScheduledRunLocked loads the schedule again
    // and tests the stored approval.
    TRY(db->exec(ctx, "UPDATE local_schedules SET approved=? WHERE id=?", dbArgs(approved, id)));
    return startScheduledRunLocked(session, id, now, true);
  }
  if (s.state != "paused") return fail("only paused schedules can be resumed");
  std::int64_t next = TRY(s.nextAfter(now));
  // A one-time schedule whose time has passed has no next occurrence, so resuming it makes it due
  // at once.
  if (next == 0 && s.runAt > 0) next = now;
  TRY(db->exec(ctx, "UPDATE local_schedules SET state='active', approved=?, next_at=? WHERE id=?",
               dbArgs(approved, next, id)));
  return {};
}

// Tells which action a tool call needs approved, or nothing. Input that cannot be decoded and
// schedules that are not found also give nothing here.
std::optional<OutOfBoxAction> scheduleNeedsApproval(std::string_view session, std::string_view rawArgs) {
  auto in = decodeScheduleInput(rawArgs);
  if (!in) return std::nullopt;
  if (in->action == "create") {
    if (in->kind != "exec") return std::nullopt;
    return scheduleApprovalAction(in->command, rawArgs);
  }
  if (in->action != "resume" && in->action != "run") return std::nullopt;
  auto s = getLocalSchedule(session, in->taskID);
  if (!s || s->approved || s->kind != "exec") return std::nullopt;
  // Uses the schedule's name, as the check in controlLocalSchedule does, so that an approval given
  // for this action is recognised there. A create call uses the command instead.
  return scheduleApprovalAction(s->name, rawArgs);
}

// The schedule is loaded first because the runs are then selected by schedule id alone; this load
// is what ties them to the conversation. Pass 0 as `before` for the newest page, then the smallest
// id received for the next older one.
Result<std::vector<ScheduleRun>> scheduleHistory(const std::string& session, std::int64_t id, std::int64_t before) {
  auto loaded = getLocalSchedule(session, id);
  if (!loaded) {
    if (errorIs(loaded.error(), errNoRows())) return fail("schedule not found in this conversation");
    return fail(loaded.error());
  }
  auto db = TRY(schedulerDB());
  std::vector<ScheduleRun> runs;
  {
    DBRows rows = TRY(db->query(Context::background(),
                                fmt::format("SELECT {} FROM local_schedule_runs WHERE schedule_id=? AND (?=0 OR id<?) "
                                            "ORDER BY id DESC LIMIT ?",
                                            kRunColumns),
                                dbArgs(id, before, before, kPageSize)));
    while (rows.next()) runs.push_back(TRY(scanRun(rows)));
    TRY(rows.err());
  }
  for (ScheduleRun& r : runs) {
    // Runs without a queue id, such as exec runs, have no context actions to look up.
    if (r.queueID.empty()) continue;
    r.contextActions = TRY(scheduledContextReceipts(r.queueID));
  }
  return runs;
}

// A session takes precedence over a project when both are given. `upcoming` ignores both `focus`
// and `before`, and `focus` ignores `before`.
Result<std::vector<ScheduleCard>> listLocalScheduleCards(const std::string& session, const std::string& project,
                                                         std::int64_t before, std::int64_t focus, bool upcoming) {
  if (session.empty() && project.empty()) return fail("conversation or project is required");
  auto db = TRY(schedulerDB());
  const Context ctx = Context::background();
  // Only this fixed text goes into the SQL; the session or project itself is always bound as a
  // parameter.
  const std::string scope = session.empty()
                                ? "session_key IN (SELECT session_key FROM session_meta WHERE project_id=?)"
                                : "session_key=?";
  const std::string& scopeArg = session.empty() ? project : session;
  std::string sql;
  DBArgs args;
  if (upcoming) {
    // The EXISTS part keeps a one-time prompt in the list while its message still waits, although
    // its schedule is already completed.
    sql = fmt::format(
        "SELECT {} FROM local_schedules WHERE {} AND kind='prompt' AND (state IN ('active','paused') OR EXISTS "
        "(SELECT 1 FROM local_schedule_runs r JOIN chat_message_queue q ON q.id=r.queue_id WHERE "
        "r.schedule_id=local_schedules.id AND r.status='queued' AND q.state IN ('pending','claimed'))) "
        "ORDER BY next_at, id LIMIT 200",
        kScheduleColumns, scope);
    args = dbArgs(scopeArg);
  } else if (focus > 0) {
    // The scope still applies, so an id from another conversation gives an empty list.
    sql = fmt::format("SELECT {} FROM local_schedules WHERE {} AND id=?", kScheduleColumns, scope);
    args = dbArgs(scopeArg, focus);
  } else {
    sql = fmt::format("SELECT {} FROM local_schedules WHERE {} AND (?=0 OR id<?) ORDER BY id DESC LIMIT ?",
                      kScheduleColumns, scope);
    args = dbArgs(scopeArg, before, before, kPageSize);
  }
  std::vector<ScheduleCard> cards;
  {
    DBRows rows = TRY(db->query(ctx, sql, args));
    while (rows.next()) cards.push_back({.schedule = TRY(scanLocalSchedule(rows))});
    TRY(rows.err());
  }
  for (ScheduleCard& c : cards) {
    LocalSchedule& s = c.schedule;
    // For a restricted schedule the stored content is never decrypted here, and the card shows a
    // fixed name.
    if (templateRestricted(db.get(), s.session)) {
      s.restricted = true;
      s.name = "Template schedule";
      s.workspace.clear();
    } else {
      s.name = redactSubagentReport(s.session, s.name);
      if (!upcoming) {
        // Content that cannot be decrypted does not fail the listing; the card stays and is
        // marked.
        if (auto content = s.content(); !content) {
          c.contentUnavailable = true;
        } else {
          s.beforeAction = content->beforeAction;
          s.afterAction = content->afterAction;
          s.prompt = redactSubagentReport(s.session, content->prompt);
          s.command = redactSubagentReport(s.session, content->command);
        }
      }
    }
    std::int64_t n = 0;
    TRY(db->queryRow(ctx, "SELECT COUNT(*) FROM local_schedule_runs WHERE schedule_id=? AND status='running'",
                     dbArgs(s.id), n));
    c.running = n > 0;
    // Asks for the message's state as well, because a run row stays "queued" until a dispatch pass
    // notices that its message has left the queue.
    TRY(db->queryRow(ctx,
                     "SELECT COUNT(*) FROM local_schedule_runs r JOIN chat_message_queue q ON q.id=r.queue_id "
                     "WHERE r.schedule_id=? AND r.status='queued' AND q.state IN ('pending','claimed')",
                     dbArgs(s.id), n));
    c.queued = n > 0;
    // Leaves out output and queue_id, so a card's last run carries no script output.
    DBRows last = TRY(db->query(ctx,
                                "SELECT id, schedule_id, status, started_at, finished_at, exit_code FROM "
                                "local_schedule_runs WHERE schedule_id=? ORDER BY id DESC LIMIT 1",
                                dbArgs(s.id)));
    if (last.next()) {
      ScheduleRun r;
      TRY(last.scan(r.id, r.scheduleID, r.status, r.started, r.finished, r.exitCode));
      c.lastRun = std::move(r);
    }
    TRY(last.err());
    (void)last.close();
    if (upcoming) {
      s.prompt.clear();
      s.command.clear();
      s.workspace.clear();
    }
  }
  return cards;
}

// Only asks the scripts to stop and returns without waiting. The schedules themselves stay as they
// are.
void stopSessionSchedules(const std::string& session) {
  std::lock_guard lock(schedulerMutex());
  for (auto& [id, run] : state().running) {
    if (run.session == session) run.cancel();
  }
}

// Reads the database without the scheduler mutex. A missing database or a failed query gives
// false, so false does not prove that nothing runs.
bool scheduledSessionRunning(const std::string& session) {
  auto db = agentDB();
  if (!db) return false;
  std::int64_t n = 0;
  auto st = db->queryRow(Context::background(),
                         "SELECT COUNT(*) FROM local_schedule_runs r JOIN local_schedules s ON s.id=r.schedule_id "
                         "WHERE s.session_key=? AND r.status='running'",
                         dbArgs(session), n);
  return st && n > 0;
}

// Recovery comes first and its failure prevents the start; a pass running before it could create
// running rows that recovery would take for leftovers.
Status startLocalSchedulerIn(TaskGroup& tasks) {
  TRY(recoverLocalSchedules(scheduleNow()));
  tasks.start("scheduler", [](const Context& ctx) {
    runEverySecond(ctx, [] {
      if (auto st = dispatchLocalSchedules(scheduleNow()); !st) KLOG("[scheduler] dispatch: {}", st.error().text());
    });
  });
  return {};
}

void stopLocalScheduler() {
  {
    // Released at the end of this block, before the wait: the finishing threads need the mutex to
    // record their outcome and leave the map.
    std::lock_guard lock(schedulerMutex());
    state().stopping = true;
    if (auto db = agentDB()) {
      // Done before the scripts are cancelled and while the mutex is held, because the schedules
      // are found through rows still marked running. A failure is only logged, and the scripts are
      // cancelled all the same.
      if (auto st = db->exec(Context::background(),
                             "UPDATE local_schedules SET state='paused', next_at=0 WHERE id IN "
                             "(SELECT schedule_id FROM local_schedule_runs WHERE status='running')");
          !st) {
        KLOG("[scheduler] stop: {}", st.error().text());
      }
    }
    for (auto& [id, run] : state().running) run.cancel();
  }
  (void)waitSchedulerIdleForTesting(std::chrono::seconds(3));
}

// Polls, giving the mutex up between looks so that runs can finish. It looks at least once, even
// with a limit of zero. Besides tests, stopLocalScheduler relies on it; runs that outlast the
// limit are still in the map when it returns false.
bool waitSchedulerIdleForTesting(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(schedulerMutex());
      if (state().running.empty()) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Clears only the stop flag; entries still in the running map are left alone.
void resetSchedulerForTesting() {
  std::lock_guard lock(schedulerMutex());
  state().stopping = false;
}

}  // namespace kelto
