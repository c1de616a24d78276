// One job of a project process from its start claim to its finish: template choice, follow-up
// checks, the turn start, and the observer that keeps the job clock and stops the job at a limit.
#include "processes/process_jobs.hpp"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "models/content_text.hpp"
#include "ops/agent_lock.hpp"
#include "processes/process_runtime.hpp"
#include "processes/process_store.hpp"
#include "projects/session_templates.hpp"
#include "projects/template_launch.hpp"
#include "session/session_prefs.hpp"
#include "turns/turn_control.hpp"
#include "turns/turn_start.hpp"
#include "work/work_record.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

constexpr size_t kInlineTemplateLimit = 256000;
constexpr size_t kResultBytes = 1048576;
constexpr size_t kResultEncoded = 2031616;
constexpr std::string_view kResultNote = "\n[Result truncated; open the session for the full answer.]";

constexpr std::string_view kInvalidFollowup =
    "A follow-up requires session_key and a non-empty message up to 100,000 bytes, without a template or "
    "values";
constexpr std::string_view kSessionUnavailable =
    "Session is unavailable for continuation by this process. Use an existing, non-archived conversation "
    "created "
    "by this process in its project after its original turn finishes";
constexpr std::string_view kSessionBusy =
    "Session is busy. Its active turn was not interrupted; submit a new job ID after it finishes";

bool inlineTemplateAbsent(std::string_view json) { return json.empty() || json == "null" || json == "\"\""; }

bool blank(std::string_view s) { return trimSpace(s).empty(); }

Result<std::shared_ptr<Database>> jobDB() {
  auto db = agentDB();
  if (!db) return fail("db not initialized");
  return db;
}

// The run moves to "starting" with its conversation, and its "session.started" is queued, in the
// transaction that creates the conversation or starts the follow-up.
Status startClaim(DBTx& tx, const std::string& sessionKey, const processwire::Job& job,
                  const ProjectProcess& p) {
  const DBExecResult r =
      TRY(tx.exec(Context::background(),
                  "UPDATE process_runs SET session_key=?, state='starting' WHERE process_id=? AND "
                  "job_id=? AND state='accepted'",
                  dbArgs(sessionKey, p.id, job.id)));
  if (r.rowsAffected != 1) return fail("Job has already started");
  return queueProcessCallback(tx, job.id, sessionKey, job.callbackURL, "session.started", "starting", "",
                              std::nullopt, p);
}

void finishFailed(const processwire::Job& job, const Error& err, const ProjectProcess& p,
                  std::string_view what) {
  if (auto st = finishProcessJob(job.id, "failed", "", err, p); !st) {
    KLOG("[processes] cannot persist {} job: {}", what, st.error().text());
  }
}

bool agentLocked() {
  auto lock = lockStateGet();
  return !lock || lock->locked;
}

// Runs the job up to its started turn.
Result<std::pair<std::string, LiveTurnPtr>> startJob(const processwire::Job& job,
                                                     const std::string& requestID, const ProjectProcess& p) {
  if (processJobIsFollowup(job)) {
    LiveTurnPtr turn = TRY(startProcessFollowup(job, p));
    return std::pair{job.sessionKey, turn};
  }
  const SessionTemplate t = TRY(processJobTemplate(job, p));
  const TemplateValues values = job.values.value_or(TemplateValues{});
  const TemplateLaunch launch =
      TRY(prepareTemplateDefinition(t.id, requestID, values, t, [&](DBTx& tx, const std::string& key) {
        return startClaim(tx, key, job, p);
      }));
  if (launch.reused) return fail("Existing job session was not replayed");
  if (agentLocked()) return fail("Agent was locked before execution; job was not executed");
  LiveTurnPtr turn =
      TRY(startAgentTurnWithTemplateInput(launch.sessionKey, launch.message, {}, "", requestID));
  return std::pair{launch.sessionKey, turn};
}

struct WorkState {
  std::int64_t id = 0;
  std::string status, reason;
};
WorkState readWork(Database& db, const std::string& sessionKey) {
  WorkState w;
  (void)db.queryRow(Context::background(),
                    "SELECT id, status, reason FROM agent_work WHERE session_key=? ORDER BY id DESC LIMIT 1",
                    dbArgs(sessionKey), w.id, w.status, w.reason);
  return w;
}

std::string lastAssistantText(Database& db, const std::string& sessionKey) {
  std::string content;
  if (!db.queryRow(Context::background(),
                   "SELECT content FROM conversations WHERE session_key=? AND role='assistant' ORDER BY id "
                   "DESC LIMIT 1",
                   dbArgs(sessionKey), content)) {
    return {};
  }
  return uiFlatten(content).text;
}

}  // namespace

bool processJobIsFollowup(const processwire::Job& job) {
  return !job.sessionKey.empty() || !job.message.empty();
}

