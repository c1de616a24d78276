// The project-process runtime: the loop and its tick tasks, pulls and their admission, the job
// tasks, the finish of every run and the recovery of runs a restart left live.
#include "processes/process_runtime.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/tasks.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/store.hpp"
#include "ops/agent_lock.hpp"
#include "processes/process_callbacks.hpp"
#include "processes/process_claims.hpp"
#include "processes/process_exchange.hpp"
#include "processes/process_jobs.hpp"
#include "processes/process_store.hpp"
#include "projects/project_store.hpp"
#include "projects/template_launch.hpp"
#include "work/work_record.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

// Runs project processes in the background. After recovery succeeds, the loop makes a pass each
// second, or sooner when woken, and starts a tick for each due process; a tick delivers queued
// callbacks first, then pulls jobs, reserves them as process_runs rows and hands them to tasks.
// finishProcessJob closes a run, queues its callback in the same transaction and wakes the loop,
// which closes the circle. Ticks of one process exclude each other through its ProcessLock, while
// TickSlots limits how many processes tick at once.
constexpr int kTickSlots = 8;
// Spliced into SQL as text, and it must name the same states as liveState.
constexpr std::string_view kLive = "('accepted','starting','running')";

std::atomic<TaskGroup*>& taskGroup() {
  static std::atomic<TaskGroup*> tasks{nullptr};
  return tasks;
}

// Without a task group the work runs on a detached thread that nobody joins. The context a group
// passes is dropped, so fn must capture any context it needs.
void startTask(std::string name, std::function<void()> fn) {
  if (TaskGroup* tasks = taskGroup().load()) {
    tasks->start(std::move(name), [fn = std::move(fn)](const Context&) { fn(); });
    return;
  }
  std::thread(std::move(fn)).detach();
}

std::int64_t processRuntimeUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Wraps errAuthentication instead of only copying its text, so callers can still recognise the
// error by kind.
Error authenticationError(std::string_view why) {
  const Error& auth = processwire::errAuthentication();
  return Error::wrapping(auth.text() + ": " + std::string(why), auth);
}

// Decides whether finishProcessJob may still end a run; a state added here also belongs in kLive,
// or recovery would miss it.
bool liveState(std::string_view state) {
  return state == "accepted" || state == "starting" || state == "running";
}

std::string quotedList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += quote(items[i]);
  }
  out += ']';
  return out;
}

// The ticks in flight: one per process, at most kTickSlots.
struct TickSlots {
  // Guards both sets; it is held only for bookkeeping, not during a tick.
  std::mutex mu;
  std::set<std::string, std::less<>> running;
  // Asked for while their tick ran: it runs once more before leaving its slot.
  std::set<std::string, std::less<>> again;
};
// Never deleted, so a task still running at exit does not reach a destroyed mutex or set.
TickSlots& tickSlots() {
  static auto* s = new TickSlots();
  return *s;
}

// Starts at most one task per process. An id already running is noted in again instead, and its
// task makes another round.
void startTick(const Context& ctx, const std::string& id) {
  ProcessLock& lock = processMutex(id);
  if (lock.clearingCallbacks.load()) return;
  TickSlots& slots = tickSlots();
  {
    std::lock_guard lk(slots.mu);
    if (slots.running.contains(id)) {
      slots.again.insert(id);
      return;
    }
    // With eight ticks running, a ninth process is dropped, not queued; it stays due in the
    // database, so a later pass offers it again.
    if (slots.running.size() >= kTickSlots) return;
    slots.running.insert(id);
  }
  // lock and slots are captured by reference and must outlive the task; ctx and id are copies.
  startTask("proc-tick", [ctx, id, &lock, &slots] {
    for (;;) {
      {
        // A tick or a web action that holds the process now keeps it; this second is skipped.
        std::unique_lock held(lock.mu, std::try_to_lock);
        if (held.owns_lock()) processTick(ctx, id);
      }
      std::lock_guard lk(slots.mu);
      // Checking again and leaving running happen under one mutex, so a request from startTick
      // either lands in again before this check or finds the slot free; none falls in between.
      if (slots.again.erase(id) == 0 || ctx.done()) {
        slots.running.erase(id);
        return;
      }
    }
  });
}

