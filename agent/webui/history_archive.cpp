// The history archive: archiving, titles, statistics, purge, expiry and the retention task.
#include "webui/history_archive.hpp"

#include <chrono>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "models/plimbo_session.hpp"
#include "session/session_services.hpp"
#include "voice/title_text.hpp"
#include "webui/webui_schema.hpp"
#include "work/work_services.hpp"

namespace kelto {
namespace {

constexpr const char* kNoDatabase = "history database unavailable";

// The filter as a condition on conversations (alias c) and its arguments.
struct FilterSQL {
  std::string condition;
  DBArgs args;
};

FilterSQL filterSQL(const ArchiveFilter& filter) {
  if (filter.sessionKey) return {"c.session_key=?", dbArgs(*filter.sessionKey)};
  return {"1=1", {}};
}

std::string nowText() { return formatRFC3339(std::chrono::system_clock::now()); }

// The checkpoint table belongs to the compaction history, which an older schema lacks.
Result<bool> tableExists(const Context& ctx, DBTx& tx, std::string_view name) {
  std::int64_t n = 0;
  TRY(tx.queryRow(ctx, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?", dbArgs(name), n));
  return n > 0;
}

Status execIfTable(const Context& ctx, DBTx& tx, std::string_view table, const std::string& sql,
                   const DBArgs& args) {
  if (!TRY(tableExists(ctx, tx, table))) return {};
  TRY(tx.exec(ctx, sql, args));
  return {};
}

DBArgs concat(DBArgs a, const DBArgs& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Both deleted-at forms, "2026-12-15T10:20:30Z" and the database's "2026-12-15 10:20:30", as the
// second form, so that they compare by time and not by the separator.
std::string normalisedTime(std::string_view expr) {
  return "replace(substr(" + std::string(expr) + ",1,19),'T',' ')";
}

Result<std::int64_t> commitOrRollback(DBTx& tx, Result<std::int64_t> done) {
  if (!done) {
    (void)tx.rollback();  // the step's error is the one to report
    return done;
  }
  if (auto st = tx.commit(); !st) {
    (void)tx.rollback();
    return fail(st.error());
  }
  return done;
}

}  // namespace

void ensureArchiveTable(Database& db) {
  const Context ctx = Context::background();
  // A table left by an older agent may lack columns; the later steps add what they own.
  (void)db.exec(ctx,
                "CREATE TABLE IF NOT EXISTS conversations_deleted ("
                "id INTEGER PRIMARY KEY, "
                "session_key TEXT NOT NULL, "
                "role TEXT NOT NULL, "
                "content TEXT NOT NULL, "
                "tool_use_id TEXT, "
                "tool_name TEXT, "
                "created_at DATETIME, "
                "image_path TEXT, "
                "deleted_at TEXT NOT NULL, "
                "reason TEXT NOT NULL DEFAULT '', "
                "session_title TEXT NOT NULL DEFAULT '')");
  (void)db.exec(ctx, "CREATE INDEX IF NOT EXISTS idx_conv_del_session ON conversations_deleted(session_key)");
}

Result<std::int64_t> archiveConversationsTx(const Context& ctx, DBTx& tx, const ArchiveFilter& filter,
                                            std::string_view reason, std::string_view deletedAt) {
  const FilterSQL f = filterSQL(filter);
  const std::string selected =
      "session_key IN (SELECT DISTINCT c.session_key FROM conversations c WHERE " + f.condition + ")";

  // An archived compaction marker keeps its first copy; any other row replaces its older copy.
  TRY(tx.exec(
      ctx,
      "INSERT OR REPLACE INTO conversations_deleted (id, session_key, role, content, tool_use_id, "
      "tool_name, created_at, image_path, deleted_at, reason, session_title, message_kind, "
      "template_input_id, activity_json) "
      "SELECT c.id, c.session_key, c.role, c.content, c.tool_use_id, c.tool_name, c.created_at, "
      "c.image_path, ?, ?, COALESCE(m.title, ''), c.message_kind, c.template_input_id, c.activity_json "
      "FROM conversations c LEFT JOIN session_meta m ON m.session_key = c.session_key WHERE " +
          f.condition +
          " AND NOT (c.message_kind = 'context_summary' AND "
          "EXISTS (SELECT 1 FROM conversations_deleted d WHERE d.id = c.id))",
      concat(dbArgs(deletedAt, reason), f.args)));

  const std::string rotateCondition = filter.sessionKey ? "session_key=?" : "1=1";
  if (reason == "context_reset") TRY(rotatePlimboSessionsTx(ctx, tx, rotateCondition, f.args));

  if (reason != "compact" && reason != "context_reset") {
    // Rows a compaction archived earlier now belong to this removal, and expire with it.
    TRY(tx.exec(ctx, "UPDATE conversations_deleted SET reason=? WHERE reason='compact' AND " + selected,
                concat(dbArgs(reason), f.args)));
    TRY(rotatePlimboSessionsTx(ctx, tx, rotateCondition, f.args));
    TRY(deleteCycleLoopsTx(ctx, tx, filter.sessionKey));
    TRY(execIfTable(ctx, tx, "conversation_compactions",
                    "DELETE FROM conversation_compactions WHERE " + selected, f.args));
    TRY(deleteUserInputRequestsTx(ctx, tx, filter.sessionKey));
    TRY(tx.exec(ctx, "DELETE FROM conversation_tool_steps_deleted WHERE " + selected, f.args));
  }

  DBExecResult removed = TRY(tx.exec(ctx, "DELETE FROM conversations AS c WHERE " + f.condition, f.args));
  return removed.rowsAffected;
}

Result<std::int64_t> archiveConversations(const ArchiveFilter& filter, std::string_view reason) {
  auto db = agentDB();
  if (!db) return fail(kNoDatabase);
  ensureArchiveTable(*db);
  const Context ctx = Context::background();
  DBTx tx = TRY(db->begin(ctx));
  const std::string deletedAt = nowText();
  const std::int64_t n =
      TRY(commitOrRollback(tx, archiveConversationsTx(ctx, tx, filter, reason, deletedAt)));
  if (n > 0) {
    KLOG("[history] archived {} message(s) ({})", n, reason);
    fillArchiveTitles(deletedAt);
  }
  return n;
}

void fillArchiveTitles(std::string_view deletedAt) {
  auto db = agentDB();
  if (!db) return;
  const Context ctx = Context::background();
  std::vector<std::string> keys;
  {
    auto rows = db->query(ctx,
                          "SELECT DISTINCT session_key FROM conversations_deleted "
                          "WHERE deleted_at=? AND session_title=''",
                          dbArgs(deletedAt));
    if (!rows) return;
    while (rows->next()) {
      std::string key;
      if (rows->scan(key)) keys.push_back(std::move(key));
    }
    if (!rows->err()) return;
  }
  // Titles are a convenience of the archive view: a failure leaves the conversation untitled.
  for (const std::string& key : keys) {
    std::string content;
    if (!db->queryRow(ctx,
                      "SELECT content FROM conversations_deleted WHERE session_key=? AND role='user' "
                      "AND (tool_use_id IS NULL OR tool_use_id='') ORDER BY id LIMIT 1",
                      dbArgs(key), content)) {
      continue;
    }
    const std::string title = titleFromText(content);
    if (title.empty()) continue;
    (void)db->exec(
        ctx, "UPDATE conversations_deleted SET session_title=? WHERE session_key=? AND session_title=''",
        dbArgs(title, key));
  }
}

ArchiveStats archiveStats() {
  auto db = agentDB();
  if (!db) return {};
  ensureArchiveTable(*db);
  ArchiveStats out;
  if (!db->queryRow(Context::background(),
                    "SELECT COUNT(*), COALESCE(MIN(deleted_at), '') FROM conversations_deleted", {},
                    out.count, out.oldest)) {
    return {};
  }
  return out;
}

Result<std::int64_t> purgeArchive() {
  auto db = agentDB();
  if (!db) return fail(kNoDatabase);
  ensureArchiveTable(*db);
  const Context ctx = Context::background();
  DBTx tx = TRY(db->begin(ctx));
  auto steps = [&]() -> Result<std::int64_t> {
    DBExecResult removed = TRY(tx.exec(ctx, "DELETE FROM conversations_deleted"));
    TRY(execIfTable(ctx, tx, "conversation_compactions", "DELETE FROM conversation_compactions", {}));
    return removed.rowsAffected;
  };
  const std::int64_t n = TRY(commitOrRollback(tx, steps()));
  pruneCompactionArchive();
  KLOG("[history] archive emptied from the web UI ({} message(s))", n);
  return n;
}

Result<std::int64_t> expireHistoryArchive(std::string_view cutoff) {
  auto db = agentDB();
  if (!db) return fail(kNoDatabase);
  const Context ctx = Context::background();
  DBTx tx = TRY(db->begin(ctx));
  const std::string before = " < " + normalisedTime("?");
  auto steps = [&]() -> Result<std::int64_t> {
    DBExecResult removed =
        TRY(tx.exec(ctx, "DELETE FROM conversations_deleted WHERE " + normalisedTime("deleted_at") + before,
                    dbArgs(cutoff)));
    TRY(execIfTable(ctx, tx, "conversation_compactions",
                    "DELETE FROM conversation_compactions WHERE " + normalisedTime("created_at") + before,
                    dbArgs(cutoff)));
    return removed.rowsAffected;
  };
  const std::int64_t n = TRY(commitOrRollback(tx, steps()));
  pruneCompactionArchive();
  return n;
}

void pruneCompactionArchive() {
  auto db = agentDB();
  if (!db) return;
  const Context ctx = Context::background();
  // Orphans only cost space; a failure leaves them for the next pass.
  (void)db->exec(
      ctx,
      "DELETE FROM conversation_tool_steps_deleted WHERE "
      "NOT EXISTS (SELECT 1 FROM conversations_deleted d WHERE d.id = "
      "conversation_tool_steps_deleted.message_id AND d.session_key = "
      "conversation_tool_steps_deleted.session_key) AND "
      "NOT EXISTS (SELECT 1 FROM conversations c WHERE c.id = conversation_tool_steps_deleted.message_id "
      "AND c.session_key = conversation_tool_steps_deleted.session_key)");
  (void)db->exec(
      ctx,
      "DELETE FROM conversation_summaries WHERE "
      "id NOT IN (SELECT template_input_id FROM conversations WHERE message_kind='context_summary') AND "
      "id NOT IN (SELECT template_input_id FROM conversations_deleted WHERE "
      "message_kind='context_summary')");
}

int effectiveArchiveRetention(int configured) {
  if (configured < 0) return 0;
  return configured == 0 ? 30 : configured;
}

void archiveRetentionLoop(const Context& ctx) {
  for (;;) {
    const int days = effectiveArchiveRetention(config()->archiveRetentionDays);
    if (auto db = agentDB(); days > 0 && db) {
      ensureArchiveTable(*db);
      const std::string cutoff = formatRFC3339(std::chrono::system_clock::now() - std::chrono::days(days));
      auto expired = expireHistoryArchive(cutoff);
      if (!expired) {
        KLOG("[history] archive expiry failed: {}", expired.error());
      } else if (*expired > 0) {
        KLOG("[history] expired {} archived message(s) older than {} days", *expired, days);
      }
    }
    if (!sleepFor(ctx, std::chrono::hours(24))) return;
  }
}

}  // namespace kelto