Result<SessionTemplate> processJobTemplate(const processwire::Job& job, const ProjectProcess& p) {
  SessionTemplate t;
  if (inlineTemplateAbsent(job.templateJSON)) {
    const std::string id = p.templateID.empty() ? job.templateID : p.templateID;
    if (id.empty()) return fail("A template is required");
    if (!p.templateID.empty() && !job.templateID.empty() && p.templateID != job.templateID) {
      return fail("The job cannot override the process template");
    }
    auto stored = getSessionTemplate(id);
    if (!stored) return fail("Job template is unavailable");
    t = std::move(*stored);
    // The peer chose this template: its own permission holds only when the user reviewed it here.
    const bool localReviewed =
        (t.source.empty() || t.source == "local") && !t.needsReview && t.proposedBy.empty();
    if (p.templateID.empty() && !localReviewed) t.permission.clear();
  } else {
    if (!p.allowInline || !p.templateID.empty() || !job.templateID.empty()) {
      return fail("This process does not permit a per-job inline template");
    }
    if (job.templateJSON.size() > kInlineTemplateLimit) return fail("Inline template is too large");
    auto decoded = decodeSessionTemplate(job.templateJSON);
    if (!decoded) return fail("Invalid inline template");
    t = std::move(*decoded);
    t.id = "process:" + p.id + ":" + job.id;
    t.source = "process";
    t.sourceID.clear();
    t.needsReview = false;
    t.proposedBy.clear();
    // A prompt the remote peer wrote never runs without the agent's own approvals.
    t.permission.clear();
  }
  TRY(validateTemplate(t));
  TRY(processTemplateProject(p, t));
  t.projectID = p.projectID;
  t.projectName.clear();
  return t;
}

Status validateProcessFollowup(const processwire::Job& job, WorkQuery& q, const ProjectProcess& p) {
  const bool shaped = !blank(job.sessionKey) && job.sessionKey.size() <= 300 && !blank(job.message) &&
                      job.message.size() <= 100000 && validUTF8(job.message) && job.templateID.empty() &&
                      !(job.values && !job.values->empty()) && inlineTemplateAbsent(job.templateJSON);
  if (!shaped) return fail(processJobError("invalid_followup", std::string(kInvalidFollowup)));
  std::int64_t n = 0;
  TRY(q.queryRow(
      "SELECT COUNT(*) FROM session_meta m JOIN session_template_runs t ON t.session_key=m.session_key "
      "WHERE m.session_key=? AND m.project_id=? AND m.archived=0 AND t.request_id IN (SELECT r.request_id "
      "FROM "
      "process_runs r WHERE r.process_id=? AND r.session_key=m.session_key AND r.finished_at<>'' AND r.state "
      "NOT IN "
      "('accepted','starting','running')) AND EXISTS (SELECT 1 FROM conversations c WHERE "
      "c.session_key=m.session_key)",
      dbArgs(job.sessionKey, p.projectID, p.id), n));
  if (n != 1) return fail(processJobError("session_unavailable", std::string(kSessionUnavailable)));
  return {};
}

Result<LiveTurnPtr> startProcessFollowup(const processwire::Job& job, const ProjectProcess& p) {
  auto db = TRY(jobDB());
  {
    PoolWorkQuery q(Context::background(), *db);
    TRY(validateProcessFollowup(job, q, p));
  }
  auto claim = [&]() -> Status {
    const LockState lock = TRY(lockStateGet());
    if (lock.locked)
      return fail(processJobError("agent_locked", "Agent is locked; follow-up was not executed"));
    std::lock_guard meta(sessionMetaLock());
    const Context ctx = Context::background();
    DBTx tx = TRY(db->begin(ctx));
    TRY(tx.exec(ctx, "UPDATE process_runs SET state=state WHERE process_id=? AND job_id=?",
                dbArgs(p.id, job.id)));
    TxWorkQuery q(ctx, tx);
    TRY(validateProcessFollowup(job, q, p));
    TRY(startClaim(tx, job.sessionKey, job, p));
    return tx.commit();
  };
  auto started = startAgentTurnPreparedInput(TurnStart{
      .key = job.sessionKey, .message = job.message, .refuse = RefuseRunning::kYes, .claim = claim});
  if (!started) {
    if (started.error().is(errSessionRunning()))
      return fail(processJobError("session_busy", std::string(kSessionBusy)));
    return fail(started.error());
  }
  return *started;
}

