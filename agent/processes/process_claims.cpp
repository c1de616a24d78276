// The instance prefix, the waiting-job condition and the capacity of a project process; the turn
// and wake claims that keep executing jobs within "max_sessions"; the job clock and its limits.
#include "processes/process_claims.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "core/absent_rows.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/request_context.hpp"
#include "processes/process_store.hpp"
#include "turns/execution_history.hpp"
#include "turns/live_turn.hpp"
#include "work/work_record.hpp"
#include "work/work_wake.hpp"

namespace kelto {
namespace {

using std::chrono::milliseconds;

// Limits how many jobs of a process execute at once and how long each may run. A job whose work
// waits for children gives up its slot, and has to pass reserveProcessWake before it takes one
// again; reserveProcessTurn runs that check and writes turn_owner in the same transaction, then
// returns the function that gives the claim back. The shared state is the process_runs row, where
// the claim and the clock totals live. ProcessClock is loaded once, advanced with each sample,
// persisted now and then, and asked whether a limit is exceeded.
constexpr std::string_view kLiveClaimed = "state IN ('starting','running')";

std::int64_t unixMillis(ProcessTime t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

Result<std::shared_ptr<Database>> claimDB() {
  auto db = agentDB();
  if (!db) return fail("db not initialized");
  return db;
}

// Shortest decimal form, so 600000 ms reads "10" and 90000 ms reads "1.5".
std::string minutesText(milliseconds limit) {
  char buf[64];
  const double minutes = static_cast<double>(limit.count()) / 60000.0;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, minutes);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(minutes);
}

}  // namespace

// Drawn once per run of the agent and kept until it exits. A turn_owner left by an earlier run has
// another prefix, so it no longer counts as a held claim after a restart.
const std::string& processInstancePrefix() {
  static const std::string* prefix = new std::string(uuidV4() + ":");
  return *prefix;
}

// True for a job that needs no slot: its work waits for children and no turn of this agent run has
// claimed it. The text refers to the alias r, so a query using it must name process_runs that way.
const std::string& processWaitingCondition() {
  // The prefix is a UUID of our own, so it goes into the text as it is.
  static const std::string* sql =
      new std::string("(r.turn_owner NOT LIKE '" + processInstancePrefix() +
                      "%' AND EXISTS(SELECT 1 FROM agent_work w WHERE w.session_key=r.session_key AND "
                      "w.status='waiting_children'))");
  return *sql;
}

// Counts the accepted, starting and running jobs as live, and those of them that are not waiting
// as executing. Three live jobs with one waiting give live 3 and executing 2. With no rows SUM is
// NULL, which COALESCE turns into 0.
Result<ProcessCapacity> processCapacity(WorkQuery& q, std::string_view processID) {
  static const std::string* sql =
      new std::string("SELECT COUNT(*), CAST(COALESCE(SUM(CASE WHEN " + processWaitingCondition() +
                      " THEN 0 ELSE 1 END),0) AS INTEGER) FROM process_runs r "
                      "WHERE r.process_id=? AND r.state IN ('accepted','starting','running')");
  ProcessCapacity c;
  TRY(q.queryRow(*sql, dbArgs(processID), c.live, c.executing));
  return c;
}

// Checks for room but writes no claim, so the caller must make the job count as executing in the
// same transaction; otherwise two wakes could both see the last free slot. A session without a
// claimed run passes.
Status reserveProcessWake(const Context& ctx, DBTx& tx, std::string_view sessionKey,
                          std::string_view fromStatus) {
  // A job in another status is already counted as executing, so moving it on takes no extra slot.
  if (fromStatus != "waiting_children") return {};
  // Queues this check behind the other writers of the same processes' runs.
  TRY(tx.exec(
      ctx,
      fmt::format("UPDATE project_processes SET next_poll=next_poll WHERE id IN (SELECT process_id FROM "
                  "process_runs WHERE session_key=? AND {})",
                  kLiveClaimed),
      dbArgs(sessionKey)));
  static const std::string* sql =
      new std::string("SELECT r.process_id, CASE WHEN " + processWaitingCondition() +
                      " THEN 1 ELSE 0 END FROM process_runs r WHERE r.session_key=? AND r.state IN "
                      "('starting','running') LIMIT 1");
  std::string processID;
  std::int64_t waiting = 0;
  if (auto st = tx.queryRow(ctx, *sql, dbArgs(sessionKey), processID, waiting); !st) {
    if (st.error().is(errNoRows())) return {};
    return st;
  }
  // A job that holds its slot already (a claimed turn) passes.
  if (waiting == 0) return {};
  TxWorkQuery q(ctx, tx);
  const ProjectProcess p = TRY(readProjectProcess(q, processID));
  // The job itself is still counted as waiting here, so one slot must be free: with concurrency 2,
  // one executing job lets it pass and two refuse it.
  if (p.executing >= p.concurrency) return fail(errSessionRunning());
  return {};
}

// Three outcomes: an error means the turn may not start, an empty optional means the session has
// no claimed run and needs no reservation, and a function means the claim is held until the caller
// runs it.
Result<std::optional<std::function<void()>>> reserveProcessTurn(const std::string& sessionKey) {
  auto db = TRY(claimDB());
  const Context ctx = Context::background();
  // Most conversations are no process run, and a turn asks twice.
  static auto* withoutRun = new AbsentRows(RowTable::processRuns);
  if (withoutRun->absent(*db, sessionKey)) return std::optional<std::function<void()>>{};
  // Taken before the query, so that an absence noted afterwards is tied to the state from before
  // the read; keep this order.
  const AbsentRows::Ticket ticket = withoutRun->ticket(*db);
  std::string processID, jobID;
  if (auto st = db->queryRow(ctx,
                             "SELECT process_id,job_id FROM process_runs WHERE session_key=? AND state IN "
                             "('starting','running')",
                             dbArgs(sessionKey), processID, jobID);
      !st) {
    if (!st.error().is(errNoRows())) return fail(st.error());
    withoutRun->noteAbsent(ticket, sessionKey);
    return std::optional<std::function<void()>>{};
  }
  // The prefix marks the claim as belonging to this agent run, and the second UUID tells it from
  // other claims on the same job. It is made outside the retried block, so each attempt writes the
  // same owner.
  const std::string owner = processInstancePrefix() + uuidV4();
  TRY(retryDatabaseTransaction(ctx, [&]() -> Status {
    DBTx tx = TRY(db->begin(ctx));
    // The status is passed as a constant to force the check; the function itself finds out whether
    // the job is really waiting. Once turn_owner is written below, the job counts as executing.
    TRY(reserveProcessWake(ctx, tx, sessionKey, "waiting_children"));
    TRY(tx.exec(ctx,
                "UPDATE process_runs SET turn_owner=? WHERE process_id=? AND job_id=? AND state IN "
                "('starting','running')",
                dbArgs(owner, processID, jobID)));
    return tx.commit();
  }));
  // Holds its own reference to the database and copies of the keys, so it can run after this
  // function has returned. A failure is logged, as the caller gets no result.
  std::function<void()> release = [db, processID, jobID, owner] {
    const Context bg = Context::background();
    // Only our own claim is given back: a newer one of the same job survives.
    auto st = retryDatabaseTransaction(bg, [&]() -> Status {
      TRY(db->exec(bg,
                   "UPDATE process_runs SET turn_owner='' WHERE process_id=? AND job_id=? AND turn_owner=?",
                   dbArgs(processID, jobID, owner)));
      return {};
    });
    if (!st) KLOG("[processes] release turn reservation failed: {}", st.error().text());
  };
  return std::optional<std::function<void()>>(std::move(release));
}

// Tells whether a parked job could resume now, so that its room is not given to a new one. Jobs
// whose conversation is paused by hand, or has undelivered queued messages that are not held, are
// left out.
bool processReadyWait(std::string_view processID) {
  auto db = agentDB();
  if (!db) return true;
  const Context ctx = Context::background();
  PoolWorkQuery q(ctx, *db);
  auto children = workChildTablesPresent(q);
  if (!children) return true;
  const std::string sql = fmt::format(
      "SELECT COUNT(*) FROM process_runs r JOIN agent_work w ON w.session_key=r.session_key AND "
      "w.status='waiting_children' WHERE r.process_id=? AND r.state IN ('starting','running') AND {} AND "
      "w.wake_retry_at<=? AND {} AND NOT EXISTS (SELECT 1 FROM chat_queue_state qs WHERE "
      "qs.session_key=w.session_key AND qs.manual_paused=1) AND NOT EXISTS (SELECT 1 FROM chat_message_queue "
      "mq "
      "WHERE mq.session_key=w.session_key AND mq.state<>'delivered' AND mq.held=0)",
      processWaitingCondition(), workWakeConditionSQL(*children));
  const std::int64_t now = workNow();
  std::int64_t n = 0;
  // An unreadable answer leaves the room to the waiting job.
  if (!q.queryRow(sql, dbArgs(processID, now, now), n)) return true;
  return n > 0;
}

// ---- Deadline ----

Error processDeadlineError(milliseconds limit, std::string kind) {
  // Built before kind is moved into the detail below; the other order would leave the budget name
  // out of the message.
  std::string text =
      kind.empty() ? fmt::format("Process time limit reached ({} minutes). Work is paused, not completed.",
                                 minutesText(limit))
                   : fmt::format(
                         "Process time limit reached ({} minutes): {} budget. Work is paused, not "
                         "completed.",
                         minutesText(limit), kind);
  return Error::wrapping(std::move(text), errDeadlineExceeded())
      .withDetail(ProcessDeadline{.limit = limit, .kind = std::move(kind)});
}

const ProcessDeadline* processDeadlineOf(const Error& err) { return errorAs<ProcessDeadline>(err); }

// ---- Clock ----

ProcessClock loadProcessClock(std::string_view jobID, ProcessTime start, ProcessTime now,
                              const ProjectProcess& p) {
  // Resumes the stored totals when the row has a start time, and then ignores the start argument.
  // Otherwise the clock begins at start and the time since then counts as active.
  ProcessClock c;
  c.lastSample = now;
  c.lastStored = now;
  std::int64_t started = 0, active = 0, waiting = 0, sample = 0;
  auto db = agentDB();
  const bool stored =
      db &&
      db->queryRow(Context::background(),
                   "SELECT clock_started_ms, active_ms, waiting_ms, clock_sample_ms FROM process_runs WHERE "
                   "process_id=? AND job_id=?",
                   dbArgs(p.id, jobID), started, active, waiting, sample) &&
      started >= 1;
  if (stored) {
    c.start = ProcessTime(milliseconds(started));
    c.active = milliseconds(active);
    c.waiting = milliseconds(waiting);
    // Time nobody watched (a restart) counts as waiting.
    const auto unseen = unixMillis(now) - sample;
    if (unseen > 0) c.waiting += milliseconds(unseen);
    return c;
  }
  c.start = start;
  c.active = std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(now - start));
  return c;
}

