// Scheduled context actions and the context reset.
#include "work/scheduled_context.hpp"

#include <cmath>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "cli_engines/engine_choice.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/session_write_gate.hpp"
#include "models/plimbo_session.hpp"
#include "turns/history_compaction.hpp"
#include "turns/ids.hpp"
#include "turns/token_estimates.hpp"
#include "work/context_generation.hpp"
#include "work/local_schedules.hpp"
#include "work/scheduler.hpp"

namespace kelto {

namespace {

std::string scheduledContextActionJSON(const std::optional<ContextAction>& a) { return a ? toJSON(*a).dump() : "null"; }

bool doesSomething(const std::optional<ContextAction>& a) { return a && a->action != "none"; }

// Neighbour tables that a build may not have yet count as empty.
bool scheduledContextTableExists(Database& db, std::string_view table) {
  std::int64_t n = 0;
  auto st = db.queryRow(Context::background(), "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?",
                        dbArgs(table), n);
  return st && n > 0;
}

Result<bool> pendingUserInput(const Context& ctx, Database& db, const std::string& session, DBTx* tx) {
  if (!scheduledContextTableExists(db, "user_input_requests")) return false;
  std::int64_t n = 0;
  constexpr std::string_view sql = "SELECT COUNT(*) FROM user_input_requests WHERE session_key=? AND status='pending'";
  if (tx) {
    TRY(tx->queryRow(ctx, sql, dbArgs(session), n));
  } else {
    TRY(db.queryRow(ctx, sql, dbArgs(session), n));
  }
  return n > 0;
}

std::string sanitized(std::string_view text) {
  const auto hooks = schedulerHooks();
  return hooks->sanitizeOutput ? hooks->sanitizeOutput(text) : std::string(text);
}

struct PhaseOutcome {
  std::string state;
  std::string detail;
  std::optional<Error> err;
};

}  // namespace

Status ensureScheduledContextActions(Database& db) {
  TRY(db.exec(Context::background(),
              "CREATE TABLE IF NOT EXISTS scheduled_context_actions ("
              "run_id INTEGER PRIMARY KEY REFERENCES local_schedule_runs(id) ON DELETE CASCADE, "
              "queue_id TEXT NOT NULL UNIQUE, "
              "session_key TEXT NOT NULL, "
              "before_action TEXT NOT NULL, "
              "after_action TEXT NOT NULL, "
              "before_state TEXT NOT NULL DEFAULT 'pending', "
              "after_state TEXT NOT NULL DEFAULT 'pending', "
              "before_detail TEXT NOT NULL DEFAULT '', "
              "after_detail TEXT NOT NULL DEFAULT '')"));
  return {};
}

Status insertScheduledContextActions(DBTx& tx, std::int64_t runID, const std::string& queueID,
                                     const std::string& session, const ScheduleInput& content) {
  if (!doesSomething(content.beforeAction) && !doesSomething(content.afterAction)) return {};
  TRY(tx.exec(Context::background(),
              "INSERT INTO scheduled_context_actions (run_id, queue_id, session_key, before_action, after_action) "
              "VALUES (?, ?, ?, ?, ?)",
              dbArgs(runID, queueID, session, scheduledContextActionJSON(content.beforeAction), scheduledContextActionJSON(content.afterAction))));
  return {};
}

Status scheduledContextAction(const Context& ctx, const std::string& queueID, const std::string& session,
                              const std::string& phase, const TurnEventSink& sink) {
  if (phase != "before" && phase != "after") return fail("invalid context action phase");
  if (!queueID.starts_with(kScheduledQueuePrefix)) return {};
  auto db = agentDB();
  if (!db) return fail("database is not open");
  // The phase is one of two fixed names, so the column names are never outside text.
  std::string actionText, stateText, detail;
  auto read = db->queryRow(ctx,
                           fmt::format("SELECT {0}_action, {0}_state, {0}_detail FROM scheduled_context_actions "
                                       "WHERE queue_id=? AND session_key=?",
                                       phase),
                           dbArgs(queueID, session), actionText, stateText, detail);
  if (!read) {
    if (errorIs(read.error(), errNoRows())) return {};
    return read;
  }
  const std::optional<ContextAction> action = TRY(decodeContextAction(actionText));
  if (!doesSomething(action)) return {};
  if (stateText == "done" || stateText == "skipped") return {};
  if (stateText != "pending") {
    return failf("{} context action {}: {}; inspect schedule history before retrying", phase, stateText, detail);
  }
  if (phase == "before") {
    std::string queueState;
    TRY(db->queryRow(ctx, "SELECT state FROM chat_message_queue WHERE id=?", dbArgs(queueID), queueState));
    std::optional<std::int64_t> paused;
    if (auto st = db->queryRow(ctx, "SELECT manual_paused FROM chat_queue_state WHERE session_key=?",
                               dbArgs(session), paused);
        !st && !errorIs(st.error(), errNoRows())) {
      return st;
    }
    if (paused.value_or(0) != 0) return fail("Queue paused; resume it to send waiting messages");
    if (queueState != "claimed") return fail("scheduled message is not claimed by the active turn");
  }
  const DBExecResult claimed = TRY(db->exec(
      ctx,
      fmt::format("UPDATE scheduled_context_actions SET {0}_state='running' WHERE queue_id=? AND session_key=? "
                  "AND {0}_state='pending'",
                  phase),
      dbArgs(queueID, session)));
  if (claimed.rowsAffected != 1) return fail("context action is already claimed");
  if (sink) sink({.status = "running", .type = "compaction", .content = phase + ": " + action->action});

  PhaseOutcome out{"done", "", std::nullopt};
  bool resetStored = false;
  auto run = [&]() -> Status {
    TRY(validateScheduledContextSupport(session, action));
    if (action->above) {
      const ContextUsage usage = contextUsageEstimate(ctx, session);
      const int window = sessionContextWindow(session);
      if (window <= 0) return fail("context window is unknown");
      if (*action->above >= 100.0 * static_cast<double>(usage.tokens) / window) {
        out.state = "skipped";
        return {};
      }
    }
    if (TRY(pendingUserInput(ctx, *db, session, nullptr))) {
      return fail("answer pending user questions before changing context");
    }
    if (action->action == "reset") {
      TRY(resetSessionContext(ctx, session, [&](DBTx& tx) -> Status {
        TRY(tx.exec(ctx,
                    fmt::format("UPDATE scheduled_context_actions SET {0}_state='done', "
                                "{0}_detail='Context reset; history retained' WHERE queue_id=?",
                                phase),
                    dbArgs(queueID)));
        return {};
      }));
      resetStored = true;
      return {};
    }
    auto compacted = smartCompactHistory(ctx, session, 6, false);
    if (!compacted) {
      if (errorIs(compacted.error(), errAlreadyCompact())) {
        out.state = "skipped";
        return {};
      }
      return fail(compacted.error());
    }
    return {};
  };
  if (auto st = run(); !st) {
    out.state = "failed";
    out.detail = sanitized(st.error().text());
    out.err = st.error();
  } else {
    out.detail = "Context " + action->action + " " + out.state;
  }
  if (resetStored) out.detail = "Context reset; history retained";
  if (auto saved = db->exec(Context::background(),
                            fmt::format("UPDATE scheduled_context_actions SET {0}_state=?, {0}_detail=? "
                                        "WHERE queue_id=? AND {0}_state='running'",
                                        phase),
                            dbArgs(out.state, out.detail, queueID));
      !saved && !out.err) {
    out.state = "failed";
    out.err = saved.error();
  }
  if (sink) {
    sink({.status = out.state == "skipped" ? "unchanged" : out.state, .type = "compaction", .content = out.detail});
  }
  if (out.err) return fail(*out.err);
  return {};
}

bool scheduledAfterActionConfigured(const std::string& queueID) {
  if (!queueID.starts_with(kScheduledQueuePrefix)) return false;
  auto db = agentDB();
  if (!db) return true;
  std::string text;
  auto read = db->queryRow(Context::background(), "SELECT after_action FROM scheduled_context_actions WHERE queue_id=?",
                           dbArgs(queueID), text);
  if (!read) return !errorIs(read.error(), errNoRows());
  auto action = decodeContextAction(text);
  if (!action) return true;
  return doesSomething(*action);
}

void finishScheduledContextActions(const std::string& queueID) {
  if (!queueID.starts_with(kScheduledQueuePrefix)) return;
  auto db = agentDB();
  if (!db) return;
  // Best effort: recovery at the next start settles what this misses.
  (void)db->exec(Context::background(),
                 "UPDATE scheduled_context_actions SET after_state='skipped', "
                 "after_detail='No successful final answer; action was not run' WHERE queue_id=? AND "
                 "after_state='pending' AND after_action<>'null' AND EXISTS (SELECT 1 FROM chat_message_queue q "
                 "WHERE q.id=scheduled_context_actions.queue_id AND q.state='delivered')",
                 dbArgs(queueID));
}

Status recoverScheduledContextActions() {
  auto db = agentDB();
  if (!db) return fail("database is not open");
  const Context ctx = Context::background();
  for (std::string_view phase : {"before", "after"}) {
    TRY(db->exec(ctx, fmt::format("UPDATE scheduled_context_actions SET {0}_state='failed', {0}_detail="
                                  "'Interrupted during context maintenance; outcome may be unknown. Not replayed "
                                  "automatically.' WHERE {0}_state='running'",
                                  phase)));
  }
  TRY(db->exec(ctx,
               "UPDATE scheduled_context_actions SET after_state='skipped', after_detail='Agent restarted before "
               "after action; prompt was not replayed' WHERE after_state='pending' AND after_action<>'null' AND "
               "EXISTS (SELECT 1 FROM chat_message_queue q WHERE q.id=scheduled_context_actions.queue_id AND "
               "q.state='delivered')"));
  return {};
}

Result<std::map<std::string, ContextActionReceipt>> scheduledContextReceipts(const std::string& queueID) {
  std::map<std::string, ContextActionReceipt> out;
  auto db = agentDB();
  if (!db) return fail("database is not open");
  std::string actions[2], states[2], details[2];
  auto read = db->queryRow(Context::background(),
                           "SELECT before_action, after_action, before_state, after_state, before_detail, "
                           "after_detail FROM scheduled_context_actions WHERE queue_id=?",
                           dbArgs(queueID), actions[0], actions[1], states[0], states[1], details[0], details[1]);
  if (!read) {
    if (errorIs(read.error(), errNoRows())) return out;
    return fail(read.error());
  }
  const char* phases[2] = {"before", "after"};
  for (int i = 0; i < 2; ++i) {
    const std::optional<ContextAction> a = TRY(decodeContextAction(actions[i]));
    if (doesSomething(a)) out[phases[i]] = ContextActionReceipt{a->action, states[i], details[i]};
  }
  return out;
}

Status resetSessionContext(const Context& ctx, const std::string& session, const std::function<Status(DBTx&)>& hook) {
  if (config()->agentType == "hermes" && sessionCLIEngine(session).empty()) {
    return fail("context reset is not supported by this engine");
  }
  if (const auto compaction = compactionHooks(); compaction->cycleLoopRunning && compaction->cycleLoopRunning(session)) {
    return fail("context reset is unavailable during a cycle loop");
  }
  std::unique_lock<std::mutex> compactionLock = tryCompactionLock(session);
  if (!compactionLock.owns_lock()) return fail("Session is already running");
  // The read side: the reset runs inside the scheduled turn, whose thread may hold it already.
  auto gate = sessionWriteGate().read();
  auto db = agentDB();
  if (!db) return fail("database is not open");
  const bool usageTable = scheduledContextTableExists(*db, "claude_session_usage");
  const bool stepsTable = scheduledContextTableExists(*db, "conversation_tool_steps") &&
                          scheduledContextTableExists(*db, "conversation_tool_steps_deleted");
  const auto hooks = schedulerHooks();
  const auto compaction = compactionHooks();
  TRY(retryDatabaseTransaction(ctx, [&]() -> Status {
    DBTx tx = TRY(db->begin(ctx));
    if (usageTable) TRY(tx.exec(ctx, "DELETE FROM claude_session_usage WHERE session_key=?", dbArgs(session)));
    if (TRY(pendingUserInput(ctx, *db, session, &tx))) {
      return fail("answer pending user questions before resetting context");
    }
    TRY(tx.exec(ctx, "UPDATE session_meta SET last_in=0, last_out=0 WHERE session_key=?", dbArgs(session)));
    std::optional<std::int64_t> newest;
    std::int64_t count = 0;
    TRY(tx.queryRow(ctx, "SELECT MAX(id), COUNT(*) FROM conversations WHERE session_key=?", dbArgs(session), newest,
                    count));
    TRY(rotatePlimboSessionsTx(ctx, tx, "session_key=?", dbArgs(session)));
    if (count > 0) {
      if (compaction->saveCompactionHistoryTx) {
        TRY(compaction->saveCompactionHistoryTx(ctx, tx, session, newest.value_or(0), count));
      }
      if (stepsTable) {
        TRY(tx.exec(ctx,
                    "INSERT INTO conversation_tool_steps_deleted (id, message_id, session_key, tool_name, status, "
                    "payload, created_at) SELECT t.id, t.message_id, c.session_key, t.tool_name, t.status, t.payload, "
                    "t.created_at FROM conversation_tool_steps t JOIN conversations c ON c.id=t.message_id WHERE "
                    "c.session_key=? AND NOT EXISTS (SELECT 1 FROM conversation_tool_steps_deleted d WHERE d.id=t.id)",
                    dbArgs(session)));
      }
      if (!hooks->archiveConversationsTx) return fail("the history archive is not available");
      TRY(hooks->archiveConversationsTx(ctx, tx, session, "context_reset",
                                        formatRFC3339(std::chrono::system_clock::now())));
    }
    TRY(tx.exec(ctx,
                "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value, "
                "updated_at=datetime('now')",
                dbArgs("context-generation:" + session, queueID())));
    TRY(tx.exec(ctx, "DELETE FROM settings WHERE key IN (?, ?, ?)",
                dbArgs("cli-session:kimi-cli:" + session, "cli-session:codex-cli:" + session,
                       "cli-session:gemini-cli:" + session)));
    if (hook) TRY(hook(tx));
    if (auto e = ctx.err()) return fail(*e);
    return tx.commit();
  }));
  forgetLastProviderPrompt(session);
  clearTokenCalibration(session);
  return {};
}

std::string sessionContextGeneration(std::string_view key) {
  auto db = agentDB();
  if (!db) return {};
  std::string value;
  auto read = db->queryRow(Context::background(), "SELECT value FROM settings WHERE key=?",
                           dbArgs("context-generation:" + std::string(key)), value);
  if (!read) return errorIs(read.error(), errNoRows()) ? std::string() : "unavailable-" + queueID();
  return value;
}

}  // namespace kelto
