// Schema of saved work: the task table, plans, inbox, execution links, wake and recovery columns,
// external results, file watches, their triggers, and the adoption of older task boards.
#include <array>
#include <initializer_list>
#include <span>
#include <string>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "work/work_record.hpp"
#include "work/work_recovery.hpp"
#include "work/work_schema.hpp"
#include "work/work_wake.hpp"

namespace kelto {
namespace {

// An error from the check stays apart from a plain false, so a caller using TRY stops on a failed
// lookup instead of treating the table as absent and skipping its columns or trigger.
Result<bool> tableExists(Database& db, std::string_view table) {
  const Context ctx = Context::background();
  PoolWorkQuery q(ctx, db);
  return workTableExists(q, table);
}

// Columns that later versions added, in the order they were added. A new table is made with
// them, since each ALTER TABLE makes SQLite parse the whole schema again (most of a new
// database's set-up); an older table gets the ones it lacks.
constexpr std::array<std::string_view, 1> kWorkUIColumns = {"ui_progress_hidden INTEGER NOT NULL DEFAULT 0"};
// Every column in these lists is NOT NULL with a constant default, because SQLite refuses to add a
// NOT NULL column to an existing table without a non-null default. New entries must keep that
// form.
constexpr std::array<std::string_view, 9> kWorkWakeColumns = {
    "wake_event_cursor INTEGER NOT NULL DEFAULT 0", "wake_at INTEGER NOT NULL DEFAULT 0",
    "wake_children INTEGER NOT NULL DEFAULT 1",     "wake_tasks TEXT NOT NULL DEFAULT '[]'",
    "wake_operations TEXT NOT NULL DEFAULT '[]'",   "wake_match TEXT NOT NULL DEFAULT 'any'",
    "wake_description TEXT NOT NULL DEFAULT ''",    "wake_retry_at INTEGER NOT NULL DEFAULT 0",
    "wake_retry_count INTEGER NOT NULL DEFAULT 0"};
// Zero in recovery_step means that no step has been recorded for the plan, which is what
// backfillRecovery selects on. Zero in checkpoint_since means that the clock has not started; the
// recovery triggers set it only from zero, so it keeps the time of the first counted step.
constexpr std::array<std::string_view, 9> kWorkRecoveryColumns = {
    "recovery_at INTEGER NOT NULL DEFAULT 0",      "recovery_step INTEGER NOT NULL DEFAULT 0",
    "recovery_tool TEXT NOT NULL DEFAULT ''",      "recovery_status TEXT NOT NULL DEFAULT ''",
    "checkpoint_at INTEGER NOT NULL DEFAULT 0",    "checkpoint_actions INTEGER NOT NULL DEFAULT 0",
    "checkpoint_since INTEGER NOT NULL DEFAULT 0", "recovery_required INTEGER NOT NULL DEFAULT 0",
    "recovery_reviewed INTEGER NOT NULL DEFAULT 0"};
constexpr std::array<std::string_view, 2> kExecutionProcessColumns = {
    "process_group INTEGER NOT NULL DEFAULT 0", "process_start TEXT NOT NULL DEFAULT ''"};
// Added by initTaskSchema alone. ensureDurableWork does not add it, yet its index, delete trigger
// and board migration all read owner_session, so initTaskSchema has to run first.
constexpr std::array<std::string_view, 1> kTaskOwnerColumns = {"owner_session TEXT NOT NULL DEFAULT ''"};
// A work_id of 0 marks a task that belongs to no plan; migrateOwnedTaskBoards looks for exactly
// those. Plan ids come from AUTOINCREMENT and start at 1, so 0 never matches a plan row.
constexpr std::array<std::string_view, 6> kTaskWorkColumns = {
    "work_id INTEGER NOT NULL DEFAULT 0",     "acceptance TEXT NOT NULL DEFAULT ''",
    "progress TEXT NOT NULL DEFAULT ''",      "result TEXT NOT NULL DEFAULT ''",
    "child_session TEXT NOT NULL DEFAULT ''", "milestones TEXT NOT NULL DEFAULT '[]'"};
// Raised by the work_task_status_version trigger on each real status change: pending to
// in_progress to completed takes it from 0 to 2, while writing the same status again leaves it
// alone.
constexpr std::array<std::string_view, 1> kTaskWakeColumns = {"status_version INTEGER NOT NULL DEFAULT 0"};

// Each column gets a leading comma, so the result goes directly after the last fixed column of a
// CREATE TABLE. The process columns give ", process_group INTEGER NOT NULL DEFAULT 0,
// process_start TEXT NOT NULL DEFAULT ''". With no columns the result is empty and the statement
// still parses.
std::string laterColumns(std::initializer_list<std::span<const std::string_view>> groups) {
  std::string out;
  for (std::span<const std::string_view> group : groups) {
    for (std::string_view column : group) out.append(", ").append(column);
  }
  return out;
}

// Runs before addColumns, and CREATE TABLE IF NOT EXISTS leaves an older table as it is, so the
// indexes here may use only columns of the fixed part; one over a later column would fail on an
// older database. The partial unique index work_one_active allows one open plan per session: a
// paused plan blocks a second active one, while completed and cancelled plans may pile up.
const std::string& workTablesSQL() {
  // The text passes through fmt, so the doubled braces in the checkpoint default come out as '{}',
  // and the two single pairs take the later columns of agent_work and agent_work_execution in that
  // order.
  static const std::string sql = fmt::format(
      "CREATE TABLE IF NOT EXISTS agent_work ("
      "id INTEGER PRIMARY KEY AUTOINCREMENT, session_key TEXT NOT NULL, goal TEXT NOT NULL, "
      "requirements TEXT NOT NULL DEFAULT '', criteria TEXT NOT NULL DEFAULT '', "
      "status TEXT NOT NULL DEFAULT 'active', reason TEXT NOT NULL DEFAULT '', "
      "checkpoint TEXT NOT NULL DEFAULT '{{}}', event_cursor INTEGER NOT NULL DEFAULT 0, "
      "rounds_used INTEGER NOT NULL DEFAULT 0, extensions INTEGER NOT NULL DEFAULT 0, "
      "budget_declined INTEGER NOT NULL DEFAULT 0, no_progress INTEGER NOT NULL DEFAULT 0, "
      "progress_version INTEGER NOT NULL DEFAULT 0, start_version INTEGER NOT NULL DEFAULT 0, "
      "retry_count INTEGER NOT NULL DEFAULT 0, not_before INTEGER NOT NULL DEFAULT 0, "
      "created_at TEXT NOT NULL DEFAULT (datetime('now')), "
      "updated_at TEXT NOT NULL DEFAULT (datetime('now')){});"
      "CREATE UNIQUE INDEX IF NOT EXISTS work_one_active ON agent_work(session_key) "
      "WHERE status NOT IN ('completed','cancelled');"
      "CREATE TABLE IF NOT EXISTS agent_work_events ("
      "id INTEGER PRIMARY KEY AUTOINCREMENT, work_id INTEGER NOT NULL, kind TEXT NOT NULL, "
      "child_session TEXT NOT NULL DEFAULT '', result TEXT NOT NULL DEFAULT '', "
      "result_file TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL DEFAULT (datetime('now')));"
      "CREATE TABLE IF NOT EXISTS agent_work_execution ("
      "step_id INTEGER PRIMARY KEY, work_id INTEGER NOT NULL, reconciled INTEGER NOT NULL DEFAULT 0{});"
      "CREATE INDEX IF NOT EXISTS work_events_inbox ON agent_work_events(work_id, id);"
      // The recovery gate reads a plan's links on every tool call.
      "CREATE INDEX IF NOT EXISTS work_execution_plan ON agent_work_execution(work_id, step_id);"
      // The dispatcher's selection each tick reads only the plans in an automatic status.
      "CREATE INDEX IF NOT EXISTS work_status_due ON agent_work(status, updated_at)",
      laterColumns({kWorkUIColumns, kWorkWakeColumns, kWorkRecoveryColumns}),
      laterColumns({kExecutionProcessColumns}));
  return sql;
}

// Needs the owner and work columns of agent_tasks. In work_delete_session the events and execution
// links go before the plans, since they are found through agent_work; deleting the plans first
// would leave those rows orphaned. The index work_child_task binds a child conversation to at most
// one task and skips the blank default, which many tasks share. The WHEN clause of
// work_task_progress keeps an update that rewrites equal values from counting as progress.
constexpr std::string_view kTaskIndexesAndTriggers =
    "CREATE INDEX IF NOT EXISTS work_task_owner ON agent_tasks(owner_session, work_id, id);"
    "CREATE UNIQUE INDEX IF NOT EXISTS work_child_task ON agent_tasks(child_session) WHERE child_session <> '';"
    "CREATE TRIGGER IF NOT EXISTS work_delete_session AFTER DELETE ON session_meta BEGIN "
    "DELETE FROM agent_work_events WHERE work_id IN (SELECT id FROM agent_work WHERE session_key = OLD.session_key); "
    "DELETE FROM agent_work_execution WHERE work_id IN (SELECT id FROM agent_work WHERE session_key = OLD.session_key); "
    "DELETE FROM agent_work WHERE session_key = OLD.session_key; "
    "DELETE FROM agent_tasks WHERE owner_session = OLD.session_key; END;"
    "CREATE TRIGGER IF NOT EXISTS work_task_progress AFTER UPDATE OF status, progress, result ON agent_tasks "
    "WHEN OLD.status <> NEW.status OR OLD.progress <> NEW.progress OR OLD.result <> NEW.result BEGIN "
    "UPDATE agent_work SET progress_version = progress_version + 1, updated_at = datetime('now') "
    "WHERE id = NEW.work_id; END";

// A child's status change lands in the inbox of every open plan bound to it and moves its task.
constexpr std::string_view kChildEventTrigger =
    "CREATE TRIGGER IF NOT EXISTS work_child_event AFTER UPDATE OF status, result, error ON session_subagents "
    "WHEN OLD.status <> NEW.status OR OLD.result <> NEW.result OR OLD.error <> NEW.error BEGIN "
    "INSERT INTO agent_work_events(work_id, kind, child_session, result, result_file) "
    "SELECT t.work_id, NEW.status, NEW.session_key, "
    "CASE WHEN NEW.error <> '' THEN NEW.result || char(10) || NEW.error ELSE NEW.result END, "
    "COALESCE((SELECT c.result_file FROM session_subagent_context c WHERE c.session_key = NEW.session_key), '') "
    "FROM agent_tasks t JOIN agent_work w ON w.id = t.work_id "
    "WHERE t.child_session = NEW.session_key AND w.status NOT IN ('completed','cancelled'); "
    "UPDATE agent_tasks SET "
    "status = CASE WHEN NEW.status = 'completed' THEN 'awaiting_review' "
    "WHEN NEW.status IN ('queued','running') THEN 'in_progress' ELSE 'blocked' END, "
    "result = CASE WHEN NEW.status = 'completed' THEN NEW.result ELSE result END, "
    "updated_at = datetime('now') "
    "WHERE child_session = NEW.session_key AND work_id IN "
    "(SELECT id FROM agent_work WHERE status NOT IN ('completed','cancelled')); END";

// The version trigger updates the table it watches, but it listens only to status, so its own
// write to status_version does not fire it again, nor does it fire work_task_progress. An
// operation has one result per session, and an event id cannot repeat within a session. File
// watches go with their plan, so deleting a session removes them too, by way of the plan rows that
// work_delete_session deletes.
constexpr std::string_view kWakeTriggerAndTables =
    "CREATE TRIGGER IF NOT EXISTS work_task_status_version AFTER UPDATE OF status ON agent_tasks "
    "WHEN OLD.status <> NEW.status BEGIN "
    "UPDATE agent_tasks SET status_version = status_version + 1 WHERE id = NEW.id; END;"
    "CREATE TABLE IF NOT EXISTS work_external_results ("
    "session_key TEXT NOT NULL, operation_id TEXT NOT NULL, event_id TEXT NOT NULL, fingerprint TEXT NOT NULL, "
    "payload TEXT NOT NULL, delivered INTEGER NOT NULL DEFAULT 0, "
    "created_at TEXT NOT NULL DEFAULT (datetime('now')), "
    "PRIMARY KEY (session_key, operation_id), UNIQUE (session_key, event_id));"
    "CREATE TRIGGER IF NOT EXISTS work_external_delete AFTER DELETE ON session_meta BEGIN "
    "DELETE FROM work_external_results WHERE session_key = OLD.session_key; END;"
    "CREATE TABLE IF NOT EXISTS work_file_watches ("
    "work_id INTEGER NOT NULL, path TEXT NOT NULL, condition TEXT NOT NULL, workspace TEXT NOT NULL, "
    "signature TEXT NOT NULL, ready INTEGER NOT NULL DEFAULT 0, checked_at INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (work_id, path));"
    "CREATE TRIGGER IF NOT EXISTS work_file_watch_delete AFTER DELETE ON agent_work BEGIN "
    "DELETE FROM work_file_watches WHERE work_id = OLD.id; END";

// The parentheses are part of the text, because it is pasted directly after IN and NOT IN. Steps
// of these tools neither start the checkpoint clock nor add to checkpoint_actions. A change to the
// list changes the text of both recovery triggers, so sqliteTriggersCurrent reports a mismatch and
// the next start installs them again.
constexpr std::string_view kBookkeeping =
    "('work_start','work_checkpoint','work_status','task_create','task_update','task_get','task_list',"
    "'shared_tasks','execution_history','request_user_input')";

// Kept apart from work_task_progress, which does not listen to milestones. An update that changes
// both status and milestones fires both triggers and raises progress_version by 2, so the number
// shows that something moved, not how many updates there were.
constexpr std::string_view kMilestoneTrigger =
    "CREATE TRIGGER IF NOT EXISTS work_milestone_progress AFTER UPDATE OF milestones ON agent_tasks "
    "WHEN OLD.milestones <> NEW.milestones BEGIN "
    "UPDATE agent_work SET progress_version = progress_version + 1, updated_at = datetime('now') "
    "WHERE id = NEW.work_id; END";

// Fires when a step is linked to a plan and copies the step's tool and status, so the step row
// should exist before the link. Without it both become empty strings, and an empty tool name is
// not in the bookkeeping list, so the checkpoint clock starts as for a work step. There is no IF
// NOT EXISTS: SQLite leaves that clause out of the stored text, and the comparison in
// sqliteTriggersCurrent would then never match.
std::string recoveryStartTrigger() {
  return fmt::format(
      "CREATE TRIGGER work_recovery_start AFTER INSERT ON agent_work_execution BEGIN "
      "UPDATE agent_work SET recovery_at = unixepoch(), recovery_step = NEW.step_id, "
      "recovery_tool = COALESCE((SELECT s.tool_name FROM conversation_tool_steps s WHERE s.id = NEW.step_id), ''), "
      "recovery_status = COALESCE((SELECT s.status FROM conversation_tool_steps s WHERE s.id = NEW.step_id), ''), "
      "checkpoint_since = CASE WHEN checkpoint_since = 0 AND COALESCE((SELECT s.tool_name FROM "
      "conversation_tool_steps s WHERE s.id = NEW.step_id), '') NOT IN {0} THEN unixepoch() "
      "ELSE checkpoint_since END "
      "WHERE id = NEW.work_id; END",
      kBookkeeping);
}

// Fires only when a step leaves pending, so a later change between final states counts nothing
// twice. Failed work steps raise checkpoint_actions as well, but only a success with
// recovery_required at 0 clears retry_count. A successful execution_history call marks the review
// done only while recovery is required. A step linked to no plan makes the last subquery NULL, and
// no row is updated.
std::string recoveryFinishTrigger() {
  return fmt::format(
      "CREATE TRIGGER work_recovery_finish AFTER UPDATE OF status ON conversation_tool_steps "
      "WHEN OLD.status = 'pending' AND NEW.status <> 'pending' BEGIN "
      "UPDATE agent_work SET recovery_at = unixepoch(), recovery_step = NEW.id, recovery_tool = NEW.tool_name, "
      "recovery_status = NEW.status, "
      "recovery_reviewed = CASE WHEN NEW.tool_name = 'execution_history' AND NEW.status = 'succeeded' "
      "AND recovery_required = 1 THEN 1 ELSE recovery_reviewed END, "
      "checkpoint_actions = CASE WHEN NEW.tool_name IN {0} THEN checkpoint_actions ELSE checkpoint_actions + 1 END, "
      "checkpoint_since = CASE WHEN NEW.tool_name NOT IN {0} AND checkpoint_since = 0 THEN unixepoch() "
      "ELSE checkpoint_since END, "
      "retry_count = CASE WHEN NEW.tool_name NOT IN {0} AND NEW.status = 'succeeded' AND recovery_required = 0 "
      "THEN 0 ELSE retry_count END "
      "WHERE id = (SELECT e.work_id FROM agent_work_execution e WHERE e.step_id = NEW.id); END",
      kBookkeeping);
}

// Plans from before the recovery columns resume from their newest linked step and checkpoint first.
Status backfillRecovery(Database& db) {
  const Context ctx = Context::background();
  struct Plan {
    std::int64_t id = 0, step = 0;
  };
  // The whole list is read inside the inner scope, so the result set is gone before the loop below
  // runs further queries and updates on the same database.
  std::vector<Plan> plans;
  {
    // Links count only if their step survives in the live or the deleted table. With links 4, 7
    // and 9 and step 9 in neither, the plan resumes from 7. A plan with no surviving step is not
    // returned and keeps recovery_step 0.
    DBRows rows = TRY(db.query(ctx,
                               "SELECT w.id, MAX(e.step_id) FROM agent_work w JOIN agent_work_execution e ON "
                               "e.work_id = w.id WHERE w.recovery_step = 0 AND (EXISTS(SELECT 1 FROM "
                               "conversation_tool_steps s WHERE s.id = e.step_id) OR EXISTS(SELECT 1 FROM "
                               "conversation_tool_steps_deleted d WHERE d.id = e.step_id)) GROUP BY w.id"));
    while (rows.next()) {
      Plan p;
      TRY(rows.scan(p.id, p.step));
      plans.push_back(p);
    }
    TRY(rows.err());
  }
  for (const Plan& p : plans) {
    std::string tool, status, created;
    auto live = db.queryRow(ctx, "SELECT tool_name, status, created_at FROM conversation_tool_steps WHERE id = ?",
                            dbArgs(p.step), tool, status, created);
    if (!live) {
      // Only a missing row leads to the deleted table; any other error ends the backfill, so a
      // failed read is not mistaken for a deleted step.
      if (!errorIs(live.error(), errNoRows())) return fail(live.error());
      TRY(db.queryRow(ctx, "SELECT tool_name, status, created_at FROM conversation_tool_steps_deleted WHERE id = ?",
                      dbArgs(p.step), tool, status, created));
    }
    // unixepoch gives NULL for a time it cannot parse, and COALESCE turns that into 0 because
    // recovery_at is NOT NULL. The recovery_step = 0 condition keeps a step recorded since the
    // selection from being overwritten.
    TRY(db.exec(ctx,
                "UPDATE agent_work SET recovery_step = ?, recovery_tool = ?, recovery_status = ?, "
                "recovery_at = COALESCE(unixepoch(?), 0), checkpoint_actions = 10 WHERE id = ? AND recovery_step = 0",
                dbArgs(p.step, tool, status, created, p.id)));
  }
  return {};
}

}  // namespace

// Has to run before ensureDurableWork, which alters agent_tasks but does not create it. A failure
// here is logged and not returned, so the caller learns of it only through later statements that
// need the table.
void initTaskSchema(Database& db) {
  const Context ctx = Context::background();
  static const std::string create = fmt::format(
      "CREATE TABLE IF NOT EXISTS agent_tasks (id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "subject TEXT NOT NULL, description TEXT NOT NULL DEFAULT '', "
      "status TEXT NOT NULL DEFAULT 'pending', blocked_by TEXT NOT NULL DEFAULT '[]', "
      "created_at TEXT NOT NULL DEFAULT (datetime('now')), "
      "updated_at TEXT NOT NULL DEFAULT (datetime('now')){})",
      laterColumns({kTaskOwnerColumns, kTaskWorkColumns, kTaskWakeColumns}));
  auto created = db.exec(ctx, create);
  if (!created) KLOG("[tasks] schema init failed: {}", created.error());
  // Fails harmlessly once the column exists.
  (void)addColumns(db, "agent_tasks", kTaskOwnerColumns);
}

// True only if every named trigger is stored with exactly the given text. Postgres, a failed
// query, a missing trigger and a differing text all give false, which merely makes the caller
// install the triggers again.
bool sqliteTriggersCurrent(Database& db,
                           std::initializer_list<std::pair<std::string_view, std::string_view>> triggers) {
  if (db.isPostgres()) return false;
  for (const auto& [name, create] : triggers) {
    auto rows = db.query(Context::background(),
                         "SELECT sql FROM sqlite_master WHERE type='trigger' AND name=?", dbArgs(name));
    std::string stored;
    if (!rows || !rows->next() || !rows->scan(stored) || stored != trimSpace(create)) return false;
  }
  return true;
}

// Adds one column per statement, outside a transaction of its own: if the third of five fails, the
// first two stay, and a repeated call passes over them as duplicates.
Status addColumns(Database& db, std::string_view table, std::span<const std::string_view> columns) {
  for (std::string_view column : columns) {
    auto added = db.exec(Context::background(), fmt::format("ALTER TABLE {} ADD COLUMN {}", table, column));
    // SQLite has no ADD COLUMN IF NOT EXISTS, so an existing column is recognised by its error
    // text. Other errors, such as a missing table, are returned.
    if (!added && added.error().text().find("duplicate column") == std::string::npos)
      return fail(added.error());
  }
  return {};
}

// The columns come first because the trigger installed last writes status_version.
Status ensureWorkWake(Database& db) {
  TRY(addColumns(db, "agent_work", kWorkWakeColumns));
  TRY(addColumns(db, "agent_tasks", kTaskWakeColumns));
  TRY(db.exec(Context::background(), kWakeTriggerAndTables));
  return {};
}

// The backfill needs the recovery columns and the step tables. The milestone trigger needs the
// milestones column, which ensureDurableWork adds before it calls this.
Status ensureWorkRecovery(Database& db) {
  TRY(addColumns(db, "agent_work", kWorkRecoveryColumns));
  TRY(backfillRecovery(db));
  const Context ctx = Context::background();
  const std::string start = recoveryStartTrigger(), finish = recoveryFinishTrigger();
  // With both texts unchanged the drop and create are skipped, which spares an ordinary start a
  // schema rewrite. The milestone trigger is still ensured, since the check does not cover it.
  if (sqliteTriggersCurrent(db, {{"work_recovery_start", start}, {"work_recovery_finish", finish}})) {
    TRY(db.exec(ctx, kMilestoneTrigger));
    return {};
  }
  // Dropped and made anew in one transaction, so every start installs the current definition and
  // no step is recorded between the two.
  DBTx tx = TRY(db.begin(ctx));
  TRY(tx.exec(ctx, "DROP TRIGGER IF EXISTS work_recovery_start"));
  TRY(tx.exec(ctx, "DROP TRIGGER IF EXISTS work_recovery_finish"));
  TRY(tx.exec(ctx, kMilestoneTrigger));
  TRY(tx.exec(ctx, start));
  TRY(tx.exec(ctx, finish));
  return tx.commit();
}

// Gives tasks that have an owner but no plan a plan to belong to. The three statements depend on
// each other and share one transaction, so a failure cannot leave new plans without their tasks.
// Once adopted, a task has a nonzero work_id and a later run passes over it.
Status migrateOwnedTaskBoards(Database& db) {
  const Context ctx = Context::background();
  DBTx tx = TRY(db.begin(ctx));
  TRY(tx.exec(ctx,
              "INSERT OR IGNORE INTO session_meta(session_key) SELECT DISTINCT owner_session FROM agent_tasks "
              "WHERE work_id = 0 AND owner_session <> ''"));
  // A session with one completed and one pending task gets a paused plan; one whose tasks are all
  // completed or cancelled gets a completed plan. A session that already has an open plan gets
  // none, as work_one_active would refuse a second and fail the whole migration.
  TRY(tx.exec(ctx,
              "INSERT INTO agent_work(session_key, goal, reason, status) "
              "SELECT o.owner_session, 'Existing saved task board', "
              "'Migrated saved tasks; inspect the board before resuming', "
              "CASE WHEN EXISTS(SELECT 1 FROM agent_tasks t WHERE t.owner_session = o.owner_session AND "
              "t.work_id = 0 AND t.status NOT IN ('completed','cancelled')) THEN 'paused' ELSE 'completed' END "
              "FROM (SELECT DISTINCT owner_session FROM agent_tasks WHERE work_id = 0 AND owner_session <> '') o "
              "WHERE NOT EXISTS(SELECT 1 FROM agent_work w WHERE w.session_key = o.owner_session AND "
              "w.status NOT IN ('completed','cancelled')) ORDER BY o.owner_session"));
  // Runs after the insert so that MAX finds the plan just made, or the session's newest existing
  // one. Tasks with a blank owner keep work_id 0. Setting work_id does not fire
  // work_task_progress, so adoption does not count as progress.
  TRY(tx.exec(ctx,
              "UPDATE agent_tasks SET work_id = (SELECT MAX(w.id) FROM agent_work w WHERE "
              "w.session_key = agent_tasks.owner_session) WHERE work_id = 0 AND owner_session <> '' AND "
              "EXISTS(SELECT 1 FROM agent_work w WHERE w.session_key = agent_tasks.owner_session)"));
  return tx.commit();
}

// Can be repeated at every start: tables, indexes and most triggers use IF NOT EXISTS, and present
// columns are passed over. The steps are not one transaction, so after a failure the finished ones
// stay and the next call goes on from there.
Status ensureDurableWork(Database& db) {
  const Context ctx = Context::background();
  TRY(db.exec(ctx, workTablesSQL()));
  TRY(addColumns(db, "agent_work", kWorkUIColumns));
  TRY(addColumns(db, "agent_work_execution", kExecutionProcessColumns));
  // Project-process runs and child conversations come with their subsystems: a later start adds
  // what needs their tables.
  if (TRY(tableExists(db, "process_runs"))) TRY(addColumns(db, "process_runs", {"work_id INTEGER NOT NULL DEFAULT 0"}));
  // Must precede the indexes and triggers below, which name work_id, child_session, progress and
  // result; on an older agent_tasks table they would otherwise fail.
  TRY(addColumns(db, "agent_tasks", kTaskWorkColumns));
  TRY(db.exec(ctx, kTaskIndexesAndTriggers));
  // The trigger sits on session_subagents and its body reads session_subagent_context, so it is
  // installed only when both tables exist.
  if (TRY(tableExists(db, "session_subagents")) && TRY(tableExists(db, "session_subagent_context")))
    TRY(db.exec(ctx, kChildEventTrigger));
  TRY(ensureWorkWake(db));
  TRY(ensureWorkRecovery(db));
  // Comes last because it writes work_id and relies on the plan table and the one-open-plan index
  // being in place.
  TRY(migrateOwnedTaskBoards(db));
  return {};
}

}  // namespace kelto
