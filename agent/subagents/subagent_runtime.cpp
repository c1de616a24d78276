// The runtime of local children: the dispatch gate in one query, the start and finish marks,
// the stops a parent or a child's own stop cause, restart recovery and delegated input.
#include "subagents/subagent_runtime.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "session/chat_commands.hpp"
#include "subagents/local_subagent.hpp"
#include "subagents/subagent_services.hpp"
#include "subagents/subagent_tools.hpp"

namespace kelto {

namespace {

// Decides when a child conversation may run a turn and keeps its row in session_subagents in step
// with that turn. A dispatcher asks the gate, per child or once per pass, then the start mark sets
// the row running and clears the old outcome; when the turn ends, its events are reduced to one
// status, which is stored with the result and error. The stored status is the state these steps
// share: a stop written while a turn runs is read back at its finish and wins over what the turn
// reported. Start-up recovery repairs rows that a restart left as running.
constexpr std::size_t kErrorChars = 1000;
// The starting error of childTurnOutcome, kept when a turn ends with neither an error nor a done
// event.
constexpr std::string_view kNoFinalAnswer = "Turn ended without a final answer; inspect history before resuming";
constexpr std::string_view kRestarted =
    "Agent restarted during work. Inspect history and send a follow-up to resume; completed actions were not "
    "replayed.";

// Durable work of a child's own that the work runtime resumes after a restart.
constexpr std::string_view kResumableWork =
    "EXISTS (SELECT 1 FROM agent_work w WHERE w.session_key=session_subagents.session_key AND w.status IN "
    "('recovering','continuing','waiting_children','retry_wait'))";

// The current local time in RFC 3339 with its fraction (trailing zeros dropped) and zone offset.
std::string nowRFC3339NanoLocal() {
  // The seconds are floored, so the remainder is never negative and fits the nine digits printed
  // below.
  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm local{};
  // Without broken-down local time the offset is unknown too, so the shared formatter takes over.
  if (localtime_r(&t, &local) == nullptr) return formatRFC3339Local(now);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = stamp;
  if (nanos != 0) {
    // With nanos at 120000000 this gives ".120000000", which the loop trims to ".12". The loop
    // always ends on a digit because a zero fraction never gets here.
    std::string frac = fmt::format(".{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  // An offset of zero is written as Z. Otherwise the sign is printed apart from the absolute
  // value, so -19800 seconds becomes 330 minutes and then "-05:30".
  if (local.tm_gmtoff == 0) return out + "Z";
  const long minutes = std::labs(local.tm_gmtoff) / 60;
  return out + fmt::format("{}{:02}:{:02}", local.tm_gmtoff < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

// Passes text through the redaction hook before it is stored in the child's row. With no hook set
// the text is returned unchanged.
std::string maskedChildText(std::string_view session, std::string_view text) {
  const SubagentHooks hooks = subagentHooks();
  return hooks.redactReport ? hooks.redactReport(session, text) : std::string(text);
}

// Maps the status of a done event to a row status. The error is cleared first, so every outcome
// except failed also wipes an error left by an earlier event. An empty status counts as completed,
// while one not listed here counts as failed.
std::string doneStatus(std::string_view status, std::string& error) {
  static constexpr std::array<std::string_view, 3> kCompleted = {"answer", "completed", ""};
  static constexpr std::array<std::string_view, 3> kQueued = {"work_retry", "work_waiting", "work_continuing"};
  error.clear();
  if (std::ranges::find(kCompleted, status) != kCompleted.end()) return "completed";
  if (status == "blocked" || status == "needs_input") return "waiting_input";
  if (status == "interrupted") return "interrupted";
  if (std::ranges::find(kQueued, status) != kQueued.end()) return "queued";
  error = "Task did not finish successfully; inspect its conversation";
  return "failed";
}

// The value under `key` of a vector of pairs sorted by key; null when there is none.
template <class Pairs>
auto* sortedFind(Pairs& pairs, std::string_view key) {
  // lower_bound gives the first entry not less than the key, which may be a later key or the end,
  // so equality is still tested.
  auto at = std::ranges::lower_bound(pairs, key, {}, [](const auto& p) -> std::string_view { return p.first; });
  return at != pairs.end() && at->first == key ? &at->second : nullptr;
}

}  // namespace

bool localSubagentDispatchAllowed(std::string_view session) {
  // Only spawn_subagent makes rows, and only under child keys: ordinary conversations pass
  // without a read.
  if (!isSubagentKey(session)) return true;
  auto db = agentDB();
  if (!db) return false;
  std::string parent;
  std::int64_t archived = 0, running = 0, siblings = 0;
  // One statement reads the archive flag and both running counts, so they come from the same
  // query. The left join keeps a child that has no session_meta row, and COALESCE treats it as not
  // archived.
  auto st = db->queryRow(Context::background(),
                         "SELECT a.parent_session, COALESCE(m.archived,0), "
                         "(SELECT COUNT(*) FROM session_subagents r WHERE r.status='running'), "
                         "(SELECT COUNT(*) FROM session_subagents r WHERE r.status='running' "
                         "AND r.parent_session=a.parent_session) "
                         "FROM session_subagents a LEFT JOIN session_meta m ON m.session_key=a.session_key "
                         "WHERE a.session_key=?",
                         dbArgs(session), parent, archived, running, siblings);
  // A child key without a row is let through, as there is nothing to count it against; every other
  // read error refuses.
  if (!st) return errorIs(st.error(), errNoRows());
  if (archived != 0) return false;
  // Both tests are strict because the counts exclude the turn about to start: with a limit of 4,
  // three running siblings leave room for one more and four do not.
  return siblings < subagentParallelLimit() && running < kMaxRunningSubagents;
}

// Loads the running counts and the rows of the children among the sessions. The result is a
// snapshot that changes only through started(), so a gate should serve one pass and then be read
// anew.
LocalSubagentPassGate LocalSubagentPassGate::read(const std::vector<std::string>& sessions) {
  LocalSubagentPassGate gate;
  DBArgs keys;
  for (const auto& s : sessions) {
    if (isSubagentKey(s)) keys.emplace_back(s);
  }
  if (keys.empty()) return gate;  // no child among them: nothing to read
  auto db = agentDB();
  if (!db) {
    gate.failed_ = true;
    return gate;
  }
  const Context ctx = Context::background();
  // The lambda gives TRY a place to return to: an error in any step lands in one check below, and
  // whatever was loaded by then is ignored because failed_ refuses first.
  auto counted = [&]() -> Status {
    DBRows running = TRY(db->query(ctx,
                                   "SELECT parent_session, COUNT(*) FROM session_subagents WHERE "
                                   "status='running' GROUP BY parent_session"));
    while (running.next()) {
      std::pair<std::string, std::int64_t> row;
      if (!running.scan(row.first, row.second)) return fail("unreadable running count");
      // The total is summed from the groups, so the count per parent and the overall count agree.
      gate.running_ += row.second;
      gate.runningByParent_.push_back(std::move(row));
    }
    TRY(running.err());
    // Bound parameters in chunks well under either engine's limit.
    constexpr std::size_t kChunk = 500;
    // With 1200 child keys the rounds bind 500, 500 and 200 parameters.
    for (std::size_t at = 0; at < keys.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, keys.size() - at);
      std::string sql =
          "SELECT a.session_key, a.parent_session, COALESCE(m.archived,0) FROM session_subagents a "
          "LEFT JOIN session_meta m ON m.session_key=a.session_key WHERE a.session_key IN (?";
      // The statement already holds the first placeholder, so the loop starts at 1 and adds n - 1
      // more.
      for (std::size_t i = 1; i < n; ++i) sql += ",?";
      sql += ")";
      DBRows rows = TRY(db->query(ctx, sql,
                                  DBArgs(keys.begin() + static_cast<std::ptrdiff_t>(at),
                                         keys.begin() + static_cast<std::ptrdiff_t>(at + n))));
      while (rows.next()) {
        std::string key;
        Child c;
        std::int64_t archived = 0;
        if (!rows.scan(key, c.parent, archived)) return fail("unreadable child row");
        c.archived = archived != 0;
        gate.children_.emplace_back(std::move(key), std::move(c));
      }
      TRY(rows.err());
    }
    return {};
  };
  if (!counted()) gate.failed_ = true;
  // Sorted, so each candidate's lookup is a binary search rather than a walk over every child.
  std::ranges::sort(gate.children_, {}, &std::pair<std::string, Child>::first);
  // allowed() and started() both search this list by binary search, so it must be sorted before
  // the gate is returned.
  std::ranges::sort(gate.runningByParent_, {}, &std::pair<std::string, std::int64_t>::first);
  return gate;
}

// Ordinary conversations pass even when the read failed; only children are refused then. The
// method changes nothing, so the caller must report each start through started() before it asks
// about the next child.
bool LocalSubagentPassGate::allowed(std::string_view session) const {
  if (!isSubagentKey(session)) return true;
  if (failed_) return false;
  const auto* child = sortedFind(children_, session);
  if (child == nullptr) return true;  // no row: not held back, as the single check
  if (child->archived) return false;
  const std::int64_t* siblings = sortedFind(runningByParent_, child->parent);
  // A parent with no entry has no running children, since the grouped query returns only parents
  // that have some.
  const std::int64_t mine = siblings == nullptr ? 0 : *siblings;
  return mine < subagentParallelLimit() && running_ < kMaxRunningSubagents;
}

// Counts a start against the parent and the total. With a limit of 2 and one sibling running, the
// first child is allowed and brings the count to 2, so the next child of that parent is refused in
// the same pass. A session without a child row leaves the counts alone, as allowed() does not
// limit it.
void LocalSubagentPassGate::started(std::string_view session) {
  const auto* child = sortedFind(children_, session);
  if (child == nullptr) return;
  ++running_;
  auto at = std::ranges::lower_bound(runningByParent_, child->parent, {}, &std::pair<std::string, std::int64_t>::first);
  if (at != runningByParent_.end() && at->first == child->parent) {
    ++at->second;
  } else {
    // Inserting at the lower_bound position keeps the list sorted for the next lookup.
    runningByParent_.emplace(at, child->parent, 1);
  }
}

// Wraps both start updates in one transaction, so a row is not left running beside the report or
// file of the previous turn. The commit is reached only when both succeeded.
Status localSubagentStarted(std::string_view session) {
  if (!isSubagentKey(session)) return {};
  auto db = agentDB();
  if (!db) return fail("Conversation database unavailable");
  const Context ctx = Context::background();
  DBTx tx = TRY(db->begin(ctx));
  TRY(localSubagentStartedTx(ctx, tx, session));
  return tx.commit();
}

// For callers that already have a transaction open; committing is left to them. The delegated
// context column is not touched, so a child keeps its access settings from turn to turn.
Status localSubagentStartedTx(const Context& ctx, DBTx& tx, std::string_view session) {
  TRY(tx.exec(ctx,
              "UPDATE session_subagents SET status='running', result='', error='', updated_at=datetime('now') "
              "WHERE session_key=?",
              dbArgs(session)));
  TRY(tx.exec(ctx,
              "UPDATE session_subagent_context SET report='', result_file='', file_error='' WHERE session_key=?",
              dbArgs(session)));
  return {};
}

// Reads no database, so the outcome depends on the arguments alone. The steps run from weakest to
// strongest: events in order with the last one deciding, then the failed mark, then a stored stop.
// The queue is considered last and affects only a completed turn.
ChildTurnOutcome childTurnOutcome(const ChildTurnEnd& end, std::string_view storedStatus, bool queueWaiting) {
  ChildTurnOutcome out{.status = "interrupted", .result = "", .error = std::string(kNoFinalAnswer)};
  std::string lastError;
  for (const ChildTurnEvent& e : end.events) {
    if (e.type == "error") {
      out.status = "failed";
      out.error = e.content;
      // Kept apart from out.error because a later done event may clear that one. For an error "X"
      // followed by a done "completed" in a turn marked failed, the row ends as failed with error
      // "X" and still holds the done content as its result.
      lastError = e.content;
    } else if (e.type == "done") {
      out.result = e.content;
      out.status = doneStatus(e.status, out.error);
    }
  }
  if (end.failed) {
    out.status = "failed";
    if (!lastError.empty()) {
      out.error = lastError;
    } else if (out.error.empty()) {
      out.error = "Turn failed; inspect its conversation";
    }
  }
  // A stop stored during the turn outranks its events. The error is dropped, but a result already
  // published is kept.
  if (storedStatus == "stopped") {
    out.status = "stopped";
    out.error.clear();
  }
  // Only a completed child goes back to queued for waiting messages; one that failed, was stopped
  // or needs input keeps that status.
  if (out.status == "completed" && queueWaiting) out.status = "queued";
  return out;
}

void finishLocalSubagent(const ChildTurnEnd& end, const SubagentFinalArtifact& artifact) {
  if (!isSubagentKey(end.session)) return;
  auto db = agentDB();
  if (!db) return;
  const Context ctx = Context::background();
  std::string stored;
  std::int64_t undelivered = 0, paused = 0;
  // A session without a row ends here and nothing is written. A missing chat_queue_state row
  // counts as an unpaused queue.
  if (!db->queryRow(ctx,
                    "SELECT a.status, (SELECT COUNT(*) FROM chat_message_queue q WHERE q.session_key=a.session_key "
                    "AND q.state<>'delivered'), COALESCE((SELECT s.paused FROM chat_queue_state s "
                    "WHERE s.session_key=a.session_key),0) FROM session_subagents a WHERE a.session_key=?",
                    dbArgs(end.session), stored, undelivered, paused)) {
    return;
  }
  const ChildTurnOutcome outcome = childTurnOutcome(end, stored, undelivered > 0 && paused == 0);
  std::string error = maskedChildText(end.session, outcome.error);
  // The text is masked before it is cut, so the hook sees it whole. The limit counts characters
  // rather than bytes, and the ellipsis comes on top: 1200 characters are stored as 1000 plus the
  // mark.
  if (runeCount(error) > kErrorChars) error = truncateRunes(error, kErrorChars) + "…";
  auto st = [&]() -> Status {
    DBTx tx = TRY(db->begin(ctx));
    // The file first: the work trigger of the row's update below reads it.
    if (artifact.artifact || !artifact.fileError.empty()) {
      // When only a file error exists, the file column receives the JSON text null. With neither a
      // file nor an error this write is skipped and the columns keep what they held.
      const std::string file =
          artifact.artifact ? marshalGoCompact(subagentArtifactJSON(*artifact.artifact)) : std::string("null");
      TRY(tx.exec(ctx,
                  "INSERT INTO session_subagent_context(session_key, result_file, file_error) VALUES(?,?,?) "
                  "ON CONFLICT(session_key) DO UPDATE SET result_file=excluded.result_file, "
                  "file_error=excluded.file_error",
                  dbArgs(end.session, file, artifact.fileError)));
    }
    TRY(tx.exec(ctx, "UPDATE session_subagents SET status=?, result=?, error=?, updated_at=? WHERE session_key=?",
                dbArgs(outcome.status, maskedChildText(end.session, outcome.result), error,
                       nowRFC3339NanoLocal(), end.session)));
    return tx.commit();
  }();
  // Nobody waits for this write: the child keeps its previous row, and the log says why.
  if (!st) KLOG("[subagent] {}: the finished turn could not be recorded: {}", end.session, st.error().text());
}

Status recoverLocalSubagents() {
  auto db = agentDB();
  if (!db) return {};
  // The constant condition is pasted in three times, so the message is the only bound parameter. A
  // running child with work in retry_wait becomes queued with an empty error; one without such
  // work becomes interrupted with the restart message. A child already interrupted without
  // resumable work does not match and keeps its own error.
  TRY(db->exec(Context::background(),
               fmt::format("UPDATE session_subagents SET status=CASE WHEN {0} THEN 'queued' ELSE 'interrupted' END, "
                           "error=CASE WHEN {0} THEN '' ELSE ? END, updated_at=datetime('now') "
                           "WHERE status='running' OR (status='interrupted' AND {0})",
                           kResumableWork),
               dbArgs(std::string(kRestarted))));
  return {};
}

void markChildWaitingInput(std::string_view session, std::string_view reason) {
  auto db = agentDB();
  if (!db) return;
  // Only a queued row matches, so a child that has meanwhile started or been stopped is not
  // overwritten.
  auto st = db->exec(Context::background(),
                     "UPDATE session_subagents SET status='waiting_input', error=?, updated_at=datetime('now') "
                     "WHERE session_key=? AND status='queued'",
                     dbArgs(fmt::format("Queue paused: {}. Open the conversation to resolve it before resuming.", reason),
                            session));
  if (!st) KLOG("[subagent] {}: could not mark it waiting: {}", session, st.error().text());
}

// The status filter leaves finished children as they are and makes a second stop return false. A
// turn still running then meets the stored stop in childTurnOutcome. False can also mean that the
// database was unavailable or the update failed.
bool markChildStopped(std::string_view session) {
  auto db = agentDB();
  if (!db) return false;
  auto r = db->exec(Context::background(),
                    "UPDATE session_subagents SET status='stopped', updated_at=datetime('now') "
                    "WHERE session_key=? AND status IN ('queued','running')",
                    dbArgs(session));
  return r && r->rowsAffected > 0;
}

// Works from a list read once at the start. A child that cannot be stopped is logged and the loop
// goes on, so one failure does not keep its siblings running. False covers both no child to stop
// and no stop that succeeded.
bool stopLocalSubagentChildren(std::string_view parent) {
  auto children = localSubagentList(parent);
  if (!children) return false;
  bool stopped = false;
  for (const LocalSubagent& c : *children) {
    if (c.status != "queued" && c.status != "running") continue;
    if (auto st = stopLocalSubagent(parent, c.sessionKey, CloseChild::kNo); st) {
      stopped = true;
    } else {
      KLOG("[subagent] {}: could not stop child {}: {}", parent, c.sessionKey, st.error().text());
    }
  }
  return stopped;
}

std::optional<std::string> handleUIChatSlashUnlessDelegated(std::string_view session, std::string_view text,
                                                            bool delegated) {
  // Tested before the text is looked at, so delegated text shaped like a command is never run as
  // one.
  if (delegated) return std::nullopt;
  return handleUIChatSlash(session, text);
}

}  // namespace kelto