// Wakes the loop before its second is up, so a queued callback leaves at once.
struct LoopWake {
  std::mutex mu;
  std::condition_variable_any cv;
  // A wake that comes while the loop is busy with a pass is remembered here and ends the next wait
  // at once.
  bool woken = false;
};
LoopWake& loopWake() {
  static auto* w = new LoopWake();
  return *w;
}

// The processes a tick would do something for: a callback due, or a pull due with the outbox
// empty. The rest are not even ticked, so an idle second costs about this one query.
Result<std::vector<std::string>> dueProcesses(Database& db, std::int64_t now) {
  // Callbacks do not need enabled=1, so a paused process still delivers its own. An undelivered
  // callback holds pulls back even before it is due: with next_poll=0 and next_attempt 30 seconds
  // ahead, the process is not returned until those 30 seconds have passed.
  DBRows rows = TRY(db.query(
      Context::background(),
      "SELECT id FROM project_processes p WHERE blocked=0 AND ((enabled=1 AND next_poll<=? AND NOT EXISTS (SELECT 1 "
      "FROM process_callbacks c WHERE c.process_id=p.id AND c.delivered=0)) OR EXISTS (SELECT 1 FROM "
      "process_callbacks c WHERE c.process_id=p.id AND c.delivered=0 AND c.next_attempt<=?))",
      dbArgs(now, now)));
  std::vector<std::string> ids;
  while (rows.next()) {
    std::string id;
    TRY(rows.scan(id));
    ids.push_back(std::move(id));
  }
  TRY(rows.err());
  return ids;
}

Status setNextPoll(std::string_view id, std::int64_t at) {
  auto db = agentDB();
  if (!db) return fail("db not initialized");
  TRY(db->exec(Context::background(), "UPDATE project_processes SET next_poll=? WHERE id=?", dbArgs(at, id)));
  return {};
}

// workID 0 means no stored work was found for the conversation; projectID is empty when the
// process row is gone.
struct LiveRun {
  std::string processID, jobID, sessionKey, created, projectID;
  std::int64_t workID = 0;
};

// The left join keeps runs whose process no longer has a row. All rows are collected before
// returning, so the caller writes to process_runs only after the reading is over.
Result<std::vector<LiveRun>> liveRuns(Database& db) {
  DBRows rows = TRY(db.query(
      Context::background(),
      fmt::format(
          "SELECT r.process_id, r.job_id, r.session_key, CASE WHEN r.session_key='' THEN 0 ELSE "
          "COALESCE((SELECT MAX(w.id) FROM agent_work w WHERE w.session_key=r.session_key),0) END, "
          "r.created_at, COALESCE(p.project_id,'') FROM process_runs r LEFT JOIN project_processes p ON "
          "p.id=r.process_id WHERE r.state IN {} ORDER BY r.created_at",
          kLive)));
  std::vector<LiveRun> out;
  while (rows.next()) {
    LiveRun r;
    TRY(rows.scan(r.processID, r.jobID, r.sessionKey, r.workID, r.created, r.projectID));
    out.push_back(std::move(r));
  }
  TRY(rows.err());
  return out;
}

// Ends the run first, which queues its callback, then leaves the same text in the conversation if
// the run had got as far as one.
Status settleInterrupted(const LiveRun& run, const ProjectProcess& p) {
  TRY(finishProcessJob(run.jobID, "interrupted", "", Error(std::string(kProcessRestartText)), p));
  if (!run.sessionKey.empty()) {
    TRY(insertMessageWithImage(Context::background(), run.sessionKey, "assistant",
                               std::string(kProcessRestartText), ""));
  }
  return {};
}

}  // namespace

void setProcessTaskGroup(TaskGroup* tasks) { taskGroup().store(tasks); }

// Hashes the job as encoded, so the same job pulled twice gives the same value, while changed
// content under an old id shows up as a difference.
std::string processJobFingerprint(const processwire::Job& job) {
  return sha256Hex(processwire::encodeWire(job));
}

