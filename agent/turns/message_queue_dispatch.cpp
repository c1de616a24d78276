// The queue dispatcher: the one-second loop, a tick that starts queued turns, the claim hook,
// the steering hand-off into a running turn and the bookkeeping at the end of every turn.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "base/log.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "core/absent_rows.hpp"
#include "core/database.hpp"
#include "session/session_prefs.hpp"
#include "subagents/subagent_services.hpp"
#include "turns/execution_history.hpp"
#include "turns/internal/queue_store.hpp"
#include "turns/internal/turn_registry.hpp"
#include "turns/live_turn.hpp"
#include "turns/message_queue.hpp"
#include "turns/turn_activity.hpp"
#include "turns/turn_start.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstDeferral = 1s;
constexpr auto kLongestDeferral = 30s;

std::atomic<std::chrono::nanoseconds>& queueTick() {
  static std::atomic<std::chrono::nanoseconds> tick{1s};
  return tick;
}

// Set by whatever may have made a row startable; the loop then dispatches without waiting for
// its tick.
Notifier& queueWake() {
  static auto* n = new Notifier();
  return *n;
}

struct QueueStartRetry {
  std::string messageID;
  std::chrono::nanoseconds delay{};
  std::chrono::steady_clock::time_point after{};
};

// Touched only under the dispatch lock.
std::unordered_map<std::string, QueueStartRetry>& startRetries() {
  static auto* m = new std::unordered_map<std::string, QueueStartRetry>();
  return *m;
}

// The end-of-turn bookkeeping of one conversation: in flight cleared, the queue paused when the
// turn failed, waiting and claimed rows back to pending.
// `changed`, when given: the rows the committed transaction's statements changed.
Status finishQueueBookkeeping(Database& db, const std::string& key, bool success, bool answerAwaited,
                              std::int64_t* changed = nullptr) {
  return retryDatabaseTransaction(Context::background(), [&]() -> Status {
    const Context ctx = Context::background();
    std::int64_t rows = 0;
    // Lost to a power cut, this leaves the queue in flight, which the repair at the next start
    // handles as it does a failed bookkeeping.
    DBTx tx = TRY(db.begin(ctx, {.durability = DBDurability::kDeferred}));
    auto counted = [&](std::string_view sql, const DBArgs& args) -> Status {
      rows += TRY(tx.exec(ctx, sql, args)).rowsAffected;
      return {};
    };
    auto run = [&](std::string_view sql) { return counted(sql, dbArgs(key)); };
    TRY(run("INSERT OR IGNORE INTO chat_queue_state (session_key) VALUES (?)"));
    // A row rewritten unchanged still writes its page to the log, at the end of every turn of a
    // conversation that has no queue.
    TRY(run(success ? "UPDATE chat_queue_state SET inflight=0 WHERE session_key=? AND inflight<>0"
                    : "UPDATE chat_queue_state SET inflight=0, paused=1, "
                      "reason=CASE WHEN paused=1 THEN reason ELSE 'interrupted' END WHERE session_key=?"));
    TRY(
        run("UPDATE chat_message_queue SET state='uncertain', held=1 WHERE session_key=? AND "
            "state='dispatching'"));
    TRY(
        counted("UPDATE chat_queue_state SET paused=1, reason='steering_unconfirmed' WHERE session_key=? AND "
                "EXISTS (SELECT 1 FROM chat_message_queue WHERE session_key=? AND state='uncertain')",
                dbArgs(key, key)));
    TRY(
        run("UPDATE chat_message_queue SET state='pending', mode='next' "
            "WHERE session_key=? AND state IN ('pending','claimed')"));
    if (answerAwaited) {
      // The answer to the turn's question runs at once.
      TRY(counted(
          "UPDATE chat_queue_state SET paused=0, reason='' WHERE session_key=? AND reason='interrupted' "
          "AND EXISTS (SELECT 1 FROM chat_message_queue WHERE session_key=? AND state='pending' AND "
          "(substr(id, 1, 13)='user-request:' OR substr(id, 1, 13)='voice-choice:'))",
          dbArgs(key, key)));
    }
    TRY(tx.commit());
    if (changed != nullptr) *changed = rows;
    return {};
  });
}

// Keys noted while neither of the queue's tables had a change visible since: what the queue's
// rows said then still holds.
AbsentRows* newQueueNotes() { return new AbsentRows({RowTable::messageQueue, RowTable::queueState}); }

// Conversations whose last successful bookkeeping changed nothing: most have no queue at all,
// and the next one would change nothing again.
AbsentRows& settledQueues() {
  static auto* q = newQueueNotes();
  return *q;
}

// "" once a dispatch found nothing to start: until a table changes, a turn's end has nothing
// queued behind it to start.
AbsentRows& idleDispatch() {
  static auto* q = newQueueNotes();
  return *q;
}