void executeProcessJob(const processwire::Job& job, const ProjectProcess& p) {
  try {
    if (agentLocked()) return finishFailed(job, Error("Agent is locked; job was not executed"), p, "failed");
    auto db = agentDB();
    if (!db) return finishFailed(job, Error("db not initialized"), p, "failed");
    std::string requestID;
    if (auto st = db->queryRow(Context::background(),
                               "SELECT request_id FROM process_runs WHERE process_id=? AND job_id=?",
                               dbArgs(p.id, job.id), requestID);
        !st) {
      return finishFailed(job, st.error(), p, "failed");
    }
    auto started = startJob(job, requestID, p);
    if (!started) return finishFailed(job, started.error(), p, "failed");
    wakeProjectProcessLoop();  // its session.started is queued
    auto& [sessionKey, turn] = *started;
    auto running = db->exec(
        Context::background(),
        "UPDATE process_runs SET state='running' WHERE process_id=? AND job_id=? AND state='starting'",
        dbArgs(p.id, job.id));
    if (!running) turn->cancel();
    observeProcessWork(job.id, sessionKey, turn,
                       std::chrono::system_clock::now() + std::chrono::seconds(p.timeout), p);
  } catch (...) {
    finishFailed(job, Error("Agent execution stopped unexpectedly"), p, "interrupted");
  }
}

void observeProcessWork(const std::string& jobID, const std::string& sessionKey, LiveTurnPtr turn,
                        ProcessTime deadline, const ProjectProcess& p) {
  auto db = agentDB();
  if (!db) return;
  ProjectProcess limits = p;
  std::int64_t activeLimit = 0;
  (void)db->queryRow(Context::background(),
                     "SELECT active_limit_seconds FROM process_runs WHERE process_id=? AND job_id=?",
                     dbArgs(p.id, jobID), activeLimit);
  if (activeLimit > 0) limits.timeout = activeLimit;
  const ProcessTime start = deadline - std::chrono::seconds(p.timeout);
  ProcessClock clock = loadProcessClock(jobID, start, std::chrono::system_clock::now(), p);
  clock.persist(jobID, std::chrono::system_clock::now(), true, p);

  std::string state = "failed", errorText = "Turn ended without a final result", result;
  std::optional<Error> deadlineErr;
  bool seenTurn = false;
  LiveTurnPtr last = std::move(turn);
  for (;;) {
    if (LiveTurnPtr live = liveTurnFor(sessionKey)) last = std::move(live);
    if (last) seenTurn = true;
    const bool running = last && !last->isDone();
    const bool cancelled = running && last->ctx().done();
    const WorkState work = readWork(*db, sessionKey);
    const bool waiting = !running && work.status == "waiting_children";
    const ProcessTime now = std::chrono::system_clock::now();
    const bool changed = waiting != clock.waitingSample;
    clock.advance(now, waiting);
    clock.persist(jobID, now, changed, p);
    const bool automatic = workRuntimeActive(Context::background(), sessionKey);
    if (!deadlineErr && !cancelled && (running || automatic)) {
      if (auto reached = clock.exceeded(now, limits)) {
        (void)cancelTurnWithCause(sessionKey, *reached);
        errorText = reached->text();
        state = "timed_out";
        deadlineErr = *reached;
      }
    }
    const bool turnOver = !last || last->isDone();
    if (deadlineErr) {
      if (turnOver) {
        result = processTimeoutHandoff(sessionKey, *deadlineErr);
        break;
      }
    } else if (turnOver && !automatic) {
      if (last) {
        for (const TurnEventPtr& ev : last->events()) {
          if (ev->type == "error") errorText = ev->content;
          if (ev->type == "done") {
            result = ev->content;
            state = ev->status.empty() ? "finished" : ev->status;
            errorText.clear();
          }
        }
      }
      if (work.id != 0) {
        if (work.status == "completed") {
          state = "completed";
          errorText.clear();
          if (!seenTurn) result = lastAssistantText(*db, sessionKey);
        } else if (work.status == "paused" || work.status == "needs_input" || work.status == "cancelled") {
          state = "needs_input";
          result = work.reason;
          errorText.clear();
        }
      }
      break;
    }
    std::this_thread::sleep_for(250ms);
  }
  clock.persist(jobID, std::chrono::system_clock::now(), true, p);
  std::optional<Error> jobError;
  if (deadlineErr) {
    jobError = processJobError("process_time_limit", errorText);
  } else if (!errorText.empty()) {
    jobError = Error(errorText);
  }
  if (auto st = finishProcessJob(jobID, state, processResultText(result), jobError, p); !st) {
    KLOG("[processes] cannot persist result for {}: {}", p.id, st.error().text());
  }
}

std::string processResultText(std::string_view text) {
  size_t n = std::min(text.size(), kResultBytes);
  bool cut = n < text.size();
  auto encoded = [&](size_t len) {
    processwire::CanonicalWriter w;
    w.beginObject();
    w.text("r", text.substr(0, len));
    w.endObject();
    return w.str().size() - 8;  // {"r":""}
  };
  while (n > 0 && encoded(n) > kResultEncoded) {
    n /= 2;
    cut = true;
  }
  while (n > 0 && !validUTF8(text.substr(0, n))) --n;
  std::string out(text.substr(0, n));
  if (cut) out += kResultNote;
  return out;
}

}  // namespace kelto