// No pass runs until recovery has succeeded, so runs left live are dealt with before new jobs are
// pulled.
void projectProcessLoop(const Context& ctx) {
  // One unreadable run or a busy database at start must not keep every process off.
  auto delay = 1s;
  for (;;) {
    auto st = recoverProjectProcesses();
    if (st) break;
    KLOG("[processes] recovery failed; retrying in {}: {}", formatDuration(delay), st.error().text());
    if (!sleepFor(ctx, delay)) return;
    // Waits grow 1, 2, 4, 8, 16, 32 and then stay at 60 seconds.
    delay = std::min<std::chrono::seconds>(delay * 2, 60s);
  }
  LoopWake& wake = loopWake();
  while (!ctx.done()) {
    processLoopPass(ctx);
    std::unique_lock lk(wake.mu);
    wake.cv.wait_for(lk, ctx.stopToken(), 1s, [&] { return wake.woken; });
    wake.woken = false;
  }
}

void wakeProjectProcessLoop() {
  LoopWake& wake = loopWake();
  {
    // The flag is set under the mutex so that the change cannot slip between the loop's check of
    // woken and its sleep.
    std::lock_guard lk(wake.mu);
    wake.woken = true;
  }
  wake.cv.notify_all();
}

void processLoopPass(const Context& ctx) {
  auto db = agentDB();
  if (!db) return;
  // A query error skips this second.
  if (auto ids = dueProcesses(*db, processRuntimeUnixNow())) {
    for (const std::string& id : *ids) startTick(ctx, id);
  }
}

// startTick calls this with the process's mutex held. clearingCallbacks is read both at the start
// and again before the pull, since it can be set while callbacks are being delivered.
void processTick(const Context& ctx, const std::string& processID) {
  ProcessLock& lock = processMutex(processID);
  auto p = readProjectProcess(processID);
  if (!p || p->blocked || lock.clearingCallbacks.load()) return;
  // A delivery error ends the tick, so nothing new is pulled in the same round.
  if (auto st = deliverProcessCallbacks(ctx, *p); !st) return recordProcessError(processID, st.error());

  // Read again because delivery takes time, and a pause or a new concurrency does not wait for
  // this mutex.
  p = readProjectProcess(processID);
  if (!p) return;
  const std::int64_t now = processRuntimeUnixNow();
  // Two limits apply: executing stays below concurrency, and active below concurrency plus 16.
  // Passing both also makes the limit computed below at least 1.
  if (!p->enabled || !p->paired || p->executing >= p->concurrency || p->active >= p->concurrency + 16 ||
      p->pendingCallbacks > 0 || now < p->nextPoll) {
    return;
  }
  if (lock.clearingCallbacks.load()) return;
  auto locked = lockStateGet();
  if (!locked || locked->locked) return;
  if (!getProject(p->projectID)) return recordProcessError(processID, Error("Project is missing"));
  // Moved ahead before the exchange, so a failing server is asked again after the interval and not
  // every second: at 1000 with an interval of 60, the next pull is due at 1060.
  if (!setNextPoll(processID, now + p->interval)) return;
  // The free room belongs to a waiting job about to resume.
  if (processReadyWait(processID)) return;

  // The smaller of the two rooms: with concurrency 4, executing 1 and active 18, they are 3 and 20
  // - 18 = 2, so at most 2 jobs are asked for.
  const std::int64_t limit = std::min(p->concurrency - p->executing, p->concurrency + 16 - p->active);
  processwire::PullRequest request{
      .limit = limit, .projectID = p->projectID, .capabilities = {"session_followup"}};
  processwire::PullResponse answer;
  if (auto st = processExchange(ctx, p->pullURL, "pull", request, answer, *p); !st) {
    return recordProcessError(processID, st.error());
  }
  auto jobs = reserveProcessJobsForPull(answer.jobs, limit, *p);
  if (!jobs) return recordProcessError(processID, jobs.error());
  // Reached only after a pull whose jobs were accepted; a last_error that is already empty is not
  // written again.
  if (auto db = agentDB()) {
    (void)db->exec(Context::background(),
                   "UPDATE project_processes SET last_error='' WHERE id=? AND last_error<>''",
                   dbArgs(processID));
  }
  if (!jobs->empty()) dispatchProcessJobs(std::move(*jobs), *p);
}