struct UnfinishedBookkeeping {
  const LiveTurn* turn = nullptr;  // compared only: none after a failed start
  bool success = true;
  bool answerAwaited = false;
};

// Conversations whose bookkeeping failed, as it does while the database server is away. Left
// so, the queue would stay in flight, starting nothing until the next start of the agent.
struct UnfinishedQueues {
  std::mutex mu;
  std::unordered_map<std::string, UnfinishedBookkeeping> sessions;
};

UnfinishedQueues& unfinishedQueues() {
  static auto* u = new UnfinishedQueues();
  return *u;
}

void rememberUnfinished(const std::string& key, UnfinishedBookkeeping what) {
  auto& u = unfinishedQueues();
  std::lock_guard lk(u.mu);
  u.sessions[key] = what;
}

// Under the dispatch lock: tries each failed bookkeeping again once its turn has ended; a newer
// turn of the conversation does its own at its end.
void retryUnfinishedBookkeeping(Database& db) {
  std::unordered_map<std::string, UnfinishedBookkeeping> todo;
  {
    auto& u = unfinishedQueues();
    std::lock_guard lk(u.mu);
    todo.swap(u.sessions);
  }
  if (todo.empty()) return;
  auto& reg = turnRegistry();
  for (const auto& [key, what] : todo) {
    std::lock_guard lk(reg.mu);
    auto it = reg.turns.find(key);
    const LiveTurn* now = it == reg.turns.end() ? nullptr : it->second.get();
    if (now != nullptr && what.turn != nullptr && now != what.turn) continue;
    if (now != nullptr && !now->isDone()) {
      rememberUnfinished(key, what);
      continue;
    }
    if (auto st = finishQueueBookkeeping(db, key, what.success, what.answerAwaited); !st) {
      rememberUnfinished(key, what);
      continue;
    }
    KLOG("[queue] end of turn bookkeeping done on retry session={}", key);
  }
}

struct Candidate {
  std::string session;
  std::int64_t seq = 0;
};

// One query for every conversation: its first pending steer row, else its first pending row.
constexpr std::string_view kCandidatesSQL =
    "SELECT q.session_key, COALESCE(MIN(CASE WHEN q.mode='steer' THEN q.seq END), MIN(q.seq)) "
    "FROM chat_message_queue q JOIN chat_queue_state s ON s.session_key=q.session_key "
    "WHERE q.state='pending' AND q.held=0 AND s.paused=0 AND s.inflight=0 GROUP BY q.session_key";

void logAbsentOnce(std::once_flag& once, std::string_view what) {
  std::call_once(once, [what] { KLOG("[queue] {} is not available in this build yet", what); });
}

void runPoller(const std::function<void()>& fn, std::once_flag& once, std::string_view what) {
  if (fn) {
    fn();
  } else {
    logAbsentOnce(once, what);
  }
}

void queuePass() {
  dispatchMessageQueues();
  static std::once_flag files, work, cycles, goals;
  const auto hooks = messageQueueHooks();
  runPoller(hooks->pollWorkFiles, files, "work file polling");
  runPoller(hooks->dispatchDurableWork, work, "durable work dispatch");
  runPoller(hooks->dispatchCycleLoops, cycles, "cycle loop dispatch");
  runPoller(hooks->dispatchGoalWaits, goals, "goal wait dispatch");
}

bool busy(const std::string& key, const MessageQueueHooks& hooks) {
  return liveTurnRunning(key) || isTurnActive(key) || (hooks.liveVoiceBusy && hooks.liveVoiceBusy(key));
}

void setVerboseDisplay(const std::string& key, bool on) {
  if (uiVerboseEnabled(key) != on) (void)toggleUIVerbose(key);
}

