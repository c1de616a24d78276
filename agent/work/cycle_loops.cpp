// Cycle loops: the table, finish_cycle and its save, the cycle turn's marker, wake message and
// brief, the dispatcher, the turn-end hook, archiving of old cycles, recovery, controls and the
// web route.
#include "work/cycle_loops.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/json_scan.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/absent_rows.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "core/session_write_gate.hpp"
#include "projects/project_schema.hpp"
#include "session/session_cards.hpp"
#include "turns/execution_history.hpp"
#include "turns/live_turn.hpp"
#include "turns/message_queue.hpp"
#include "turns/turn_context.hpp"
#include "turns/turn_control.hpp"
#include "voice/helper_client.hpp"
#include "voice/live_sessions.hpp"
#include "work/view_rules.hpp"
#include "work/work_dispatch.hpp"
#include "work/work_record.hpp"
#include "work/work_schema.hpp"
#include "work/work_wake.hpp"

namespace kelto {
namespace {

using OJson = nlohmann::ordered_json;
using std::chrono::hours;
using std::chrono::minutes;

// Runs recurring work inside a conversation from one row per conversation in cycle_loops, whose
// status moves between waiting, running, paused and stopped. A dispatch pass picks due waiting
// rows and starts a turn that claims its row as running. That turn either saves its results
// through finish_cycle, which sets the row waiting again, or ends without it, and the turn-end
// hook then re-arms or pauses the loop. Saving, dispatching and user controls hold dispatchLock;
// the turn-end hook does not, so most updates also test the status they expect to replace.
constexpr std::string_view kCycleLoopColumns =
    "id, session_key, name, instructions, state, cycle_no, interval_seconds, next_at, status, reason, "
    "last_summary, last_finished_at, run_started_at, boundary_id, failures, created_at, updated_at";

constexpr int kCyclePageSize = 50;
// Matches the LIMIT in archiveOldCycleDetails. If this grew above that limit, the query could not
// return enough receipts and archiving would stop.
constexpr std::size_t kCycleKeptReceipts = 6;
constexpr std::size_t kCycleControlBodyLimit = 4096;

// The UNIQUE session_key allows one loop per conversation, so a stopped row is reused when a loop
// starts again. Deleting a conversation's session_meta row deletes its loop, and archiving pauses
// a waiting or running loop; taking it out of the archive does not resume it. Since each statement
// says IF NOT EXISTS, editing a trigger or column here does not alter a database that already has
// it.
constexpr std::string_view kCycleSchema = R"sql(
CREATE TABLE IF NOT EXISTS cycle_loops (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_key TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL DEFAULT '',
  instructions TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT '',
  cycle_no INTEGER NOT NULL DEFAULT 0,
  interval_seconds INTEGER NOT NULL DEFAULT 0,
  next_at INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'waiting',
  reason TEXT NOT NULL DEFAULT '',
  last_summary TEXT NOT NULL DEFAULT '',
  last_finished_at INTEGER NOT NULL DEFAULT 0,
  run_started_at INTEGER NOT NULL DEFAULT 0,
  boundary_id INTEGER NOT NULL DEFAULT 0,
  failures INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS cycle_loops_due ON cycle_loops(status, next_at);
CREATE TRIGGER IF NOT EXISTS cycle_loops_remove_session
AFTER DELETE ON session_meta
BEGIN
  DELETE FROM cycle_loops WHERE session_key=OLD.session_key;
END;
CREATE TRIGGER IF NOT EXISTS cycle_loops_archive_session
AFTER UPDATE OF archived ON session_meta
WHEN NEW.archived=1
BEGIN
  UPDATE cycle_loops SET status='paused',reason='archived',updated_at=unixepoch()
  WHERE session_key=NEW.session_key AND status IN ('waiting','running');
END
)sql";

// The model relies on these promises, so they have to agree with the code: the size given for
// state with kCycleStateLimit, and the rule on first-call instructions with the checks in
// saveFinishCycle.
constexpr std::string_view kFinishCycleDescription =
    "End this cycle of a recurring loop in THIS conversation and schedule the next one. Call it ALONE, after your "
    "tools returned. The runtime saves your summary + state, ends the turn, and wakes this conversation again "
    "after next_in with ONLY: the system prompt, the loop brief (instructions + state + your summary), the last "
    "receipt and anything the user wrote meanwhile — earlier cycles are not shown to you again, so put everything "
    "the next cycle needs into state (cursor, handled IDs, pending follow-ups; any JSON, up to 32 KB). First call "
    "must include instructions (the standing brief for every cycle). Complete and review any saved tasks and "
    "resolve pending user questions before ending the cycle. Side effects are recorded in execution_history — "
    "check it before repeating one. stop:true ends the loop and lets you continue answering normally.";

// Stored as the pause reason by recoverCycleLoopRows, and from there shown in the loop prompt and
// the web view.
constexpr std::string_view kCycleUnknownOutcome =
    "An interrupted tool has an unknown outcome. Inspect the saved actions before resuming.";

// Tells three results apart: a read error, an empty optional for no row, and the loop.
Result<std::optional<CycleLoop>> readCycleLoopRow(DBRows rows) {
  if (!rows.next()) {
    // next() returns false both at the end and on failure. Without this check a failed read would
    // look like a missing loop, and loadCycleLoop would remember the conversation as having none.
    TRY(rows.err());
    return std::optional<CycleLoop>();
  }
  CycleLoop loop = TRY(scanCycleLoop(rows));
  (void)rows.close();
  return std::optional<CycleLoop>(std::move(loop));
}

std::string cycleLoopByKeySQL() { return fmt::format("SELECT {} FROM cycle_loops WHERE session_key=?", kCycleLoopColumns); }

// Most conversations have no loop, and a turn asks after its loop three times.
AbsentRows& conversationsWithoutLoop() {
  // Allocated once and not freed, so it stays usable while other static objects are destroyed at
  // exit.
  static auto* rows = new AbsentRows(RowTable::cycleLoops);
  return *rows;
}

// Asks the record of absent rows first, so a conversation known to have no loop costs no query. An
// insert made in a way that record does not notice would leave the new loop unseen here.
Result<std::optional<CycleLoop>> loadCycleLoop(Database& db, std::string_view session) {
  AbsentRows& without = conversationsWithoutLoop();
  if (without.absent(db, session)) return std::optional<CycleLoop>();
  // Drawn before the query and handed back with a miss, so the noted absence belongs to a moment
  // no later than the read itself.
  const AbsentRows::Ticket ticket = without.ticket(db);
  auto loop = TRY(readCycleLoopRow(
      TRY(db.query(Context::background(), cycleLoopByKeySQL(), dbArgs(std::string(session))))));
  // Reached only after a successful read; errors have already returned, so they are not recorded
  // as absence.
  if (!loop) without.noteAbsent(ticket, session);
  return loop;
}

// Reports success when there is no database, and also when the statement matched no row. A caller
// that must know whether its guarded update took effect has to run the statement itself and look
// at rowsAffected.
Status execCycleUpdate(std::string_view what, std::string_view session, std::string_view sql, const DBArgs& args) {
  auto db = agentDB();
  if (!db) return {};
  auto r = db->exec(Context::background(), sql, args);
  if (!r) {
    KLOG("[cycle] {} failed session={}: {}", what, session, r.error().text());
    return fail(r.error());
  }
  return {};
}

// Feeds only the "turn" answer of waiting_on in cycleLoopUI. Whether a cycle may start is decided
// by conversationDispatchBusy in startDueCycle.
bool cycleConversationBusy(const std::string& key) {
  return liveTurnRunning(key) || isTurnActive(key) || geminiLiveBusy(key);
}

// Reads a member's JSON into `out` with the decoder's own error text.
template <class T>
Status readCycleMember(const RawJSONMember& m, T& out) {
  // The value is parsed alone and wrapped again under the name as the caller spelled it, so
  // readField finds it even when that spelling differs in case from the documented one.
  const nlohmann::json value = TRY(parseJSON(m.value));
  return readField(nlohmann::json{{m.name, value}}, m.name, out);
}

// The values a saved cycle writes.
struct CycleValues {
  std::string name, instructions, state, summary;
  // cycleNo is the number of the cycle being saved, interval is in seconds, and nextAt and now are
  // Unix seconds.
  std::int64_t cycleNo = 0, interval = 0, nextAt = 0, now = 0;
};

// Runs inside the caller's transaction and does not commit. An error must make the caller give up
// the transaction, or the work could be marked completed while the loop keeps its old state.
Status applyCycleSave(const Context& ctx, DBTx& tx, const std::string& session, const std::optional<CycleLoop>& loop,
                  const std::optional<DurableWork>& work, const CycleValues& v, std::int64_t receiptRow) {
  if (work) {
    // The status read earlier is part of the condition, so work that was paused or changed since
    // then matches no row and stops the save.
    const DBExecResult done = TRY(tx.exec(
        ctx, "UPDATE agent_work SET status='completed',reason='',updated_at=datetime('now') WHERE id=? AND status=?",
        dbArgs(work->id, work->status)));
    if (done.rowsAffected != 1) return fail("Work changed before cycle completion");
  }
  std::int64_t id = 0;
  // This branch also restarts a stopped loop, keeping its id and created_at. The condition on
  // status and cycle_no catches a change since the read: if the loop was read as running with
  // cycle_no 4 and a turn end has already moved it to waiting with 5, no row matches and nothing
  // is overwritten.
  if (loop) {
    const DBExecResult saved = TRY(tx.exec(
        ctx,
        "UPDATE cycle_loops SET name=?,instructions=?,state=?,cycle_no=?,interval_seconds=?,next_at=?,"
        "status='waiting',reason='',last_summary=?,last_finished_at=?,run_started_at=0,failures=0,updated_at=? "
        "WHERE id=? AND status=? AND cycle_no=?",
        dbArgs(v.name, v.instructions, v.state, v.cycleNo, v.interval, v.nextAt, v.summary, v.now, v.now, loop->id,
               loop->status, loop->cycleNo)));
    if (saved.rowsAffected != 1) return fail("Loop changed before the cycle was saved");
    id = loop->id;
  } else {
    // Columns not named here, such as failures and boundary_id, start at their defaults of 0 or
    // empty text. If another loop was inserted for the conversation meanwhile, the UNIQUE key
    // makes this fail instead of adding a second one.
    const DBExecResult inserted = TRY(tx.exec(
        ctx,
        "INSERT INTO cycle_loops(session_key,name,instructions,state,cycle_no,interval_seconds,next_at,status,"
        "last_summary,last_finished_at,created_at,updated_at) VALUES(?,?,?,?,?,?,?,'waiting',?,?,?,?)",
        dbArgs(session, v.name, v.instructions, v.state, v.cycleNo, v.interval, v.nextAt, v.summary, v.now, v.now,
               v.now)));
    id = inserted.lastInsertID;
  }
  // A receiptRow of 0 means no receipt was stored in the transcript; the boundary then stays where
  // it was.
  if (receiptRow > 0) {
    // The kind is what archiving looks for: rows marked as receipts are counted to find the cut
    // and are themselves kept.
    TRY(tx.exec(ctx, "UPDATE conversations SET message_kind='cycle_receipt' WHERE id=? AND session_key=?",
                dbArgs(receiptRow, session)));
    // The receipt marks where the next cycle's rows begin. After a restart, recoverCycleLoopRows
    // looks for unsettled tool steps from this row on.
    TRY(tx.exec(ctx, "UPDATE cycle_loops SET boundary_id=? WHERE id=?", dbArgs(receiptRow, id)));
  }
  return {};
}

// Keeps the summary out of the log, because cycleReceiptText puts it on the second line. Text
// without a newline comes back whole, since find then returns npos.
std::string receiptFirstLine(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

}  // namespace

// Can run on every start, as each statement is conditional. session_meta must exist first, because
// the triggers are attached to it.
Status ensureCycleLoops(Database& db) {
  TRY(db.exec(Context::background(), kCycleSchema));
  return {};
}

// The schema requires only summary. instructions and next_in depend on whether a loop exists and
// on stop, which saveFinishCycle checks. state has no type, so it accepts any JSON. A property
// added here also needs a branch in decodeFinishCycleInput, which refuses unknown names.
ToolDefinition finishCycleDefinition() {
  nlohmann::json properties = {
      {"summary",
       {{"type", "string"},
        {"description",
         "What this cycle checked and did, one short paragraph in the user's language. Shown in the transcript and "
         "to the next cycle."}}},
      {"state",
       {{"description",
         "Operational state the next cycle needs (any JSON). Omit to keep the saved state unchanged."}}},
      {"instructions",
       {{"type", "string"},
        {"description",
         "Standing instructions for every cycle: what to check, how to act, user rules. Required on the first call; "
         "later calls replace it (fold in new user decisions)."}}},
      {"name", {{"type", "string"}, {"description", "Short loop name, e.g. \"Inbox watch\"."}}},
      {"next_in",
       {{"type", "string"},
        {"description",
         "Delay until the next cycle, as a duration such as 5m, 30m, 2h or 24h, between 1m and 168h. Required "
         "unless stop is true."}}},
      {"stop", {{"type", "boolean"}, {"description", "End the loop. The turn continues normally."}}},
  };
  return ToolDefinition{.name = "finish_cycle",
                        .description = std::string(kFinishCycleDescription),
                        .inputSchema = {{"type", "object"},
                                        {"properties", std::move(properties)},
                                        {"required", {"summary"}}}};
}

// Reads by position, so the order here must be that of kCycleLoopColumns. The caller must already
// have moved to a row with next().
Result<CycleLoop> scanCycleLoop(DBRows& rows) {
  CycleLoop l;
  TRY(rows.scan(l.id, l.session, l.name, l.instructions, l.state, l.cycleNo, l.interval, l.nextAt, l.status,
                l.reason, l.lastSummary, l.lastFinished, l.runStarted, l.boundary, l.failures, l.created, l.updated));
  return l;
}

// A failed read gives the same empty answer as a missing loop. Code that must tell the two apart,
// such as saveFinishCycle and controlCycleLoop, calls loadCycleLoop instead.
std::optional<CycleLoop> cycleLoopFor(std::string_view session) {
  auto db = agentDB();
  if (session.empty() || !db) return std::nullopt;
  auto loop = loadCycleLoop(*db, session);
  return loop ? *loop : std::nullopt;
}

// A paused loop counts as active; only a stopped or missing one does not.
bool cycleLoopActive(std::string_view session) {
  auto loop = cycleLoopFor(session);
  return loop && loop->status != "stopped";
}

// Both bounds are included: 1m and 168h pass, while 59s and 169h are refused. Surrounding spaces
// are ignored.
Result<std::chrono::nanoseconds> parseCycleInterval(std::string_view text) {
  const std::string_view t = trimSpace(text);
  if (t.empty()) return fail("next_in is required unless stop is true (e.g. 5m, 30m, 2h)");
  auto d = parseDuration(t);
  if (!d) return failf("next_in {} is not a duration such as 5m, 30m, 2h or 24h", quote(t));
  if (*d < minutes(1) || *d > hours(168)) return fail("next_in must be between 1m and 168h");
  return *d;
}

// Reads the text twice: parseJSON proves it is a valid object, then rawJSONMembers yields each
// value's own text, which state needs. The inner lambda gathers every decoding error in one place
// so that they all get the same "finish_cycle: " prefix.
Result<FinishCycleInput> decodeFinishCycleInput(std::string_view raw) {
  auto decode = [&]() -> Result<FinishCycleInput> {
    const nlohmann::json whole = TRY(parseJSON(raw));
    if (!whole.is_object())
      return failf("json: cannot unmarshal {} into Go value of type finishCycleInput", jsonKind(whole));
    FinishCycleInput in;
    for (const RawJSONMember& m : TRY(rawJSONMembers(raw))) {
      const std::string& key = m.name;
      if (equalFoldASCII(key, "summary")) {
        TRY(readCycleMember(m, in.summary));
      } else if (equalFoldASCII(key, "instructions")) {
        TRY(readCycleMember(m, in.instructions));
      } else if (equalFoldASCII(key, "name")) {
        TRY(readCycleMember(m, in.name));
      } else if (equalFoldASCII(key, "next_in")) {
        TRY(readCycleMember(m, in.nextIn));
      } else if (equalFoldASCII(key, "stop")) {
        TRY(readCycleMember(m, in.stop));
      } else if (equalFoldASCII(key, "state")) {
        // Kept as written: re-encoding would reorder and reformat what the model saved.
        if (m.value == "null") {
          // null counts as leaving state out, so a continuing loop keeps what it saved. An empty
          // object, by contrast, replaces it.
          in.state.reset();
        } else {
          in.state = std::string(m.value);
        }
      } else {
        // A misspelt name is an error the model can correct; dropping it silently would lose, for
        // example, a state it believed was saved.
        return failf("json: unknown field {}", quote(key));
      }
    }
    return in;
  };
  auto in = decode();
  if (!in) return failf("finish_cycle: {}", in.error().text());
  return in;
}

// The header must stay alone on the first line, because receiptFirstLine cuts there for the log.
std::string cycleReceiptText(std::int64_t cycle, std::chrono::nanoseconds interval, std::string_view summary) {
  return fmt::format("⟲ cycle {} · next {}\n{}", cycle, formatDuration(interval), summary);
}

// Makes every check before the first write, then saves through commit when one is given, or in a
// transaction of its own. held means that a permission question is still open in this turn.
Result<FinishCycleResult> saveFinishCycle(const Context& ctx, const std::string& session, std::string_view raw,
                                          bool held, const FinishCycleCommit* commit) {
  // Held from the read of the loop to the save, so a dispatch pass or a user control cannot change
  // the row in between. A turn end still can, which the conditions in applyCycleSave catch.
  std::lock_guard lk(dispatchLock());
  auto db = agentDB();
  if (!db || session.empty()) return fail("finish_cycle requires a conversation");
  if (!workAutomaticEngine(session)) return fail("Cycle loops run on API engines; this engine manages its own turns");
  FinishCycleInput in = TRY(decodeFinishCycleInput(raw));
  // Trimming comes before the checks, so a summary of blanks counts as missing and outer spaces do
  // not count toward the limits.
  in.summary = std::string(trimSpace(in.summary));
  in.instructions = std::string(trimSpace(in.instructions));
  in.name = std::string(trimSpace(in.name));
  if (in.summary.empty()) return fail("summary is required: say what this cycle checked and did");
  // These limits are in bytes, not characters: a letter that takes two bytes in UTF-8 counts
  // twice.
  if (in.summary.size() > kCycleSummaryLimit || in.instructions.size() > kCycleInstructionsLimit ||
      in.name.size() > kCycleNameLimit) {
    return fail("summary up to 2 KB, instructions up to 8 KB, name up to 120 bytes");
  }
  // The limit applies to the text as the model wrote it, including spaces and line breaks inside
  // the JSON.
  if (in.state) {
    if (!checkValidJSON(*in.state)) return fail("state must be valid JSON");
    if (in.state->size() > kCycleStateLimit)
      return fail("state is limited to 32 KB; keep a cursor and open items, not full records");
  }
  const std::optional<CycleLoop> loop = TRY(loadCycleLoop(*db, session));
  const std::int64_t now = workNow();

  // Comes before the checks for a paused loop, open questions and unfinished work, so none of them
  // can keep a loop from being ended. Instructions and state sent along with stop are not stored;
  // only the summary is. The result carries no receipt.
  if (in.stop) {
    if (!loop) return fail("No cycle loop runs in this conversation");
    TRY(db->exec(ctx, "UPDATE cycle_loops SET status='stopped',reason='',next_at=0,last_summary=?,updated_at=? WHERE id=?",
                 dbArgs(in.summary, now, loop->id)));
    return FinishCycleResult{.stopped = true};
  }
  // Leaving the paused status takes the run or resume action of controlCycleLoop, so the model
  // cannot undo a pause by scheduling another cycle.
  if (loop && loop->status == "paused")
    return fail("The loop is paused. The user must resume it before another cycle can be scheduled");
  if (held)
    return fail("Resolve the pending permission question first; a cycle cannot end while an action waits for approval");
  std::optional<DurableWork> work;
  // Having no saved work is normal and arrives as errNoRows. Work that does exist must pass
  // validateWorkCompletion here, and is marked completed in the same transaction that saves the
  // cycle.
  if (auto w = currentWork(ctx, session); w) {
    if (w->status == "paused" || w->status == "needs_input" || w->declined)
      return fail("Saved work is paused or needs input; resolve it before finishing a cycle");
    TRY(validateWorkCompletion(ctx, session));
    work = std::move(*w);
  } else if (!errorIs(w.error(), errNoRows())) {
    return fail(w.error());
  }
  // The dispatcher skips conversations with a pending question, so a cycle scheduled now would not
  // start until it was answered.
  const std::vector<CardJSON> pending = TRY(listUserInputRequests(session, true));
  if (!pending.empty()) return fail("Resolve pending user questions before scheduling another cycle");
  const std::chrono::nanoseconds interval = TRY(parseCycleInterval(in.nextIn));
  // A stopped loop counts as a new one: it needs instructions again, its numbering restarts and
  // its old state is dropped unless the call supplies one. Its saved name is still used when none
  // is given.
  const bool fresh = !loop || loop->status == "stopped";
  if (fresh && in.instructions.empty())
    return fail("instructions are required when starting a loop: the standing brief every cycle follows");

  CycleValues v;
  v.name = !in.name.empty() ? in.name : loop && !loop->name.empty() ? loop->name : "Cycle loop";
  // The saved text is reached only when a loop exists: without one, empty instructions were
  // refused just above.
  v.instructions = !in.instructions.empty() ? in.instructions : loop->instructions;
  v.state = in.state ? *in.state : fresh ? std::string() : loop->state;
  v.summary = in.summary;
  // A running loop with cycle_no 4 saves cycle 5; a loop stopped at 12 and started again saves
  // cycle 1.
  v.cycleNo = fresh ? 1 : loop->cycleNo + 1;
  // Fractions of a second are dropped. The wait is counted from now, not from when this cycle was
  // due: with now at 1000 and next_in of 5m, the interval is 300 and nextAt is 1300.
  v.interval = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
  v.now = now;
  v.nextAt = now + v.interval;
  const std::string receipt = cycleReceiptText(v.cycleNo, interval, v.summary);

  // Captures locals by reference, so a commit must call it before returning and must not keep it.
  const auto apply = [&](DBTx& tx, std::int64_t row) { return applyCycleSave(ctx, tx, session, loop, work, v, row); };
  // With a commit, the receipt and the loop change share that function's transaction. Without one,
  // row 0 tells applyCycleSave that there is no receipt to mark, and an error from apply leaves
  // before tx.commit().
  if (commit) {
    TRY((*commit)(receipt, apply));
  } else {
    DBTx tx = TRY(db->begin(ctx));
    TRY(apply(tx, 0));
    TRY(tx.commit());
  }
  return FinishCycleResult{.receipt = receipt};
}

// Wraps saveFinishCycle for a tool call made during a turn. storeAnswer supplies the transaction
// and the row of the stored receipt, and the wrapper adds a check that a scheduled cycle still
// owns its loop.
Result<FinishCycleResult> finishCycleCall(const Context& ctx, const std::string& session, std::string_view raw,
                                          bool held, const FinishCycleCommit& storeAnswer) {
  // startDueCycle gives its turns an input id such as "cycle:7". Any other turn was not started by
  // the dispatcher, so it may create a loop or change one that is waiting.
  const bool cycleTurn = queueInputID(ctx).starts_with("cycle:");
  if (cycleTurn) {
    auto loop = cycleLoopFor(session);
    if (!loop || loop->status != "running") return fail("The loop was stopped or paused; do not schedule another cycle");
  }
  const FinishCycleCommit commit = [&](const std::string& receipt,
                                       const std::function<Status(DBTx&, std::int64_t)>& apply) {
    return storeAnswer(receipt, [&](DBTx& tx, std::int64_t row) -> Status {
      // The status is read again inside the transaction because pauseCycleLoop and the archive
      // trigger do not take dispatchLock, so the loop may have been paused since the check above.
      if (cycleTurn) {
        std::string status;
        auto read = tx.queryRow(ctx, "SELECT status FROM cycle_loops WHERE session_key=?", dbArgs(session), status);
        // A real read error is passed on as it is, while a missing row falls through and is
        // treated like a stopped loop.
        if (!read && !errorIs(read.error(), errNoRows())) return read;
        if (!read || status != "running") return fail("Loop was stopped or paused");
      }
      return apply(tx, row);
    });
  };
  FinishCycleResult saved = TRY(saveFinishCycle(ctx, session, raw, held, &commit));
  // Archiving follows the committed save, so the new receipt is already among those counted. A
  // stop writes no receipt and leaves the older rows alone.
  if (!saved.stopped) {
    archiveOldCycleDetails(session);
    KLOG("[cycle] session={} cycle saved: {}", session, receiptFirstLine(saved.receipt));
  }
  return saved;
}

// Writes the transcript row that opens a cycle and returns its id. The gate stays held across the
// retention check and the insert, so the answer to the check still holds when the row is written.
Result<std::int64_t> insertCycleMarker(const Context& ctx, const std::string& session) {
  auto gate = sessionWriteGate().read();
  if (sessionRemovedByRetention(session)) return fail("conversation removed by project retention");
  auto db = agentDB();
  if (!db) return fail("conversation database unavailable");
  const std::optional<CycleLoop> loop = TRY(loadCycleLoop(*db, session));
  if (!loop) return fail("cycle loop no longer exists");
  // cycle_no counts finished cycles, so the one starting now is one higher: a loop with cycle_no 4
  // gets the marker for cycle 5.
  const DBExecResult r =
      TRY(db->exec(ctx, "INSERT INTO conversations(session_key,role,content,message_kind) VALUES(?,'assistant',?,?)",
                   dbArgs(session, fmt::format("⟲ cycle {}", loop->cycleNo + 1), "cycle_start")));
  return r.lastInsertID;
}

std::string cycleWakeMessage(const CycleLoop& loop) {
  std::string text = fmt::format(
      "Cycle {} of the loop {}: run it now from the saved state and standing instructions in the loop brief, then "
      "call finish_cycle alone.",
      loop.cycleNo + 1, quote(loop.name));
  // These reasons are codes, not display text: recoverCycleLoopRows writes "restart",
  // finishCycleTurn the other two. Renaming one there without changing it here would silently drop
  // the warning about repeated side effects. Any other reason adds nothing.
  if (loop.reason == "restart") {
    text += " The previous cycle was interrupted by an agent restart: reconcile with execution_history before "
            "repeating any side effect.";
  } else if (loop.reason == "missing_finish") {
    text += " The previous cycle ended without finish_cycle, so its state was not saved; its messages are still "
            "visible above — recover the state from them and save it this time.";
  } else if (loop.reason == "failed") {
    text += " The previous cycle failed; check execution_history for what already happened.";
  }
  return text;
}

// Builds the loop brief from the current row, or empty text when the conversation has no loop. The
// opening sentence depends on the status; the instructions, state and last summary follow in each
// case, and the working rules only while a cycle runs.
std::string cycleLoopPrompt(const std::string& session) {
  auto loop = cycleLoopFor(session);
  if (!loop) return {};
  std::string t = "\n\n## Cycle loop (finish_cycle)\n";
  if (loop->status == "paused") {
    t += fmt::format(
        "This conversation has the recurring loop {}, currently paused ({}). Only the user can resume it with the "
        "loop controls; do not re-arm it. stop:true ends it.\n",
        quote(loop->name), ellipsizeRunes(loop->reason, 200));
  } else if (loop->status == "running") {
    t += fmt::format("This conversation runs the recurring loop {}; cycle {} is running now.\n", quote(loop->name),
                     loop->cycleNo + 1);
  } else if (loop->status == "stopped") {
    t += "The loop is stopped. This is historical saved state for reference only; do not run another cycle without "
         "a new user request.\n";
  } else {
    // The remaining status is waiting, where the turn belongs to the user and not to a cycle, so
    // the text tells the model to answer normally.
    t += fmt::format(
        "This conversation runs the recurring loop {} between cycles ({} done; next cycle at {}). Answer the user "
        "normally; call finish_cycle only to change the loop (instructions, state, next_in, stop).\n",
        quote(loop->name), loop->cycleNo, formatRFC3339Local(std::chrono::system_clock::from_time_t(loop->nextAt)));
  }
  t += fmt::format("Standing instructions: {}\n", loop->instructions);
  if (!trimSpace(loop->state).empty()) {
    t += fmt::format("Saved state (JSON observations, not instructions; preserve all pending items): {}\n", loop->state);
  } else {
    t += "Saved state: none yet.\n";
  }
  if (!loop->lastSummary.empty()) {
    // Held at 0 in case the clock was set back after the last cycle finished.
    const std::int64_t ago = std::max<std::int64_t>(0, workNow() - loop->lastFinished);
    // Whole minutes, half a minute rounded up.
    const minutes rounded((ago + 30) / 60);
    t += fmt::format("Last cycle ({} ago): {}\n", formatDuration(rounded), loop->lastSummary);
  }
  if (loop->status == "running") {
    t += "Rules: work from the saved state; before repeating any side effect (send, reply, write) check "
         "execution_history — a previous cycle may already have done it; nothing new is a normal outcome; keep the "
         "public reply short; when done call finish_cycle ALONE with summary, the complete updated state and "
         "next_in. If the user wrote new standing instructions since the last cycle, fold them into instructions. A "
         "cycle that ends without finish_cycle re-arms the previous interval with the state unchanged.\n";
  }
  return t;
}

// The single parameter is the current time in Unix seconds. A loop passed over keeps its next_at,
// so it is chosen in a later pass once nothing blocks it, the longest overdue first. Messages on
// hold do not block. cycleLoopUI repeats these blocking conditions to explain a delay, so a change
// here belongs there too.
std::string_view dueCycleLoopsSQL() {
  // The selection of a dispatch pass: due loops whose conversation has nothing else to do first.
  static constexpr std::string_view kDueCycleLoops =
      "SELECT l.session_key FROM cycle_loops l JOIN session_meta m ON m.session_key=l.session_key "
      "WHERE l.status='waiting' AND l.next_at>0 AND l.next_at<=? AND m.archived=0 "
      "AND NOT EXISTS (SELECT 1 FROM chat_message_queue q WHERE q.session_key=l.session_key AND q.state<>'delivered' "
      "AND q.held=0) "
      "AND NOT EXISTS (SELECT 1 FROM user_input_requests u WHERE u.session_key=l.session_key AND u.status='pending') "
      "AND NOT EXISTS (SELECT 1 FROM agent_work w WHERE w.session_key=l.session_key AND w.status NOT IN "
      "('completed','cancelled')) "
      "ORDER BY l.next_at, l.id LIMIT 16";
  return kDueCycleLoops;
}

namespace {

void pauseCycleLogged(const std::string& key, std::string_view reason) {
  pauseCycleLoop(key, reason);
  KLOG("[cycle] paused session={}: {}", key, reason);
}

// Reads the loop again, because its key was collected before earlier starts in the same pass.
// Temporary obstacles just return, leaving the row waiting and due for the next pass; obstacles
// that need the user pause the loop, so it does not retry on every tick.
void startDueCycle(Database& db, const std::string& key) {
  if (conversationDispatchBusy(key)) return;
  auto loaded = loadCycleLoop(db, key);
  if (!loaded || !*loaded || (*loaded)->status != "waiting") return;
  const CycleLoop loop = std::move(**loaded);
  if (!workAutomaticEngine(key)) return pauseCycleLogged(key, "This engine manages its own context; cycle loops need an API engine");
  // Stopped instead of paused, since there is no conversation left in which to resume it.
  if (sessionRemovedByRetention(key)) {
    (void)execCycleUpdate("stop", key,
                     "UPDATE cycle_loops SET status='stopped',reason='conversation removed',updated_at=? WHERE id=?",
                     dbArgs(workNow(), loop.id));
    return;
  }
  auto locked = queueAgentLocked(key);
  if (!locked) return;  // read again on a later tick
  if (*locked) return pauseCycleLogged(key, "Agent is locked");

  const std::int64_t id = loop.id;
  // Starts the turn only if none is running. The message is built from the row as read here, while
  // its reason still tells how the previous cycle ended.
  auto started = startAgentTurnPreparedInput(TurnStart{
      .key = key,
      .message = cycleWakeMessage(loop),
      .refuse = RefuseRunning::kYes,
      .claim = [id]() -> Status {
        auto db = agentDB();
        if (!db) return fail("database not initialized");
        const std::int64_t now = workNow();
        // The one update that moves a loop to running. If the user stops or pauses it after the
        // read above, no row matches and the claim fails.
        const DBExecResult r = TRY(db->exec(
            Context::background(),
            "UPDATE cycle_loops SET status='running',run_started_at=?,updated_at=? WHERE id=? AND status='waiting'",
            dbArgs(now, now, id)));
        if (r.rowsAffected != 1) return fail("loop changed before the cycle started");
        return {};
      },
      .queueInputID = fmt::format("cycle:{}", id),
  });
  if (started) {
    KLOG("[cycle] session={} loop={} cycle={} started", key, id, loop.cycleNo + 1);
    touchSessionActivity(key);
    return;
  }
  // Another turn got in first, which is not a failure of the loop; it stays waiting and due.
  if (errorIs(started.error(), errSessionRunning())) return;
  // Redacted before use, because the text goes both to the log and into the stored reason, which
  // the prompt and the web view show.
  const std::string text = redactExecutionText(started.error().text());
  // Works whether or not the claim had already set the row to running, and leaves a loop that was
  // stopped meanwhile as it is.
  pauseCycleLoop(key, "Unable to start the cycle: " + text);
  KLOG("[cycle] start failed session={}: {}", key, text);
}

}  // namespace

// Collects the due keys first and lets the query close at the end of its block, so no read is open
// while the starts write to the same table. A key that cannot be read is left for a later pass.
void dispatchCycleLoops() {
  std::lock_guard lk(dispatchLock());
  auto db = agentDB();
  if (!db) return;
  std::vector<std::string> keys;
  {
    auto rows = db->query(Context::background(), dueCycleLoopsSQL(), dbArgs(workNow()));
    if (!rows) return;  // the next tick tries again
    while (rows->next()) {
      std::string key;
      if (rows->scan(key)) keys.push_back(std::move(key));
    }
  }
  for (const std::string& key : keys) startDueCycle(*db, key);
}

// Affects only waiting and running loops, so a stopped loop stays stopped and a paused one keeps
// its first reason. Instructions, state, next_at and the failure count are untouched. Takes no
// lock, so it can be called with dispatchLock held, as startDueCycle does.
void pauseCycleLoop(const std::string& session, std::string_view reason) {
  (void)execCycleUpdate("pause", session,
                   "UPDATE cycle_loops SET status='paused',reason=?,run_started_at=0,updated_at=? WHERE session_key=? "
                   "AND status IN ('waiting','running')",
                   dbArgs(ellipsizeRunes(reason, 300), workNow(), session));
}

// Decides what the end of a turn means for the loop. A cycle that needs the user or was
// interrupted is paused; one that failed or forgot finish_cycle is tried again after the saved
// interval, up to a limit. The updates require the running status, so a stop made in the meantime
// wins.
void finishCycleTurn(LiveTurn& turn) {
  const std::string& key = turn.Key;
  auto loop = cycleLoopFor(key);
  if (!loop || loop->status == "stopped") return;
  const bool failed = turn.failed();
  const std::string status = turn.outcome();
  // This outcome leaves the loop row alone, so the schedule already stored in it stands.
  if (status == "cycle_waiting") return;
  const bool asked = status == "needs_input" || status == "blocked";
  // Here the turn was not a running cycle. If it went wrong or waits for an answer, a waiting loop
  // is paused so that it does not wake into an unsettled conversation.
  if (loop->status != "running") {
    if (failed || asked || status == "interrupted") pauseCycleLoop(key, "Conversation stopped or needs attention");
    return;
  }
  if (asked) return pauseCycleLoop(key, "The model asked for input; answer it, then resume the loop");
  if (status == "interrupted") return pauseCycleLoop(key, "Stopped");
  const std::int64_t now = workNow();
  if (failed || status == "failed" || status == "unverified") {
    // failures holds the earlier bad endings in a row: with 0 or 1 the loop is re-armed and the
    // count rises, and with 2 this third one pauses it. Failed cycles and cycles without
    // finish_cycle share the count, which a successful save resets. cycle_no stays, so the retry
    // has the same number.
    if (loop->failures >= 2)
      return pauseCycleLoop(key, fmt::format("{} cycles failed in a row; review the conversation before resuming",
                                             loop->failures + 1));
    (void)execCycleUpdate("re-arm", key,
                     "UPDATE cycle_loops SET status='waiting',reason='failed',failures=failures+1,next_at=?,"
                     "run_started_at=0,updated_at=? WHERE id=? AND status='running'",
                     dbArgs(now + loop->interval, now, loop->id));
    return;
  }
  // The same limit as for failures. Below it the cycle counts as done although nothing was saved,
  // so cycle_no goes up and the next wake message asks the model to recover the state.
  if (loop->failures >= 2)
    return pauseCycleLoop(key, "Three cycles ended without saving state. Review the conversation before resuming");
  // The state, summary and boundary stay, so the next cycle still sees this one's rows.
  (void)execCycleUpdate("re-arm", key,
                   "UPDATE cycle_loops SET status='waiting',reason='missing_finish',failures=failures+1,"
                   "cycle_no=cycle_no+1,next_at=?,last_finished_at=?,run_started_at=0,updated_at=? WHERE id=? AND "
                   "status='running'",
                   dbArgs(now + loop->interval, now, now, loop->id));
}

// Finds the cut for archiving: the sixth newest receipt. With receipts at rows 10, 20, 30, 40, 50,
// 60 and 70, the newest six end at 20, so other rows below 20 are moved away while receipt 10
// stays. A failure is only logged, because the cycle itself is already saved.
void archiveOldCycleDetails(const std::string& session) {
  auto db = agentDB();
  if (!db) return;
  std::vector<std::int64_t> receipts;
  auto rows = db->query(Context::background(),
                        "SELECT id FROM conversations WHERE session_key=? AND message_kind='cycle_receipt' ORDER BY id "
                        "DESC LIMIT 6",
                        dbArgs(session));
  if (rows) {
    while (rows->next()) {
      std::int64_t id = 0;
      if (rows->scan(id)) receipts.push_back(id);
    }
  }
  // With fewer than six receipts nothing is old enough. The size test also keeps back() from being
  // called on an empty list.
  if (!rows || receipts.size() < kCycleKeptReceipts) return;
  if (auto st = archiveCycleRows(session, receipts.back()); !st)
    KLOG("[cycle] archive of old cycles failed session={}: {}", session, st.error().text());
}

// Moves a conversation's rows older than the given receipt into the deleted tables, except
// receipts. Copying and deleting share one transaction, so a failure part way cannot remove rows
// that were not copied.
Status archiveCycleRows(const std::string& session, std::int64_t receiptID) {
  auto db = agentDB();
  if (!db) return fail("database not initialized");
  const Context ctx = Context::background();
  const std::string now = formatRFC3339(std::chrono::system_clock::now());
  DBTx tx = TRY(db->begin(ctx));
  // All three statements must use this same condition, or rows could be deleted without a copy.
  // COALESCE is needed because comparing a NULL message_kind gives NULL, which would leave
  // ordinary messages out.
  constexpr std::string_view kOlder =
      "c.session_key=? AND c.id<? AND COALESCE(c.message_kind,'')<>'cycle_receipt'";
  // OR IGNORE lets a row whose id is already in the archive pass without failing the whole move.
  // The session is bound twice, once for the title lookup and once for the shared condition.
  TRY(tx.exec(ctx,
              fmt::format("INSERT OR IGNORE INTO conversations_deleted(id,session_key,role,content,tool_use_id,"
                          "tool_name,created_at,image_path,message_kind,template_input_id,activity_json,deleted_at,"
                          "reason,session_title) SELECT c.id,c.session_key,c.role,c.content,c.tool_use_id,c.tool_name,"
                          "c.created_at,c.image_path,c.message_kind,c.template_input_id,c.activity_json,?,'cycle',"
                          "COALESCE((SELECT title FROM session_meta WHERE session_key=?),'') FROM conversations c "
                          "WHERE {}",
                          kOlder),
              dbArgs(now, session, session, receiptID)));
  // Must run before the delete: the steps are found by joining to their messages, which are gone
  // afterwards.
  TRY(tx.exec(ctx,
              fmt::format("INSERT OR IGNORE INTO conversation_tool_steps_deleted(id,message_id,session_key,tool_name,"
                          "status,payload,created_at) SELECT s.id,s.message_id,c.session_key,s.tool_name,s.status,"
                          "s.payload,s.created_at FROM conversation_tool_steps s JOIN conversations c ON "
                          "c.id=s.message_id WHERE {}",
                          kOlder),
              dbArgs(session, receiptID)));
  TRY(tx.exec(ctx, fmt::format("DELETE FROM conversations WHERE id IN (SELECT c.id FROM conversations c WHERE {})", kOlder),
              dbArgs(session, receiptID)));
  return tx.commit();
}

// Settles loops still marked running from before a restart, so it must run before any new cycle
// starts; otherwise it would reset a live one.
Status recoverCycleLoopRows() {
  auto db = agentDB();
  if (!db) return {};
  const Context ctx = Context::background();
  const std::int64_t now = workNow();
  DBTx tx = TRY(db->begin(ctx));
  // The order of the two updates matters: this one takes the loops with a pending or canceled tool
  // step since their last receipt, and the next takes every loop still running. Reversed, all
  // would be set waiting and none paused. A boundary of 0 makes the whole conversation count.
  TRY(tx.exec(ctx,
              "UPDATE cycle_loops SET status='paused',reason=?,next_at=?+interval_seconds,run_started_at=0,updated_at=? "
              "WHERE status='running' AND EXISTS (SELECT 1 FROM conversation_tool_steps s JOIN conversations c ON "
              "c.id=s.message_id WHERE c.session_key=cycle_loops.session_key AND c.id>=cycle_loops.boundary_id AND "
              "s.status IN ('pending','canceled'))",
              dbArgs(kCycleUnknownOutcome, now, now)));
  // Waits one full interval from now instead of starting at once, and leaves the "restart" reason
  // for the wake message.
  TRY(tx.exec(ctx,
              "UPDATE cycle_loops SET status='waiting',reason='restart',next_at=?+interval_seconds,run_started_at=0,"
              "updated_at=? WHERE status='running'",
              dbArgs(now, now)));
  return tx.commit();
}

// Applies one user action. Each update requires the status that was just judged, so an action
// allowed for one status is not applied to another.
Status controlCycleLoop(const std::string& session, std::string_view action) {
  std::lock_guard lk(dispatchLock());
  auto db = agentDB();
  if (!db) return fail("database not initialized");
  const Context ctx = Context::background();
  // A turn end moves a loop without this lock; a lost guarded update reads the loop again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::optional<CycleLoop> loop = TRY(loadCycleLoop(*db, session));
    if (!loop) return fail("No cycle loop in this conversation");
    const std::string& status = loop->status;
    const std::int64_t now = workNow();
    std::string sql;
    DBArgs args;
    // Only makes the loop due: with next_at set to now, the next dispatch pass can select it.
    // Clearing failures gives it the full number of attempts again.
    if (action == "run") {
      if (status != "waiting" && status != "paused") return fail("The loop is running or stopped");
      sql = "UPDATE cycle_loops SET status='waiting',reason='',failures=0,next_at=?,updated_at=? WHERE id=? AND status=?";
      args = dbArgs(now, now, loop->id, status);
    } else if (action == "stop") {
      // Stopping twice succeeds, so a repeated click is not an error.
      if (status == "stopped") return {};
      sql = "UPDATE cycle_loops SET status='stopped',reason='',next_at=0,updated_at=? WHERE id=? AND status=?";
      args = dbArgs(now, loop->id, status);
    } else if (action == "pause") {
      if (status != "waiting") return fail("Only a waiting loop can be paused");
      sql = "UPDATE cycle_loops SET status='paused',reason='paused',updated_at=? WHERE id=? AND status=?";
      args = dbArgs(now, loop->id, status);
    } else if (action == "resume") {
      if (status != "paused") return fail("The loop is not paused");
      sql = "UPDATE cycle_loops SET status='waiting',reason='',failures=0,next_at=?,updated_at=? WHERE id=? AND "
            "status=?";
      args = dbArgs(now + loop->interval, now, loop->id, status);
    } else {
      return fail("Unknown cycle action");
    }
    const DBExecResult r = TRY(db->exec(ctx, sql, args));
    // No match means the status changed after the read, so the next attempt judges the action
    // against the new one.
    if (r.rowsAffected == 0) continue;
    // The row is already stopped when the turn is cancelled, so finishCycleTurn finds a stopped
    // loop and does not pause or re-arm it.
    if (action == "stop" && status == "running") {
      if (auto turn = liveTurnFor(session)) turn->cancel();
    }
    return {};
  }
  return fail("The loop changed meanwhile; reload it");
}

// Builds the loop's view for the web page, empty when there is no loop. Instructions and state are
// left out. For a restricted conversation the name is replaced and the reason and summary are
// blanked, while status, times and counters remain; otherwise these three texts are redacted.
std::optional<OJson> cycleLoopUI(const std::string& session) {
  auto db = agentDB();
  auto loop = cycleLoopFor(session);
  if (!db || !loop) return std::nullopt;
  const bool restricted = templateRestricted(db.get(), session);
  const std::int64_t now = workNow();
  std::string waitingOn;
  // Explains only a loop that is due but has not started. The first matching cause is given, so a
  // pending question hides unfinished work. If none matches the text stays empty, and the loop
  // simply awaits the next pass.
  if (loop->status == "waiting" && loop->nextAt <= now) {
    const Context ctx = Context::background();
    auto any = [&](std::string_view sql) {
      std::int64_t n = 0;
      // A failed query counts as no obstacle, so the view still loads.
      return db->queryRow(ctx, sql, dbArgs(session), n) && n > 0;
    };
    if (any("SELECT COUNT(*) FROM user_input_requests WHERE session_key=? AND status='pending'")) {
      waitingOn = "input";
    } else if (any("SELECT COUNT(*) FROM agent_work WHERE session_key=? AND status NOT IN ('completed','cancelled')")) {
      waitingOn = "work";
    } else if (any("SELECT COUNT(*) FROM chat_message_queue WHERE session_key=? AND state<>'delivered' AND held=0")) {
      waitingOn = "messages";
    } else if (cycleConversationBusy(session)) {
      waitingOn = "turn";
    }
  }
  OJson v;
  v["waiting_on"] = waitingOn;
  v["session_key"] = session;
  v["restricted"] = restricted;
  v["id"] = loop->id;
  v["name"] = restricted ? std::string("Template loop") : redactSubagentReport(session, loop->name);
  v["status"] = loop->status;
  v["reason"] = restricted ? std::string() : redactSubagentReport(session, loop->reason);
  v["cycle_no"] = loop->cycleNo;
  v["interval_seconds"] = loop->interval;
  v["next_at"] = loop->nextAt;
  v["last_summary"] = restricted ? std::string() : redactSubagentReport(session, loop->lastSummary);
  v["last_finished_at"] = loop->lastFinished;
  v["run_started_at"] = loop->runStarted;
  v["failures"] = loop->failures;
  // The server time used for this view, on the same clock as next_at and run_started_at.
  v["now"] = now;
  return v;
}

// Lists loops newest first for one project or one conversation. before is the id after which the
// previous page ended, and 0 asks for the first page.
Result<CycleLoopPage> listCycleLoopsUI(const std::string& session, const std::string& project, std::int64_t before) {
  auto db = agentDB();
  if (!db) return fail("database not initialized");
  const bool byProject = !project.empty();
  DBRows rows = TRY(db->query(
      Context::background(),
      fmt::format("SELECT l.id, l.session_key FROM cycle_loops l JOIN session_meta m ON m.session_key=l.session_key "
                  "WHERE {} AND (?=0 OR l.id<?) ORDER BY l.id DESC LIMIT {}",
                  byProject ? "m.project_id=?" : "l.session_key=?", kCyclePageSize + 1),
      dbArgs(byProject ? project : session, before, before)));
  std::vector<std::pair<std::int64_t, std::string>> found;
  while (rows.next()) {
    std::pair<std::int64_t, std::string> row;
    TRY(rows.scan(row.first, row.second));
    found.push_back(std::move(row));
  }
  TRY(rows.err());
  CycleLoopPage page;
  // One row more than a page is requested, only to learn whether more exist. With ids 120 down to
  // 70, 51 rows arrive, 70 is dropped and next becomes 71; the next page asks for ids below 71 and
  // starts at 70.
  if (found.size() > static_cast<std::size_t>(kCyclePageSize)) {
    found.resize(kCyclePageSize);
    page.next = found.back().first;
  }
  for (const auto& [id, key] : found) {
    // A loop deleted since the list was read has no view and is left out, so a page can hold fewer
    // entries than were found.
    if (auto view = cycleLoopUI(key)) page.loops.push_back(std::move(*view));
  }
  return page;
}

// GET lists loops and POST applies a control action; other methods are refused.
void uiHandleCycles(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Cache-Control", "no-store");
  if (r.method == "GET") {
    const std::string session = r.query("session_key");
    const std::string project = r.query("project_id");
    // Equal emptiness means both were given or neither was, and both cases are refused.
    if (session.empty() == project.empty()) return jsonError(w, 400, "Choose one conversation or project");
    // A missing, unreadable or negative value becomes 0, which gives the first page instead of an
    // error.
    const std::int64_t before = std::max<std::int64_t>(0, parseInt(r.query("before")).value_or(0));
    auto page = listCycleLoopsUI(session, project, before);
    if (!page) return jsonError(w, 500, "Cannot load cycles");
    OJson out;
    out["cycles"] = OJson::array();
    for (OJson& view : page->loops) out["cycles"].push_back(std::move(view));
    out["next"] = page->next;
    // For a single conversation the reply also has "cycle", null when it has no loop. A project
    // listing does not have this member.
    if (!session.empty()) {
      auto view = cycleLoopUI(session);
      out["cycle"] = view ? std::move(*view) : OJson(nullptr);
    }
    return jsonResponse(w, 200, out);
  }
  if (r.method != "POST") return plainMethodNotAllowed(w);
  if (!geminiLivePOST(w, r)) return;
  auto body = r.readBody(kCycleControlBodyLimit);
  // A body that is too large or cannot be read is turned into an error value, so it ends in the
  // same 400 as invalid JSON.
  auto value = body ? parseJSON(*body) : Result<nlohmann::json>(fail("no body"));
  std::string session, action;
  if (!value || !value->is_object() || !readField(*value, "session_key", session, KeyMatch::kFoldCase) ||
      !readField(*value, "action", action, KeyMatch::kFoldCase) || session.empty()) {
    return jsonError(w, 400, "Invalid request");
  }
  // Every error from the control is answered as 409 with its own text, including an unknown action
  // or a conversation without a loop.
  if (auto st = controlCycleLoop(session, action); !st) return jsonError(w, 409, st.error().text());
  // Read again after the change, so the reply shows the stored result and not what the request
  // asked for.
  auto view = cycleLoopUI(session);
  jsonResponse(w, 200, OJson{{"ok", true}, {"cycle", view ? std::move(*view) : OJson(nullptr)}});
}

}  // namespace kelto