// Stores a batch as a whole: every failure returns before the commit, so one bad job keeps the
// others out too. Only jobs not seen before are returned for dispatch.
Result<std::vector<processwire::Job>> reserveProcessJobsForPull(const std::vector<processwire::Job>& jobs,
                                                                std::int64_t limit, const ProjectProcess& p) {
  if (static_cast<std::int64_t>(jobs.size()) > limit) {
    return fail(authenticationError("server exceeded the requested batch size"));
  }
  std::set<std::string, std::less<>> ids;
  for (const processwire::Job& job : jobs) {
    // A failed insert into ids means the batch names the same job twice. The whole batch is
    // checked before the transaction opens.
    if (job.id.empty() || job.id.size() > 200 || !ids.insert(job.id).second ||
        !processCallbackAllowed(job.callbackURL, p)) {
      return fail(authenticationError("invalid job ID or callback origin"));
    }
  }
  auto db = agentDB();
  if (!db) return fail("db not initialized");
  const Context ctx = Context::background();
  DBTx tx = TRY(db->begin(ctx));
  // Writers of this process's runs queue behind each other from here.
  TRY(tx.exec(ctx, "UPDATE project_processes SET next_poll=next_poll WHERE id=?", dbArgs(p.id)));
  std::vector<processwire::Job> out;
  // p is the tick's copy from before the exchange, so the row is asked again; if the process was
  // paused meanwhile, the jobs are left unstored and the result is empty.
  if (p.enabled) {
    std::int64_t enabled = 0;
    TRY(tx.queryRow(ctx, "SELECT enabled FROM project_processes WHERE id=?", dbArgs(p.id), enabled));
    if (enabled == 0) {
      TRY(tx.commit());
      return out;
    }
  }
  TxWorkQuery q(ctx, tx);
  ProcessCapacity c = TRY(processCapacity(q, p.id));
  const std::string created = formatRFC3339Nano(std::chrono::system_clock::now());
  for (const processwire::Job& job : jobs) {
    const std::string fp = processJobFingerprint(job);
    std::string known;
    // An id already stored is either the same job or a conflict: an equal fingerprint skips this
    // job, a different one refuses the batch.
    auto st = tx.queryRow(ctx, "SELECT fingerprint FROM process_runs WHERE process_id=? AND job_id=?",
                          dbArgs(p.id, job.id), known);
    if (st) {
      if (known == fp) continue;  // the same job pulled again: neither stored nor run twice
      return fail(authenticationError("job ID was reused with different content"));
    }
    // Only "no rows" means the job is new; any other error must not be taken for that.
    if (!st.error().is(errNoRows())) return fail(st.error());
    // Room is counted again inside the transaction, as it may have shrunk since the limit was
    // computed. Repeated jobs have been skipped by now and use none.
    if (c.executing >= p.concurrency || c.live >= p.concurrency + 16)
      return fail("Process session limit is full");
    TRY(tx.exec(ctx,
                "INSERT INTO process_runs(process_id, job_id, fingerprint, request_id, state, callback_url, "
                "created_at, "
                "active_limit_seconds) VALUES(?,?,?,?,'accepted',?,?,?)",
                dbArgs(p.id, job.id, fp, uuidV4(), job.callbackURL, created, p.timeout)));
    // Counted by hand because c was read once: with concurrency 2 and one executing, the first new
    // job makes it 2 and a second one fails the batch.
    ++c.live;
    ++c.executing;
    out.push_back(job);
  }
  TRY(tx.commit());
  return out;
}

// Jobs for the same conversation share a task and run one after another in the order received;
// other jobs run side by side. A new job a and two follow-ups on s give the groups "new:a" and
// "session:s", so the second follow-up waits for the first. The prefixes keep a job id from
// matching a conversation key.
void dispatchProcessJobs(std::vector<processwire::Job> jobs, const ProjectProcess& p) {
  std::vector<std::pair<std::string, std::vector<processwire::Job>>> groups;
  for (processwire::Job& job : jobs) {
    std::string key = job.sessionKey.empty() ? "new:" + job.id : "session:" + job.sessionKey;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    if (it == groups.end()) {
      groups.emplace_back(std::move(key), std::vector<processwire::Job>{});
      it = std::prev(groups.end());
    }
    it->second.push_back(std::move(job));
  }
  for (auto& [key, group] : groups) {
    // The task outlives this call, so it takes its own copy of p and the group's jobs.
    startTask("proc-jobs", [group = std::move(group), p] {
      for (const processwire::Job& job : group) executeProcessJob(job, p);
    });
  }
}