void startCandidate(Database& db, const Candidate& c, const MessageQueueHooks& hooks, DispatchGate& gate) {
  const Context ctx = Context::background();
  const std::string& key = c.session;
  // A running conversation is left before the gate: it is counted already.
  if (busy(key, hooks)) return;
  if (gate.allowed && !gate.allowed(key)) return;
  if (hooks.agentLocked) {
    auto locked = hooks.agentLocked(key);
    if (!locked) return;
    if (*locked) {
      pauseMessageQueue(key, "locked");
      return;
    }
  }
  std::string id;
  if (!db.queryRow(ctx, "SELECT id FROM chat_message_queue WHERE seq=?", dbArgs(c.seq), id)) return;
  auto& retries = startRetries();
  if (auto it = retries.find(key); it != retries.end() && it->second.messageID == id &&
                                   it->second.after > std::chrono::steady_clock::now())
    return;
  auto row = readQueuedMessage(key, id);
  if (!row) return;
  auto state = readQueueState(key);
  setVerboseDisplay(key, state && state->verbose);

  bool claimed = false;
  auto started = startAgentTurnPreparedInput(TurnStart{
      .key = key,
      .message = row->text,
      .images = row->images,
      .refuse = RefuseRunning::kYes,
      .claim = [&]() -> Status {
        TRY(prepareQueuedMessageStart(key, id));
        claimed = true;
        return {};
      },
      .queueInputID = id,
      .mayApprove = row->origin == kQueueOriginWebUI,
  });
  if (started) {
    retries.erase(key);
    if (gate.started) gate.started(key);
    return;
  }
  const Error& err = started.error();
  // A start that failed after its claim gives the row and the queue back before anything else,
  // or the conversation would stay in flight with no turn until the next restart.
  if (claimed) {
    if (auto st = releaseQueueClaim(key, id); !st) {
      KLOG("[queue] could not release session={} id={}: {}", key, id, st.error().text());
      rememberUnfinished(key, {});
    }
  }
  if (errorIs(err, errConversationMessageCancelled())) {
    (void)db.exec(ctx,
                  "UPDATE chat_message_queue SET state='delivered', body='', image='' "
                  "WHERE session_key=? AND id=? AND state='pending'",
                  dbArgs(key, id));
    KLOG("[queue] conversation message cancelled id={}: project or availability changed", id);
    return;
  }
  if (isSQLiteContention(err)) {
    const auto delay = deferQueueStart(key, id, std::chrono::steady_clock::now());
    KLOG("[queue] start deferred session={} reason=sqlite_busy retry_in={}", key, formatDuration(delay));
    return;
  }
  retries.erase(key);
  if (errorIs(err, errSessionRunning())) return;
  KLOG("[queue] start failed session={}: {}", key, redactExecutionText(err.text()));
  pauseMessageQueue(key, "start_failed");
}

}  // namespace

void resetQueueStartRetriesForTesting() {
  std::lock_guard lk(dispatchLock());
  startRetries().clear();
  auto& u = unfinishedQueues();
  std::lock_guard ulk(u.mu);
  u.sessions.clear();
}

void wakeMessageQueue() { queueWake().notify(); }

void wakeMessageQueueAfterTurn() {
  {
    auto& u = unfinishedQueues();
    std::lock_guard lk(u.mu);
    if (!u.sessions.empty()) return wakeMessageQueue();
  }
  auto db = agentDB();
  if (db && idleDispatch().absent(*db, "")) return;
  wakeMessageQueue();
}

Result<bool> queueAgentLocked(const std::string& key) {
  const auto hooks = messageQueueHooks();
  if (!hooks->agentLocked) return false;
  return hooks->agentLocked(key);
}

void setMessageQueueTickForTesting(std::chrono::nanoseconds tick) { queueTick().store(tick); }

void messageQueueLoop(const Context& ctx) {
  const auto tick = queueTick().load();
  auto next = std::chrono::steady_clock::now() + tick;
  queuePass();
  for (;;) {
    // Ticks missed by a slow pass are dropped, so passes never pile up.
    auto now = std::chrono::steady_clock::now();
    while (next <= now) next += tick;
    const bool woken = queueWake().waitFor(ctx, next - now);
    if (ctx.done()) return;
    // A wake starts what is waiting at once; the pollers keep to the tick.
    if (woken) {
      dispatchMessageQueues();
    } else {
      queuePass();
    }
  }
}

void dispatchMessageQueues() {
  std::lock_guard lk(dispatchLock());
  auto db = agentDB();
  if (!db) return;
  // Writes a lost database server left undone, before anything new starts.
  (void)settleUnsavedActivities(Context::background(), *db);  // counted and logged there
  retryUnfinishedBookkeeping(*db);
  std::vector<Candidate> candidates;
  const AbsentRows::Ticket ticket = idleDispatch().ticket(*db);
  {
    auto rows = db->query(Context::background(), kCandidatesSQL);
    if (!rows) return;
    while (rows->next()) {
      Candidate c;
      if (!rows->scan(c.session, c.seq)) return;
      candidates.push_back(std::move(c));
    }
    if (!rows->err()) return;
  }
  if (candidates.empty()) idleDispatch().noteAbsent(ticket, "");
  auto& retries = startRetries();
  std::erase_if(retries, [&](const auto& entry) {
    return std::ranges::none_of(candidates, [&](const Candidate& c) { return c.session == entry.first; });
  });
  const auto hooks = messageQueueHooks();
  DispatchGate gate;
  if (hooks->dispatchGate) {
    std::vector<std::string> keys;
    keys.reserve(candidates.size());
    for (const Candidate& c : candidates) keys.push_back(c.session);
    gate = hooks->dispatchGate(keys);
  }
  for (const Candidate& c : candidates) startCandidate(*db, c, *hooks, gate);
}