// The elapsed step goes to the state noted at the previous sample, and waitingNow decides where
// the next one goes. If a running job reports waiting after 3 s, those 3 s are active and the
// following step is waiting. A backward clock gives a step of zero.
void ProcessClock::advance(ProcessTime now, bool waitingNow) {
  const auto step = std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(now - lastSample));
  (waitingSample ? waiting : active) += step;
  lastSample = now;
  waitingSample = waitingNow;
}

// Stores now as the sample time, so advance should have been called with the same now; time
// between the two would otherwise be missing from both totals after a reload.
void ProcessClock::persist(std::string_view jobID, ProcessTime now, bool force, const ProjectProcess& p) {
  if (!force && now - lastStored < std::chrono::seconds(5)) return;
  auto db = agentDB();
  if (!db) return;
  auto st =
      db->exec(Context::background(),
               "UPDATE process_runs SET clock_started_ms=?, active_ms=?, waiting_ms=?, clock_sample_ms=? "
               "WHERE process_id=? AND job_id=?",
               dbArgs(unixMillis(start), std::int64_t{active.count()}, std::int64_t{waiting.count()},
                      unixMillis(now), p.id, jobID));
  // Moved on only after a successful write, so a failed one is tried again at the next call
  // instead of after five seconds.
  if (st) lastStored = now;
}