Status finishProcessJob(std::string_view jobID, std::string_view state, std::string_view result,
                        const std::optional<Error>& jobError, const ProjectProcess& p) {
  auto db = agentDB();
  if (!db) return fail("db not initialized");
  const Context ctx = Context::background();
  DBTx tx = TRY(db->begin(ctx));
  // Writes the value back unchanged to take the write lock before the state is read; otherwise two
  // finishers could both see a live run and queue two callbacks.
  TRY(tx.exec(ctx, "UPDATE project_processes SET next_poll=next_poll WHERE id=?", dbArgs(p.id)));
  std::string sessionKey, callbackURL, current;
  TRY(tx.queryRow(ctx,
                  "SELECT session_key, callback_url, state FROM process_runs WHERE process_id=? AND job_id=?",
                  dbArgs(p.id, jobID), sessionKey, callbackURL, current));
  // A run already final keeps its end; nothing is sent twice.
  if (!liveState(current)) return {};
  TRY(tx.exec(ctx, "UPDATE process_runs SET state=?, finished_at=?, error=? WHERE process_id=? AND job_id=?",
              dbArgs(state, formatRFC3339Nano(std::chrono::system_clock::now()),
                     jobError ? jobError->text() : std::string(), p.id, jobID)));
  // Queued in the transaction that ends the run, so neither is stored without the other.
  TRY(queueProcessCallback(tx, jobID, sessionKey, callbackURL, "session.finished", state, result, jobError,
                           p));
  // The freed room is used at the next tick.
  TRY(tx.exec(ctx, "UPDATE project_processes SET next_poll=0 WHERE id=?", dbArgs(p.id)));
  TRY(tx.commit());
  // Woken only after the commit, so the loop's query can see the callback and the reset next_poll.
  wakeProjectProcessLoop();
  if (jobError) {
    if (const auto* missing = errorAs<MissingTemplateFields>(*jobError)) {
      KLOG("[processes] job rejected process={} job={} code=missing_required_fields fields={}", quote(p.id),
           quote(jobID), quotedList(missing->keys));
    } else if (const auto* coded = errorAs<ProcessJobError>(*jobError)) {
      KLOG("[processes] job rejected process={} job={} code={}", quote(p.id), quote(jobID), coded->code);
    }
  }
  return {};
}

// Can be repeated after an error: settled runs are no longer live, and runs that already have an
// observer are skipped.
Status recoverProjectProcesses() {
  auto db = agentDB();
  if (!db) return fail("db not initialized");
  const std::vector<LiveRun> runs = TRY(liveRuns(*db));
  // A retried recovery leaves the observers of the last attempt watching.
  static auto* watched = new std::set<std::string, std::less<>>();
  for (const LiveRun& run : runs) {
    // The newline separates the two ids, so "a" with "bc" and "ab" with "c" give different keys.
    const std::string runKey = run.processID + "\n" + run.jobID;
    if (watched->contains(runKey)) continue;
    auto p = readProjectProcess(run.processID);
    if (!p) {
      // Its runs end now, so the user can pause, repair or reset the process.
      KLOG("[processes] process {} unreadable at start; its live job {} ends interrupted: {}", run.processID,
           quote(run.jobID), p.error().text());
      // Only the id and project are known here; every other field keeps its default.
      ProjectProcess bare;
      bare.id = run.processID;
      bare.projectID = run.projectID;
      TRY(settleInterrupted(run, bare));
      continue;
    }
    auto created = parseRFC3339(run.created);
    // Without stored work there is nothing to resume, and without a readable start time there is
    // no deadline to compute.
    if (run.workID == 0 || !created) {
      TRY(settleInterrupted(run, *p));
      continue;
    }
    // The durable-work runtime resumes the work by itself; the observer reports how it settles.
    const ProcessTime deadline = *created + std::chrono::seconds(p->timeout);
    watched->insert(runKey);
    startTask("proc-watch", [run, deadline, process = *p] {
      observeProcessWork(run.jobID, run.sessionKey, nullptr, deadline, process);
    });
  }
  return {};
}

}  // namespace kelto