std::chrono::nanoseconds deferQueueStart(const std::string& session, const std::string& id,
                                         std::chrono::steady_clock::time_point now) {
  auto& retries = startRetries();
  std::chrono::nanoseconds delay = kFirstDeferral;
  if (auto it = retries.find(session); it != retries.end() && it->second.messageID == id)
    delay = std::min<std::chrono::nanoseconds>(it->second.delay * 2, kLongestDeferral);
  retries[session] = QueueStartRetry{id, delay, now + delay};
  return delay;
}

Status prepareQueuedMessageStart(const std::string& session, const std::string& id) {
  auto db = agentDB();
  if (!db) return fail("queue database unavailable");
  const auto hooks = messageQueueHooks();
  std::unique_lock<std::mutex> meta;
  if (isSessionMessageID(id)) meta = std::unique_lock(sessionMetaLock());
  return retryDatabaseTransaction(Context::background(), [&]() -> Status {
    const Context ctx = Context::background();
    // Lost to a power cut, the claim leaves the row pending and the queue as it was.
    DBTx tx = TRY(db->begin(ctx, {.durability = DBDurability::kDeferred}));
    TRY(claimQueuedMessageWith(ctx, tx, session, id));
    if (isSessionMessageID(id) && hooks->validateSessionMessage)
      TRY(hooks->validateSessionMessage(ctx, tx, session, id));
    TRY(tx.exec(ctx, "UPDATE chat_queue_state SET inflight=1 WHERE session_key=?", dbArgs(session)));
    if (isSubagentKey(session) && hooks->localSubagentStartedTx)
      TRY(hooks->localSubagentStartedTx(ctx, tx, session));
    return tx.commit();
  });
}

void finishMessageQueue(LiveTurn& turn, bool success) {
  auto db = agentDB();
  if (!db) return;
  auto& reg = turnRegistry();
  std::lock_guard lk(reg.mu);
  // A turn replaced by a newer one leaves the queue to its successor.
  if (auto it = reg.turns.find(turn.Key); it == reg.turns.end() || it->second.get() != &turn) return;
  const std::string& key = turn.Key;
  const bool answerAwaited = turn.outcome() == "needs_input" && !turn.failed();
  const bool plain = success && !answerAwaited;
  AbsentRows& settled = settledQueues();
  if (plain && settled.absent(*db, key)) return;
  const AbsentRows::Ticket ticket = settled.ticket(*db);
  std::int64_t changed = 0;
  if (auto st = finishQueueBookkeeping(*db, key, success, answerAwaited, &changed); !st) {
    KLOG("[queue] end of turn bookkeeping failed session={}: {}", key, st.error().text());
    rememberUnfinished(key, {&turn, success, answerAwaited});
    return;
  }
  if (plain && changed == 0) settled.noteAbsent(ticket, key);
}

std::vector<InjectedMsg> pendingSteers(const std::string& session) {
  std::lock_guard lk(dispatchLock());
  std::vector<InjectedMsg> out;
  auto db = agentDB();
  if (!db) return out;
  std::vector<std::string> ids;
  {
    auto rows = db->query(Context::background(),
                          "SELECT q.id FROM chat_message_queue q WHERE q.session_key=? AND q.state='pending' "
                          "AND q.held=0 AND q.mode='steer' AND NOT EXISTS (SELECT 1 FROM chat_queue_state s "
                          "WHERE s.session_key=q.session_key AND s.paused=1) ORDER BY q.seq",
                          dbArgs(session));
    if (!rows) return out;
    while (rows->next()) {
      std::string id;
      if (!rows->scan(id)) return out;
      ids.push_back(std::move(id));
    }
    if (!rows->err()) return {};
  }
  for (const std::string& id : ids) {
    auto row = readQueuedMessage(session, id);
    if (!row || !claimQueuedMessage(session, id)) continue;
    out.push_back(InjectedMsg{.id = id, .text = row->text, .images = row->images, .from = "durable-webui"});
  }
  return out;
}

int pendingSteerCount(const std::string& session) {
  auto db = agentDB();
  if (!db) return 0;
  // Asked after every round, and most conversations never steer.
  static auto* withoutSteers = newQueueNotes();
  if (withoutSteers->absent(*db, session)) return 0;
  const AbsentRows::Ticket ticket = withoutSteers->ticket(*db);
  std::int64_t n = 0;
  if (!db->queryRow(Context::background(),
                    "SELECT COUNT(*) FROM chat_message_queue q WHERE q.session_key=? AND q.state='pending' "
                    "AND q.held=0 AND q.mode='steer' AND NOT EXISTS (SELECT 1 FROM chat_queue_state s "
                    "WHERE s.session_key=q.session_key AND s.paused=1)",
                    dbArgs(session), n))
    return 0;
  if (n == 0) withoutSteers->noteAbsent(ticket, session);
  return static_cast<int>(n);
}

}  // namespace kelto