// Limits are inclusive and tested in the order overall, waiting, active, so the first one reached
// names the budget. Overall runs on wall time since start and includes waiting. Zero turns off the
// overall and active limits, but a zero wait limit becomes 86400 seconds.
std::optional<Error> ProcessClock::exceeded(ProcessTime now, const ProjectProcess& p) const {
  using std::chrono::seconds;
  if (p.totalTimeout > 0 && now - start >= seconds(p.totalTimeout)) {
    return processDeadlineError(seconds(p.totalTimeout), "overall");
  }
  const std::int64_t waitLimit = p.waitTimeout > 0 ? p.waitTimeout : 86400;
  if (waiting >= seconds(waitLimit)) return processDeadlineError(seconds(waitLimit), "waiting");
  if (p.timeout > 0 && active >= seconds(p.timeout))
    return processDeadlineError(seconds(p.timeout), "active");
  return std::nullopt;
}

// ---- Hand-off ----

std::string processTimeoutHandoff(std::string_view sessionKey, const Error& deadline) {
  std::string out = deadline.text();
  if (databaseOpen()) {
    if (auto work = currentWork(Context::background(), sessionKey);
        work && work->checkpoint.remaining && !work->checkpoint.remaining->empty()) {
      out += "\n\nRemaining in the last saved checkpoint:\n";
      const auto& items = *work->checkpoint.remaining;
      // At most five items are quoted. Each is redacted before it is shortened, so the redaction
      // sees the whole text and not a cut-off piece.
      for (size_t i = 0; i < items.size() && i < 5; ++i) {
        out += "- " + boundExecutionText(redactExecutionText(items[i]), 400) + "\n";
      }
    }
  }
  out +=
      "\n\nReview the saved results before resuming the remaining work in this conversation. Do not repeat "
      "completed actions automatically. The process time limit can be changed in Project → Processes → "
      "Settings.";
  return out;
}

// Gives the hand-off text when the context ended on a process deadline, and nothing for other
// causes such as a plain cancel, so callers can keep their usual wording there.
std::optional<std::string> processInterruptionText(const Context& ctx) {
  auto cause = ctx.cause();
  if (!cause || processDeadlineOf(*cause) == nullptr) return std::nullopt;
  return processTimeoutHandoff(sessionKeyFromCtx(ctx), *cause);
}

}  // namespace kelto
