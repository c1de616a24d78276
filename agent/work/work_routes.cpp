// The work route of the web UI: GET lists plans of a conversation or a project with what the page
// needs beside each, POST runs the user's control actions.
#include "work/work_routes.hpp"

#include <algorithm>
#include <expected>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "projects/session_templates.hpp"
#include "session/template_policy.hpp"
#include "turns/execution_history.hpp"
#include "turns/live_turn.hpp"
#include "turns/message_queue.hpp"
#include "turns/turn_control.hpp"
#include "voice/helper_client.hpp"
#include "voice/live_sessions.hpp"
#include "work/view_rules.hpp"
#include "work/work_prompt.hpp"
#include "work/work_recovery.hpp"
#include "work/work_services.hpp"
#include "work/work_wake.hpp"

namespace kelto {
namespace {

using OJson = nlohmann::ordered_json;

// Answered both when the conversation has no current plan and when its current plan has another id
// than the one the page sent, so a page left open cannot act on a newer plan.
constexpr std::string_view kNoLongerActive = "This work is no longer active; refresh";
constexpr std::string_view kNeedsReview =
    "Inspect the uncertain execution outcomes and provide a reconciliation note before resuming";

// Attaches the WorkStorageFault marker that workRoutesHandlePost looks for. An error returned
// without it counts as a refusal: the route answers 409 and shows its text to the user instead of
// logging it and answering 500.
std::unexpected<Error> storageFault(const Error& err) { return fail(err.withDetail(WorkStorageFault{})); }

// Any one of the three sources makes the conversation busy. The listing reports the result as
// turn_running, and resumePlan refuses while it is true.
bool turnRunning(const std::string& session) {
  return liveTurnRunning(session) || isTurnActive(session) || geminiLiveBusy(session);
}

// --- Listing ---

// A failed step of the record builder: the text the route answers.
struct BuildFault {
  // A view, not a copy: the text must outlive the fault, so build it from string literals as the
  // code below does, never from a temporary string.
  std::string_view text;
};

template <class T>
using Built = std::expected<T, BuildFault>;

// The order is a contract with the scan in selectPlans, which reads these sixteen columns by
// position. Add or move a column in both places. The title comes from a left join, so a
// conversation without a session_meta row yields an empty title rather than NULL.
constexpr std::string_view kListColumns =
    "w.id, w.session_key, w.goal, w.requirements, w.criteria, w.status, w.reason, w.checkpoint, "
    "w.updated_at, "
    "w.event_cursor, w.rounds_used, w.extensions, w.budget_declined, w.no_progress, w.ui_progress_hidden, "
    "COALESCE(m.title, '')";

// A listed row before the rest of its record is loaded.
struct ListedPlan {
  // The record is filled in two stages: selectPlans sets the plan's own columns, title and hidden
  // flag, then fillRecord loads the rest. The raw checkpoint text stays beside it until
  // selectPlans has decoded it into the plan.
  WorkUIRecord record{};
  std::string checkpoint{};
};

// The statement must yield one row with one integer, as a COUNT does.
Result<std::int64_t> countOf(Database& db, const Context& ctx, std::string_view sql, const DBArgs& args) {
  std::int64_t n = 0;
  TRY(db.queryRow(ctx, sql, args, n));
  return n;
}

// A reset leaves an operator_reset event on the plan, and one such event is enough. The listing
// reports it as plan_reset, and the latest view uses it to show no plan at all.
Result<bool> hasReset(Database& db, const Context& ctx, std::int64_t workID) {
  return TRY(countOf(db, ctx,
                     "SELECT COUNT(*) FROM agent_work_events WHERE work_id=? AND kind='operator_reset'",
                     dbArgs(workID))) > 0;
}

// The plan's unresolved steps that are not running now.
Result<std::vector<std::int64_t>> interruptedSteps(const Context& ctx, std::int64_t workID) {
  // The in-flight lock is taken after this read, so it covers the filter and not the database
  // work. The page's review token is built from the filtered ids while resumePlan builds its own
  // from the unfiltered ones; both start from the same list only when none of these steps is in
  // flight.
  const std::vector<std::int64_t> all = TRY(unresolvedWorkExecutions(ctx, workID));
  auto inFlight = lockInFlightSteps();
  std::vector<std::int64_t> out;
  for (std::int64_t id : all) {
    if (!stepInFlightLocked(id)) out.push_back(id);
  }
  return out;
}

// Completes a row from selectPlans, which must already have set the plan's id, session, status and
// cursor, since the loads below depend on them. The first failed load ends the build, and the
// route then fails the whole listing instead of showing a partial plan.
Built<std::monostate> fillRecord(Database& db, const Context& ctx, ListedPlan& listed) {
  WorkUIRecord& rec = listed.record;
  DurableWork& w = rec.work;
  const std::string session = w.session;
  if (!loadWorkWake(ctx, w.id, w.wake)) return std::unexpected(BuildFault{"Cannot load wake state"});
  auto recovery = loadWorkRecovery(ctx, w.id);
  if (!recovery) return std::unexpected(BuildFault{"Cannot load recovery state"});
  w.recovery = *recovery;

  auto tasks = loadWorkTasks(ctx, w.id);
  if (!tasks) return std::unexpected(BuildFault{"Cannot load steps"});
  // Tallies the steps by status, so a status that no step has gets no key. The approvals entry
  // added below shares this map with the step statuses.
  for (const WorkTask& t : *tasks) ++rec.counts[t.status];
  w.tasks = std::move(*tasks);
  auto approvals =
      countOf(db, ctx, "SELECT COUNT(*) FROM tool_round_requests WHERE session_key=? AND status='pending'",
              dbArgs(session));
  if (!approvals) return std::unexpected(BuildFault{"Cannot load steps"});
  // A plan waiting for input counts as one more thing for the user to answer: two pending requests
  // on a needs_input plan give 3. The requests are counted per conversation, so all plans listed
  // for one conversation start from the same number.
  rec.counts["approvals"] = *approvals + (w.status == "needs_input" ? 1 : 0);
  // Asks for a single step of the conversation, not of this plan. With no steps the activity text
  // stays empty.
  auto newest = loadExecutionSteps(ctx, session, 0, 1, false);
  if (!newest) return std::unexpected(BuildFault{"Cannot load steps"});
  if (!newest->empty()) rec.activity = newest->front().tool + " · " + newest->front().status;

  rec.turnRunning = turnRunning(session);
  auto unknown = interruptedSteps(ctx, w.id);
  if (!unknown) return std::unexpected(BuildFault{"Cannot check interrupted actions"});
  rec.unknownExecutions = std::move(*unknown);
  rec.reviewToken = unknownWorkToken(rec.unknownExecutions);

  auto events = workEvents(ctx, w.id, w.cursor);
  if (!events) return std::unexpected(BuildFault{"Cannot load child events"});
  w.events = std::move(*events);
  auto reset = hasReset(db, ctx, w.id);
  if (!reset) return std::unexpected(BuildFault{"Cannot load child events"});
  rec.planReset = *reset;

  auto policy = getTemplatePolicy(&db, session);
  if (!policy) return std::unexpected(BuildFault{"Cannot load template policy"});
  // Either a locked system prompt or a use-only template is enough to hide the plan's texts. The
  // flag must be set before redactWorkUI, which chooses its branch by it.
  rec.restricted = policy->locks.systemPrompt || sessionTemplateUseOnly(session);
  // Last on purpose: the redaction walks the texts already present in the record, so anything
  // loaded after this call would reach the page unmasked.
  redactWorkUI(rec);
  return {};
}

struct Listing {
  std::vector<ListedPlan> plans{};
  std::int64_t next = 0;
};

// Reads the plans newest first, of the conversation if session is given and of the project
// otherwise. Each condition appended to the statement adds its argument at the same time, which
// keeps placeholders and arguments in step.
Built<Listing> selectPlans(Database& db, const Context& ctx, const std::string& session,
                           const std::string& project, std::int64_t before, bool active, bool latest) {
  std::string sql = fmt::format(
      "SELECT {} FROM agent_work w LEFT JOIN session_meta m ON m.session_key=w.session_key WHERE ",
      kListColumns);
  DBArgs args;
  if (!session.empty()) {
    sql += "w.session_key=?";
    args.emplace_back(session);
  } else {
    // COALESCE lets a plan whose conversation has no session_meta row compare as an empty project
    // instead of NULL.
    sql += "COALESCE(m.project_id, '')=?";
    args.emplace_back(project);
  }
  if (before > 0) {
    sql += " AND w.id<?";
    args.emplace_back(before);
  }
  if (active) sql += " AND w.status NOT IN ('completed','cancelled')";
  // One row more than a page is fetched to learn whether another page exists, without a second
  // count. The latest view needs only the newest row.
  const int limit = latest ? 1 : kWorkPageSize + 1;
  sql += fmt::format(" ORDER BY w.id DESC LIMIT {}", limit);
  auto rows = db.query(ctx, sql, args);
  if (!rows) return std::unexpected(BuildFault{"Cannot load work"});
  Listing out;
  while (rows->next()) {
    ListedPlan p;
    DurableWork& w = p.record.work;
    if (!rows->scan(w.id, w.session, w.goal, w.requirements, w.criteria, w.status, w.reason, p.checkpoint,
                    w.updated, w.cursor, w.rounds, w.extensions, w.declined, w.noProgress,
                    p.record.progressHidden, p.record.sessionTitle))
      return std::unexpected(BuildFault{"Cannot read saved work"});
    auto cp = decodeWorkCheckpoint(p.checkpoint);
    if (!cp) return std::unexpected(BuildFault{"Cannot read saved work"});
    w.checkpoint = std::move(*cp);
    out.plans.push_back(std::move(p));
  }
  // The loop above also ends when reading breaks off, so the error is checked before the rows are
  // taken as complete.
  if (!rows->err()) return std::unexpected(BuildFault{"Cannot load work"});
  // With 51 rows the extra one is dropped and next becomes the id of the 50th; the following
  // request sends it as before and continues with smaller ids. With 50 rows or fewer next stays 0,
  // meaning there is no further page.
  if (!latest && out.plans.size() > static_cast<std::size_t>(kWorkPageSize)) {
    out.plans.resize(kWorkPageSize);
    out.next = out.plans.back().record.work.id;
  }
  return out;
}

// Active or paused schedules and loops not stopped, of the conversation or the project.
Result<std::pair<std::int64_t, std::int64_t>> scheduleCounts(Database& db, const Context& ctx,
                                                             const std::string& session,
                                                             const std::string& project) {
  PoolWorkQuery q(ctx, db);
  // Both forms hold exactly one placeholder, so the same argument list serves either scope and
  // both counts.
  const std::string scope =
      session.empty()
          ? "session_key IN (SELECT session_key FROM session_meta WHERE COALESCE(project_id,'')=?)"
          : "session_key=?";
  const DBArgs args = dbArgs(session.empty() ? project : session);
  std::int64_t schedules = 0, cycles = 0;
  // A missing table counts as zero rather than failing the listing.
  if (TRY(workTableExists(q, "local_schedules")))
    schedules = TRY(countOf(
        db, ctx, "SELECT COUNT(*) FROM local_schedules WHERE state IN ('active','paused') AND " + scope,
        args));
  if (TRY(workTableExists(q, "cycle_loops")))
    cycles =
        TRY(countOf(db, ctx, "SELECT COUNT(*) FROM cycle_loops WHERE status<>'stopped' AND " + scope, args));
  // The first number includes the loops: three schedules and two loops give 5 and 2.
  return std::pair{schedules + cycles, cycles};
}

void workRoutesHandleGet(http::ResponseWriter& w, const http::Request& r) {
  const std::string session = r.query("session_key");
  const std::string project = r.query("project_id");
  // Equal emptiness means that both were given or neither was; exactly one scope is required.
  if (session.empty() == project.empty()) return jsonError(w, 400, "Specify session_key or project_id");
  // A missing, unreadable or negative value becomes 0, which selectPlans takes as no lower page
  // bound.
  const std::int64_t before = std::max<std::int64_t>(0, parseInt(r.query("before")).value_or(0));
  // Honoured only for a conversation; a project listing ignores it and stays paged.
  const bool latest = !session.empty() && r.query("latest") == "1";
  auto db = agentDB();
  if (!db) return jsonError(w, 500, "Cannot load work");
  auto listing = selectPlans(*db, r.ctx(), session, project, before, r.query("active") == "1", latest);
  if (!listing) return jsonError(w, 500, listing.error().text);
  OJson list = OJson::array();
  for (ListedPlan& p : listing->plans) {
    if (latest) {
      // A conversation whose newest plan was reset shows none.
      auto reset = hasReset(*db, r.ctx(), p.record.work.id);
      if (!reset) return jsonError(w, 500, "Cannot load child events");
      if (*reset) break;
    }
    if (auto built = fillRecord(*db, r.ctx(), p); !built) return jsonError(w, 500, built.error().text);
    list.push_back(toJSON(p.record));
  }
  auto counts = scheduleCounts(*db, r.ctx(), session, project);
  if (!counts) return jsonError(w, 500, "Cannot load work");
  jsonResponse(w, 200,
               OJson{{"work", std::move(list)},
                     {"next", listing->next},
                     {"scheduled_count", counts->first},
                     {"cycle_count", counts->second}});
}

// --- Controls ---

Status setProgressHidden(const Context& ctx, Database& db, const std::string& session, std::int64_t id,
                         bool hidden) {
  auto r = db.exec(ctx, "UPDATE agent_work SET ui_progress_hidden=? WHERE id=? AND session_key=?",
                   dbArgs(hidden ? 1 : 0, id, session));
  if (!r) return storageFault(r.error());
  // Matching on both id and conversation means a plan of another conversation changes no row and
  // ends here, as a refusal rather than a storage fault.
  if (r->rowsAffected == 0) return fail("This work is not in this conversation; refresh");
  return {};
}

// Does not check the conversation or the current status: controlDurableWork has matched the id to
// the current plan under the dispatch lock. Plan and steps change in one transaction, and
// completed steps keep their status.
Status cancelPlan(const Context& ctx, Database& db, std::int64_t id) {
  // The lambda gathers every failure, from begin to commit, into one result, so all of them get
  // the storage marker below.
  auto st = [&]() -> Status {
    DBTx tx = TRY(db.begin(ctx));
    TRY(tx.exec(ctx,
                "UPDATE agent_work SET status='cancelled', reason='Cancelled by the user', "
                "updated_at=datetime('now') "
                "WHERE id=?",
                dbArgs(id)));
    TRY(tx.exec(ctx,
                "UPDATE agent_tasks SET status='cancelled', updated_at=datetime('now') WHERE work_id=? AND "
                "status<>'completed'",
                dbArgs(id)));
    return tx.commit();
  }();
  if (!st) return storageFault(st.error());
  return {};
}

Result<bool> archived(const Context& ctx, Database& db, const std::string& session) {
  std::int64_t flag = 0;
  auto st = db.queryRow(ctx, "SELECT archived FROM session_meta WHERE session_key=?", dbArgs(session), flag);
  if (!st) {
    // A conversation without a session_meta row counts as not archived.
    if (errorIs(st.error(), errNoRows())) return false;
    return fail(st.error());
  }
  return flag != 0;
}

// Expects the dispatch lock to be held by the caller, so that the running check still holds when
// the plan is written. Refusals come first and carry no storage marker; nothing is written until
// all of them have passed.
Status resumePlan(const Context& ctx, Database& db, const std::string& session, const DurableWork& work,
                  std::string_view token, std::string_view note) {
  if (turnRunning(session)) return fail("Session is already running");
  if (work.status != "paused" && work.status != "needs_input") return fail("Only paused work can be resumed");
  if (!workAutomaticEngine(session))
    return fail("Continue in the conversation; this engine manages its own turns");
  auto gone = archived(ctx, db, session);
  if (!gone) return storageFault(gone.error());
  if (*gone) return fail("Restore the conversation before resuming");
  auto unresolved = unresolvedWorkExecutions(ctx, work.id);
  if (!unresolved) return storageFault(unresolved.error());
  // Only a note of substance for the list the user saw counts as a review.
  if (!unresolved->empty() && (token != unknownWorkToken(*unresolved) || trimSpace(note).empty()))
    return fail(std::string(kNeedsReview));
  // The model reads the note: no secret or Vault value of the conversation goes in.
  const std::string stored = redactSubagentReport(session, trimSpace(note));
  auto st = [&]() -> Status {
    DBTx tx = TRY(db.begin(ctx));
    // Settling the old steps, recording the note and reopening the plan commit together, so a
    // failure cannot mark outcomes reconciled while the plan stays paused.
    if (!unresolved->empty())
      TRY(tx.exec(ctx, "UPDATE agent_work_execution SET reconciled=1 WHERE work_id=?", dbArgs(work.id)));
    TRY(tx.exec(ctx, "INSERT INTO agent_work_events(work_id, kind, result) VALUES(?, 'operator_resume', ?)",
                dbArgs(work.id, stored)));
    // The plan goes to recovering, not active, with recovery required and not yet reviewed. The
    // no-progress count and a declined budget are cleared, since either belongs to the run that
    // stopped.
    TRY(tx.exec(
        ctx,
        "UPDATE agent_work SET status='recovering', recovery_required=1, recovery_reviewed=0, reason='User "
        "requested continuation; reconcile history and checkpoints first', no_progress=0, budget_declined=0, "
        "updated_at=datetime('now') WHERE id=?",
        dbArgs(work.id)));
    return tx.commit();
  }();
  if (!st) return storageFault(st.error());
  return {};
}

void workRoutesHandlePost(http::ResponseWriter& w, http::Request& r) {
  // A false return ends the request before its body is read.
  if (!geminiLivePOST(w, r)) return;
  auto body = r.readBody(kWorkRouteBodyLimit);
  if (!body) return jsonError(w, 400, "Invalid request");
  auto value = parseJSON(*body);
  std::string session, action, token, note;
  std::int64_t id = 0;
  if (!value || !value->is_object() || !readField(*value, "session_key", session) ||
      !readField(*value, "work_id", id) || !readField(*value, "action", action) ||
      !readField(*value, "review_token", token) || !readField(*value, "note", note))
    return jsonError(w, 400, "Invalid request");
  if (auto st = controlDurableWork(r.ctx(), session, id, action, token, note); !st) {
    // A storage fault is logged with its details while the user gets a general message; any other
    // error is a refusal whose text is written for the user.
    if (errorAs<WorkStorageFault>(st.error())) {
      KLOG("[work] {} failed session={} work={}: {}", action, session, id, st.error().text());
      return jsonError(w, 500, "Cannot save the change to this work");
    }
    return jsonError(w, 409, st.error().text());
  }
  jsonResponse(w, 200, OJson{{"ok", true}});
}

}  // namespace

OJson toJSON(const WorkUIRecord& r) {
  OJson j = toJSON(r.work);
  j["session_title"] = r.sessionTitle;
  // Created as an object so that an empty map is sent as {} and not as null.
  OJson counts = OJson::object();
  for (const auto& [status, n] : r.counts) counts[status] = n;
  j["counts"] = std::move(counts);
  j["activity"] = r.activity;
  j["unknown_executions"] = r.unknownExecutions;
  j["review_token"] = r.reviewToken;
  j["restricted"] = r.restricted;
  j["progress_hidden"] = r.progressHidden;
  j["turn_running"] = r.turnRunning;
  j["plan_reset"] = r.planReset;
  return j;
}

void redactWorkUI(WorkUIRecord& r) {
  DurableWork& w = r.work;
  // A restricted plan keeps its shape but not its words: status, number of steps and their order
  // remain, while each subject becomes Step 1, Step 2 and so on.
  if (r.restricted) {
    w.goal = "Template work";
    w.requirements.clear();
    w.criteria.clear();
    w.checkpoint = WorkCheckpoint{};
    if (w.events) w.events->clear();
    w.externalResults.clear();
    w.wake.description.clear();
    w.wake.operations.clear();
    w.wake.files.clear();
    w.reason = w.status == "paused"        ? "Paused; open the conversation to review"
               : w.status == "needs_input" ? "User input required"
                                           : "";
    if (w.tasks) {
      int n = 0;
      for (WorkTask& t : *w.tasks) {
        t.subject = fmt::format("Step {}", ++n);
        t.description.clear();
        t.criteria.clear();
        t.progress.clear();
        t.result.clear();
        t.milestones.clear();
      }
    }
    return;
  }
  // One pass over every shown text, so the conversation's Vault values are read once.
  std::vector<std::string*> texts{&w.wake.description, &w.goal,   &w.requirements,
                                  &w.criteria,         &w.reason, &w.checkpoint.next};
  for (auto* list :
       {&w.checkpoint.verified, &w.checkpoint.remaining, &w.checkpoint.blockers, &w.checkpoint.artifacts}) {
    if (*list)
      for (std::string& s : **list) texts.push_back(&s);
  }
  if (w.tasks) {
    for (WorkTask& t : *w.tasks) {
      for (std::string* s : {&t.subject, &t.description, &t.criteria, &t.progress, &t.result})
        texts.push_back(s);
      for (TaskMilestone& m : t.milestones) {
        texts.push_back(&m.title);
        texts.push_back(&m.result);
      }
    }
  }
  if (w.events)
    for (WorkEvent& e : *w.events) texts.push_back(&e.result);
  redactSubagentReports(w.session, texts);
}

Status controlDurableWork(const Context& ctx, const std::string& session, std::int64_t workID,
                          std::string_view action, std::string_view reviewToken, std::string_view note) {
  // Reset and the two progress actions are handled before the lock: they do not go through the
  // check for the current plan, so hiding also works on an older plan of the conversation.
  if (session.empty() || workID < 1) return fail("session_key and work_id are required");
  if (action == "reset") return resetSessionPlan(ctx, session, workID);
  auto db = agentDB();
  if (!db) return storageFault(Error("database not initialized"));
  if (action == "hide_progress" || action == "show_progress")
    return setProgressHidden(ctx, *db, session, workID, action == "hide_progress");
  if (action != "pause" && action != "cancel" && action != "resume") return fail("Unknown work action");

  // No dispatcher starts a turn between the check and the change.
  std::unique_lock dispatch(dispatchLock());
  auto work = currentWork(ctx, session);
  if (!work) {
    if (errorIs(work.error(), errNoRows())) return fail(std::string(kNoLongerActive));
    return storageFault(work.error());
  }
  if (work->id != workID) return fail(std::string(kNoLongerActive));
  if (action == "resume") return resumePlan(ctx, *db, session, *work, reviewToken, note);

  if (action == "pause") {
    // A failed write leaves the plan automatic: report it rather than a pause that did not happen.
    if (auto st = pauseWork(session, "Paused by the user"); !st) return storageFault(st.error());
  } else {
    TRY(cancelPlan(ctx, *db, workID));
  }
  // The plan is stored as paused or cancelled first, then the queue is held, and only then is the
  // turn stopped. When that turn ends, finishWorkTurn finds the new status and leaves it; stopping
  // the turn first would let its ending write a status of its own.
  pauseMessageQueue(session, "stopped");
  dispatch.unlock();
  (void)cancelTurnWithCause(session, std::nullopt);  // whether anything ran does not change the answer
  return {};
}

void uiHandleWork(http::ResponseWriter& w, http::Request& r) {
  // Set before the method is looked at, so it covers reads and controls alike.
  w.header().set("Cache-Control", "no-store");
  if (r.method == "GET") return workRoutesHandleGet(w, r);
  if (r.method == "POST") return workRoutesHandlePost(w, r);
  plainMethodNotAllowed(w);
}

}  // namespace kelto
