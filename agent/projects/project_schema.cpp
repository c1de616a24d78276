// Schema functions of projects (projects, saved prompts, retention record and template tables;
// the others are placeholders that create nothing until their part is built), the activity stamp
// and the retention check. The process tables are the processes subsystem's.
#include "projects/project_schema.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/absent_rows.hpp"
#include "core/activity_stamps.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "projects/session_templates.hpp"

namespace kelto {

namespace {

Result<bool> tableExists(Database& db, std::string_view table) {
  std::int64_t present = 0;
  TRY(db.queryRow(Context::background(), "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?",
                  dbArgs(table), present));
  return present > 0;
}

// Every statement is create-if-missing, insert-or-ignore or a guarded update, so the script runs
// at every start and changes nothing the second time.
constexpr std::string_view kRetentionTables =
    "CREATE TABLE IF NOT EXISTS session_retention_events ("
    "session_key TEXT PRIMARY KEY, action TEXT NOT NULL, processed_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS session_retention_purge_queue ("
    "session_key TEXT PRIMARY KEY, max_conv_id INTEGER NOT NULL, images TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS session_retention_changes ("
    "id INTEGER PRIMARY KEY CHECK(id=1), revision INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO session_retention_changes(id, revision) VALUES(1, 0);";

constexpr std::string_view kRetentionIndexAndTriggers =
    "CREATE INDEX IF NOT EXISTS session_retention_activity ON session_meta(project_id, last_activity_at);"
    "CREATE TRIGGER IF NOT EXISTS session_retention_meta_insert AFTER INSERT ON session_meta "
    "WHEN NEW.last_activity_at = '' BEGIN "
    "UPDATE session_meta SET last_activity_at = datetime('now') WHERE session_key = NEW.session_key; END;"
    // An imported old message never moves the stamp back.
    "CREATE TRIGGER IF NOT EXISTS session_retention_message_insert AFTER INSERT ON conversations BEGIN "
    "INSERT OR IGNORE INTO session_meta(session_key, last_activity_at) "
    "VALUES(NEW.session_key, COALESCE(datetime(NEW.created_at), datetime('now'))); "
    "UPDATE session_meta SET last_activity_at = "
    "MAX(last_activity_at, COALESCE(datetime(NEW.created_at), datetime('now'))) "
    "WHERE session_key = NEW.session_key; END;"
    "CREATE TRIGGER IF NOT EXISTS session_retention_message_update AFTER UPDATE OF content ON conversations "
    "WHEN NEW.content <> OLD.content BEGIN "  // content is NOT NULL
    "UPDATE session_meta SET last_activity_at = datetime('now') WHERE session_key = NEW.session_key; END;"
    "CREATE TRIGGER IF NOT EXISTS session_retention_tool_finish AFTER UPDATE OF finished_at "
    "ON tool_execution_audit BEGIN "
    "UPDATE session_meta SET last_activity_at = datetime('now') WHERE session_key = NEW.session_key; END;"
    "CREATE TRIGGER IF NOT EXISTS session_retention_unarchive AFTER UPDATE OF archived ON session_meta "
    "WHEN OLD.archived = 1 AND NEW.archived = 0 BEGIN "
    "UPDATE session_meta SET last_activity_at = datetime('now') WHERE session_key = NEW.session_key; END;"
    "CREATE TRIGGER IF NOT EXISTS session_retention_event_insert AFTER INSERT ON session_retention_events "
    "BEGIN UPDATE session_retention_changes SET revision = revision + 1 WHERE id = 1; END;"
    "CREATE TRIGGER IF NOT EXISTS session_retention_event_update AFTER UPDATE ON session_retention_events "
    "BEGIN UPDATE session_retention_changes SET revision = revision + 1 WHERE id = 1; END";

}  // namespace

Status ensureProjectRetention(Database& db) {
  const Context ctx = Context::background();
  // Fails only when the column exists already.
  (void)db.exec(ctx, "ALTER TABLE session_meta ADD COLUMN last_activity_at TEXT NOT NULL DEFAULT ''");
  // The archive of deleted conversations may not exist; it then has no messages to stamp from.
  const bool archive = TRY(tableExists(db, "conversations_deleted"));
  const std::string deletedStamp =
      archive ? "(SELECT MAX(datetime(d.created_at)) FROM conversations_deleted d "
                "WHERE d.session_key = session_meta.session_key), "
              : "";
  const std::string backfill =
      "UPDATE session_meta SET last_activity_at = COALESCE("
      "(SELECT MAX(datetime(c.created_at)) FROM conversations c WHERE c.session_key = session_meta.session_key), " +
      deletedStamp + "datetime('now')) WHERE last_activity_at = '';";
  TRY(db.exec(ctx, std::string(kRetentionTables) + backfill + std::string(kRetentionIndexAndTriggers)));
  stampActivityWithAnswers(db.weak_from_this().lock());
  return {};
}

void ensureProjectsTable(Database& db) {
  const Context ctx = Context::background();
  // Each upgrade fails only when its column exists already; the order is the table's history.
  (void)db.exec(ctx,
                "CREATE TABLE IF NOT EXISTS projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
                "instructions TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, updated_at TEXT NOT NULL)");
  static constexpr std::string_view kUpgrades[] = {
      "mcp_scope TEXT NOT NULL DEFAULT ''",
      "tool_policy TEXT NOT NULL DEFAULT ''",
      "sidebar_order INTEGER",
      "retention_action TEXT NOT NULL DEFAULT 'off'",
      "retention_after_seconds INTEGER NOT NULL DEFAULT 86400",
      "followup_suggestions INTEGER NOT NULL DEFAULT 0",
      "allow_model_switch INTEGER NOT NULL DEFAULT 0",
  };
  for (std::string_view column : kUpgrades) {
    (void)db.exec(ctx, "ALTER TABLE projects ADD COLUMN " + std::string(column));
  }
}

void touchSessionActivity(std::string_view sessionKey) {
  auto db = agentDB();
  if (!db) return;
  // Read before the write: the row's stamp then falls in this second or, on a server whose clock
  // differs, at most a second off, which retention's hours and days do not see.
  const std::int64_t now = activityStampSecond();
  if (!activityStampDue(db, now, sessionKey)) return;
  // A missed stamp only makes retention see the conversation as idle a little earlier, so it
  // goes to disk with the turn's next flushed write rather than with a flush of its own.
  auto done =
      db->exec(Context::background(), kActivityStampStatement, dbArgs(sessionKey), DBDurability::kDeferred);
  if (done && done->rowsAffected > 0) noteActivityStamped(db, now, sessionKey);
}
void ensurePromptsTable(Database& db) {
  (void)db.exec(Context::background(),
                "CREATE TABLE IF NOT EXISTS custom_prompts (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
                "body TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)");
}

// The update codes of the template tools (one per template, gone with it) and the record that
// makes an agent's proposal idempotent per conversation and request id.
Status ensureTemplateAgentManagement(Database& db) {
  TRY(db.exec(Context::background(),
              "CREATE TABLE IF NOT EXISTS session_template_update_keys ("
              "template_id TEXT PRIMARY KEY REFERENCES session_templates(id) ON DELETE CASCADE, "
              "secret_hash TEXT NOT NULL, ciphertext TEXT NOT NULL);"
              "CREATE TABLE IF NOT EXISTS session_template_agent_requests ("
              "session_key TEXT NOT NULL, request_id TEXT NOT NULL, template_id TEXT NOT NULL, "
              "request_hash TEXT NOT NULL, PRIMARY KEY (session_key, request_id));"
              // The cascade needs foreign keys on; the trigger holds without them.
              "CREATE TRIGGER IF NOT EXISTS session_template_update_keys_cleanup AFTER DELETE ON session_templates "
              "BEGIN DELETE FROM session_template_update_keys WHERE template_id = OLD.id; END;"));
  return {};
}

Status ensureSessionTemplates(Database& db) {
  TRY(db.exec(Context::background(),
              "CREATE TABLE IF NOT EXISTS session_templates ("
              "id TEXT PRIMARY KEY, definition TEXT NOT NULL, updated_at TEXT NOT NULL);"
              "CREATE TABLE IF NOT EXISTS session_template_runs ("
              "request_id TEXT PRIMARY KEY, session_key TEXT NOT NULL UNIQUE, template_id TEXT NOT NULL, "
              "prompt_id TEXT NOT NULL, snapshot TEXT NOT NULL, values_json TEXT NOT NULL, "
              "initial_message TEXT NOT NULL, created_at TEXT NOT NULL);"
              "CREATE TABLE IF NOT EXISTS session_template_locks ("
              "session_key TEXT PRIMARY KEY, policy TEXT NOT NULL);"
              "CREATE TRIGGER IF NOT EXISTS session_template_locks_cleanup AFTER DELETE ON session_meta "
              "BEGIN DELETE FROM session_template_locks WHERE session_key = OLD.session_key; END;"));
  return ensureTemplateAgentManagement(db);
}

namespace {

struct StartRow {
  std::int64_t id = 0;
  std::string requestID;
  std::string snapshot;
};

// A conversation's first user row that holds its run's opening message verbatim: the run is the
// conversation's own or shares its saved prompt.
// Columns of steps that only log their failure may be missing: the backfill then reads without
// them rather than stopping the schema over a mark on old rows.
std::string startRowsQuery(std::string_view table, bool imagePath, bool promptID) {
  return fmt::format(
      "SELECT c.id, r.request_id, r.snapshot FROM {0} c JOIN session_template_runs r ON r.initial_message = c.content "
      "WHERE c.message_kind = '' AND c.role = 'user' {1}"
      "AND c.id = (SELECT MIN(f.id) FROM {0} f WHERE f.session_key = c.session_key AND f.role = 'user') "
      "AND (r.session_key = c.session_key{2}) "
      "ORDER BY c.id, r.created_at, r.request_id",
      table, imagePath ? "AND (c.image_path IS NULL OR c.image_path = '') " : "",
      promptID ? " OR (r.prompt_id <> '' AND r.prompt_id = "
              "(SELECT m.prompt_id FROM session_meta m WHERE m.session_key = c.session_key))"
               : "");
}

Status markTemplateStarts(Database& db, const std::vector<std::string_view>& tables) {
  const Context ctx = Context::background();
  auto has = [&](std::string_view table, std::string_view column) {
    auto found = tableHasColumn(db, table, column);
    return found && *found;
  };
  // Only a template run's opening message can be marked. Without one there is nothing to read:
  // on PostgreSQL the search below went through every user row (9 s for 100,000 of them on the
  // first start after a move there).
  bool anyRun = false;
  TRY(db.queryRow(ctx, "SELECT EXISTS(SELECT 1 FROM session_template_runs)", {}, anyRun));
  if (!anyRun) return {};
  const bool promptID = has("session_meta", "prompt_id");
  std::vector<bool> imagePath;
  for (std::string_view table : tables) imagePath.push_back(has(table, "image_path"));
  DBTx tx = TRY(db.begin(ctx));
  for (size_t i = 0; i < tables.size(); ++i) {
    const std::string_view table = tables[i];
    // An older archive without roles holds no message that could be a start.
    if (!has(table, "role")) continue;
    std::vector<StartRow> found;
    {
      DBRows rows = TRY(tx.query(ctx, startRowsQuery(table, imagePath[i], promptID)));
      while (rows.next()) {
        StartRow r;
        TRY(rows.scan(r.id, r.requestID, r.snapshot));
        if (found.empty() || found.back().id != r.id) found.push_back(std::move(r));
      }
      TRY(rows.err());
    }
    for (const StartRow& r : found) {
      const SessionTemplate t = TRY(decodeSessionTemplate(r.snapshot));
      TRY(tx.exec(ctx,
                  fmt::format("UPDATE {} SET content=?, message_kind='template_start', template_input_id=? "
                              "WHERE id=?",
                              table),
                  dbArgs(t.name, r.requestID, r.id)));
    }
  }
  return tx.commit();
}

}  // namespace

// Rows written before these columns existed read as ordinary messages (kind and input id '').
Status ensureTemplateMessages(Database& db) {
  const Context ctx = Context::background();
  std::vector<std::string_view> tables;
  for (std::string_view table : {"conversations", "conversations_deleted"}) {
    if (table != "conversations" && !TRY(tableExists(db, table))) continue;  // the archive may be missing
    tables.push_back(table);
    for (std::string_view column : {"message_kind", "template_input_id"}) {
      auto added =
          db.exec(ctx, fmt::format("ALTER TABLE {} ADD COLUMN {} TEXT NOT NULL DEFAULT ''", table, column));
      if (!added && added.error().text().find("duplicate column") == std::string::npos)
        return fail(added.error());
    }
  }
  return markTemplateStarts(db, tables);
}

bool sessionRemovedByRetention(std::string_view sessionKey) {
  auto db = agentDB();
  if (!db) return false;
  // Asked before several writes of every turn, and almost every conversation was never removed.
  static auto* kept = new AbsentRows(RowTable::retentionEvents);
  if (kept->absent(*db, sessionKey)) return false;
  const AbsentRows::Ticket ticket = kept->ticket(*db);
  bool removed = false;
  auto st = db->queryRow(Context::background(),
                         "SELECT EXISTS(SELECT 1 FROM session_retention_events WHERE session_key=? "
                         "AND action IN ('delete','purge'))",
                         dbArgs(sessionKey), removed);
  if (st && !removed) kept->noteAbsent(ticket, sessionKey);
  // A failed read must not block writers: retention only refuses what it recorded.
  return st && removed;
}

}  // namespace kelto
