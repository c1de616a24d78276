// Project retention: the pass, one conversation's archive, delete or purge, and the clean-up of
// files and vectors a purge leaves for after its commit.
#include "processes/project_retention.hpp"

#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/session_write_gate.hpp"
#include "knowledge/semantic_index.hpp"
#include "models/plimbo_session.hpp"
#include "session/chat_images.hpp"
#include "session/secret_requests.hpp"
#include "session/session_prefs.hpp"
#include "turns/history_compaction.hpp"
#include "turns/inject_mailbox.hpp"
#include "turns/live_turn.hpp"
#include "turns/token_estimates.hpp"
#include "turns/turn_control.hpp"
#include "voice/live_sessions.hpp"
#include "webui/history_archive.hpp"
#include "work/scheduler.hpp"
#include "work/work_record.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;

// Finds conversations idle past their project's limit and archives, deletes or purges each one in
// its own transaction. A pass first finishes purges left over from earlier, then lists the due
// keys and hands them one by one to retainOne, which takes the locks, checks for running work and
// lets applyTx test everything again before it writes. A purge has two halves: purgeTx removes the
// rows and queues the vectors and image names in the same transaction, and finishRetentionPurge
// clears those after the commit. The queue row goes last, so a clean-up that fails halfway is
// found and repeated by a later pass.
constexpr std::string_view kDueQuery =
    "SELECT m.session_key FROM session_meta m JOIN projects p ON p.id=m.project_id\n"
    " WHERE p.retention_action IN ('archive','delete','purge') AND p.retention_after_seconds>=60\n"
    " AND (p.retention_action!='archive' OR COALESCE(m.archived,0)=0)\n"
    " AND unixepoch(m.last_activity_at)+p.retention_after_seconds<=? ORDER BY m.last_activity_at";
// The same conditions as kDueQuery for one key, run inside the transaction, because the
// conversation may have been used or the policy changed since the list was read. With last
// activity at 1000 and a limit of 3600 seconds it is due from 4600 on, that second included. No
// row means it is not due any more.
constexpr std::string_view kDueAgain =
    "SELECT p.retention_action FROM session_meta m JOIN projects p ON p.id=m.project_id\n"
    " WHERE m.session_key=? AND p.retention_action IN ('archive','delete','purge') AND p.retention_after_seconds>=60\n"
    " AND (p.retention_action!='archive' OR COALESCE(m.archived,0)=0)\n"
    " AND unixepoch(m.last_activity_at)+p.retention_after_seconds<=?";

// Taken by runProjectRetention alone, so two passes cannot overlap. A direct call of
// retainProjectSession does not wait for it and relies on the locks in retainOne.
std::mutex& runLock() {
  static std::mutex* mu = new std::mutex();  // the loop's task may outlive static teardown
  return *mu;
}

// Tables other parts own that may not exist in this database yet; looked up once per pass so
// that no statement inside a transaction fails on one (which would abort it on PostgreSQL).
class Tables {
 public:
  static Result<Tables> read(const Context& ctx, Database& db) {
    Tables t;
    DBRows rows = TRY(db.query(ctx, "SELECT name FROM sqlite_master WHERE type='table'"));
    while (rows.next()) {
      std::string name;
      TRY(rows.scan(name));
      t.names_.insert(std::move(name));
    }
    // The loop also ends when reading fails. A list cut short would make has() deny tables that
    // exist, and a purge would then skip their rows without a word.
    TRY(rows.err());
    return t;
  }
  bool has(std::string_view name) const { return names_.contains(std::string(name)); }

 private:
  std::set<std::string, std::less<>> names_;
};

// Every key first, with the rows closed, so that no statement of the pass waits on them.
Result<std::vector<std::string>> readKeys(const Context& ctx, Database& db, std::string_view sql, const DBArgs& args) {
  std::vector<std::string> keys;
  DBRows rows = TRY(db.query(ctx, sql, args));
  while (rows.next()) {
    std::string key;
    TRY(rows.scan(key));
    keys.push_back(std::move(key));
  }
  // Tells a finished list from a broken one, which would otherwise pass for complete.
  TRY(rows.err());
  return keys;
}

// One error per line with no newline at the end, so two errors give two lines and an empty list
// gives an empty text.
std::string joinErrors(const std::vector<Error>& errs) {
  std::string out;
  for (const Error& e : errs) {
    if (!out.empty()) out += '\n';
    out += e.text();
  }
  return out;
}

// An empty list is success, which lets callers collect failures and return this in every case.
Status joined(std::vector<Error> errs) {
  if (errs.empty()) return {};
  return fail(joinErrors(errs));
}

// Wraps the query in a count, which yields one row even when nothing matches. "Nothing found" is
// therefore 0 and not a no-rows error, and a failure here is a real one.
Result<bool> exists(const Context& ctx, DBTx& tx, std::string_view sql, const DBArgs& args) {
  std::int64_t n = 0;
  TRY(tx.queryRow(ctx, std::string("SELECT COUNT(*) FROM (") + std::string(sql) + ") busy", args, n));
  return n > 0;
}

// Work that a delete or purge would end silently: pending project-process runs or callbacks, a
// queued or running subagent on either side, a standing schedule, a cycle loop or a goal mode.
Result<bool> busyInDatabase(const Context& ctx, DBTx& tx, const Tables& t, const std::string& key) {
  // The table test stands first in each condition, so the query is not sent when the table is
  // missing.
  if (t.has("process_runs") &&
      TRY(exists(ctx, tx,
                 "SELECT 1 FROM process_runs WHERE session_key=? AND state IN ('accepted','starting','running')",
                 dbArgs(key))))
    return true;
  // The session key is stored on the run and not on the callback, hence the join over process and
  // job. A run that has completed still counts as busy while one of its callbacks is undelivered.
  if (t.has("process_runs") && t.has("process_callbacks") &&
      TRY(exists(ctx, tx,
                 "SELECT 1 FROM process_callbacks c JOIN process_runs r ON r.process_id=c.process_id AND "
                 "r.job_id=c.job_id WHERE r.session_key=? AND c.delivered=0",
                 dbArgs(key))))
    return true;
  // The key is bound twice, once as the subagent's own conversation and once as the parent, so
  // neither side is removed while the other still needs it.
  if (t.has("session_subagents") &&
      TRY(exists(ctx, tx,
                 "SELECT 1 FROM session_subagents WHERE (session_key=? OR parent_session=?) AND "
                 "status IN ('queued','running')",
                 dbArgs(key, key))))
    return true;
  // Only schedules with a cron expression count, and a paused one counts too because it can be
  // resumed. A schedule with an empty expression does not hold the conversation back.
  if (t.has("local_schedules") &&
      TRY(exists(ctx, tx,
                 "SELECT 1 FROM local_schedules WHERE session_key=? AND cron_expr<>'' AND "
                 "state IN ('active','paused')",
                 dbArgs(key))))
    return true;
  // Any status but 'stopped' counts as busy here and for goal modes, so a status added later holds
  // the conversation back by default.
  if (t.has("cycle_loops") &&
      TRY(exists(ctx, tx, "SELECT 1 FROM cycle_loops WHERE session_key=? AND status<>'stopped'", dbArgs(key))))
    return true;
  if (t.has("goal_modes") &&
      TRY(exists(ctx, tx, "SELECT 1 FROM goal_modes WHERE session_key=? AND status<>'stopped'", dbArgs(key))))
    return true;
  return false;
}

// Covers work that lives in this process and that the queries of busyInDatabase do not look at.
// retainOne asks while it holds the write gate, before the transaction begins.
bool busyInMemory(const Context& ctx, const std::string& key) {
  return liveTurnRunning(key) || isTurnActive(key) || geminiLiveBusy(key) || peekInjectCount(key) > 0 ||
         workRuntimeActive(ctx, key) || scheduledSessionRunning(key);
}

// `where` is pasted in directly after WHERE, so it must be empty or end in AND, and its
// placeholders must match `args`, which are bound anew for each table. "session_key=? AND" gives
// one conversation's images, "" gives those of all conversations. Names may repeat, and one
// image_path can yield several.
Result<std::vector<std::string>> imageNamesOf(const Context& ctx, DBTx& tx, const Tables& t,
                                              std::string_view where, const DBArgs& args) {
  std::vector<std::string> names;
  for (std::string_view table : {"conversations", "conversations_deleted"}) {
    if (!t.has(table)) continue;
    DBRows rows = TRY(tx.query(ctx,
                               fmt::format("SELECT image_path FROM {} WHERE {} image_path IS NOT NULL AND "
                                           "image_path<>''",
                                           table, where),
                               args));
    while (rows.next()) {
      std::string ref;
      TRY(rows.scan(ref));
      for (std::string& n : chatImageNames(ref)) names.push_back(std::move(n));
    }
    TRY(rows.err());
  }
  return names;
}

// The order matters: image names and the highest id are read while the rows still exist, then the
// rows go, and only then are shared summaries, template runs and prompts tested for remaining
// references. Nothing outside the database is touched, so a rollback undoes all of it.
Status purgeTx(const Context& ctx, DBTx& tx, const Tables& t, const std::string& key) {
  TRY(rotatePlimboSessionsTx(ctx, tx, "session_key=?", dbArgs(key)));
  const std::vector<std::string> images = TRY(imageNamesOf(ctx, tx, t, "session_key=? AND", dbArgs(key)));
  // The larger of the two becomes the upper bound for the vector clean-up: with a sequence at 120
  // and an archived id of 150 it is 150. Both fall back to 0 when there is no row.
  std::int64_t seq = 0, deleted = 0;
  // On PostgreSQL the dialect reads sqlite_sequence through the schema's view of the sequences.
  TRY(tx.queryRow(ctx, "SELECT COALESCE(MAX(seq),0) FROM sqlite_sequence WHERE name='conversations'", {}, seq));
  if (t.has("conversations_deleted"))
    TRY(tx.queryRow(ctx, "SELECT COALESCE(MAX(id),0) FROM conversations_deleted", {}, deleted));
  // Written in the same transaction as the deletes, so the clean-up is queued exactly when the
  // rows are really gone.
  TRY(tx.exec(ctx,
              "INSERT INTO session_retention_purge_queue(session_key, max_conv_id, images) VALUES(?,?,?) "
              "ON CONFLICT(session_key) DO UPDATE SET max_conv_id=excluded.max_conv_id, images=excluded.images",
              dbArgs(key, std::max(seq, deleted), nlohmann::json(images).dump())));

  // `table` must exist for the statement to run, and so must `alsoNeeds` when it is not empty.
  // Each statement takes the session key as its single parameter.
  struct Delete {
    std::string_view table;
    std::string_view sql;
    std::string_view alsoNeeds = {};
  };
  // Rows of process_runs are kept and only lose their error text and callback address. Callbacks
  // carry no session key and are found through their run, which is why that entry needs both
  // tables.
  static constexpr Delete kDeletes[] = {
      {"session_subagents", "DELETE FROM session_subagents WHERE session_key=?"},
      {"chat_message_queue", "DELETE FROM chat_message_queue WHERE session_key=?"},
      {"chat_queue_state", "DELETE FROM chat_queue_state WHERE session_key=?"},
      {"conversations", "DELETE FROM conversations WHERE session_key=?"},
      {"conversations_deleted", "DELETE FROM conversations_deleted WHERE session_key=?"},
      {"conversation_compactions", "DELETE FROM conversation_compactions WHERE session_key=?"},
      {"conversation_tool_steps_deleted", "DELETE FROM conversation_tool_steps_deleted WHERE session_key=?"},
      {"tool_execution_audit", "DELETE FROM tool_execution_audit WHERE session_key=?"},
      {"secret_requests", "DELETE FROM secret_requests WHERE session_key=?"},
      {"user_input_requests", "DELETE FROM user_input_requests WHERE session_key=?"},
      {"tool_round_requests", "DELETE FROM tool_round_requests WHERE session_key=?"},
      {"scoped_values", "DELETE FROM scoped_values WHERE scope_kind='session' AND scope_id=?"},
      {"session_template_locks", "DELETE FROM session_template_locks WHERE session_key=?"},
      {"session_meta", "DELETE FROM session_meta WHERE session_key=?"},
      {"process_callbacks",
       "DELETE FROM process_callbacks WHERE EXISTS (SELECT 1 FROM process_runs r WHERE r.session_key=? AND "
       "r.process_id=process_callbacks.process_id AND r.job_id=process_callbacks.job_id)",
       "process_runs"},
      {"process_runs", "UPDATE process_runs SET state='purged',error='',callback_url='' WHERE session_key=?"},
  };
  for (const Delete& d : kDeletes) {
    if (!t.has(d.table) || (!d.alsoNeeds.empty() && !t.has(d.alsoNeeds))) continue;
    TRY(tx.exec(ctx, d.sql, dbArgs(key)));
  }

  const bool archive = t.has("conversations_deleted");
  // NOT EXISTS rather than NOT IN: one NULL reference would make NOT IN keep every row.
  auto unreferenced = [&](std::string_view kind, std::string_view outer) {
    // Builds one NOT EXISTS per conversation table, joined by AND, so a row counts as unreferenced
    // only if neither live nor archived messages point to it. `kind` must be empty or end in AND,
    // like `where` above.
    std::string sql;
    for (std::string_view table : {"conversations", "conversations_deleted"}) {
      if (table != "conversations" && !archive) continue;
      if (!sql.empty()) sql += " AND ";
      sql += fmt::format("NOT EXISTS (SELECT 1 FROM {} c WHERE {}c.template_input_id={})", table, kind, outer);
    }
    return sql;
  };
  // Not limited to this conversation: every summary that no message refers to any more is removed.
  // It has to follow the deletes above, or the messages being purged would still count as
  // references.
  TRY(tx.exec(ctx, "DELETE FROM conversation_summaries WHERE " +
                       unreferenced("c.message_kind='context_summary' AND ", "conversation_summaries.id")));

  if (t.has("session_template_runs")) {
    // Includes conversations purged earlier, because a run that was still referenced at that time
    // was left as it was and may be free now. The current key is named separately, as applyTx
    // records its event only after this function returns.
    const std::string purgedRuns =
        "(session_key=? OR session_key IN (SELECT session_key FROM session_retention_events WHERE action='purge'))";
    std::vector<std::string> prompts;
    {
      // Collected before the update below, which blanks prompt_id and would leave nothing to look
      // up.
      DBRows rows = TRY(tx.query(
          ctx, "SELECT DISTINCT prompt_id FROM session_template_runs WHERE prompt_id<>'' AND " + purgedRuns,
          dbArgs(key)));
      while (rows.next()) {
        std::string id;
        TRY(rows.scan(id));
        prompts.push_back(std::move(id));
      }
      TRY(rows.err());
    }
    // The run's row stays and only its contents are emptied. A run whose request a message still
    // refers to keeps everything, its prompt_id included.
    TRY(tx.exec(ctx,
                "UPDATE session_template_runs SET snapshot='{}', values_json='{}', initial_message='', prompt_id='' "
                "WHERE " + purgedRuns + " AND " + unreferenced("", "session_template_runs.request_id"),
                dbArgs(key)));
    if (t.has("custom_prompts")) {
      for (const std::string& id : prompts) {
        // The prompt goes only when no conversation and no run names it. That can hold because
        // this conversation's session_meta row is already deleted and its freed runs were blanked
        // just above.
        TRY(tx.exec(ctx,
                    "DELETE FROM custom_prompts WHERE id=? AND NOT EXISTS (SELECT 1 FROM session_meta WHERE "
                    "prompt_id=?) AND NOT EXISTS (SELECT 1 FROM session_template_runs WHERE prompt_id=?)",
                    dbArgs(id, id, id)));
      }
    }
  }
  if (t.has("claude_session_usage"))
    TRY(tx.exec(ctx, "DELETE FROM claude_session_usage WHERE session_key=?", dbArgs(key)));
  return {};
}

// Drops the fraction of a second, so 12:00:00.750 is written as 12:00:00.
std::string nowText(SysTime now) {
  return formatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(now));
}

// The pass's statements under the locks of retainProjectSession. `purged` tells the caller to
// forget and finish; nullopt action: skipped.
struct Applied {
  std::string action;  // "" when skipped
};

// Both ways to skip lie before the first write. The action carried out is the one read in this
// transaction, not the one retainOne saw earlier.
Result<Applied> applyTx(const Context& ctx, Database& db, const Tables& t, const std::string& key, SysTime now) {
  const std::int64_t unixNow = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  DBTx tx = TRY(db.begin(ctx));
  std::string action;
  auto due = tx.queryRow(ctx, kDueAgain, dbArgs(key, unixNow), action);
  if (!due) {
    // No row means used again, already handled or no longer under a policy, all of which are a
    // skip. Any other error is passed on.
    if (errorIs(due.error(), errNoRows())) return Applied{};
    return fail(due.error());
  }
  if (TRY(busyInDatabase(ctx, tx, t, key))) return Applied{};
  // One text for every timestamp written below, so archived_at and processed_at agree.
  const std::string at = nowText(now);
  if (action == "archive") {
    // Only pending questions are cancelled; answered ones keep their status. Delete does not do
    // this, and a purge removes the rows altogether.
    if (t.has("user_input_requests"))
      TRY(tx.exec(ctx, "UPDATE user_input_requests SET status='cancelled' WHERE session_key=? AND status='pending'",
                  dbArgs(key)));
    TRY(tx.exec(ctx, "UPDATE session_meta SET archived=1, archived_at=? WHERE session_key=?", dbArgs(at, key)));
  } else if (action == "delete") {
    // The messages go through the archive before session_meta is deleted. Without that row the due
    // queries no longer find the key.
    TRY(archiveConversationsTx(ctx, tx, ArchiveFilter::session(key), "retention", at));
    TRY(tx.exec(ctx, "DELETE FROM session_meta WHERE session_key=?", dbArgs(key)));
  } else {
    // The due query admits three actions only, so what is left here is 'purge'.
    TRY(purgeTx(ctx, tx, t, key));
  }
  // Needed for archive and delete, so that no queued message outlives the action. After a purge
  // these two find nothing left.
  if (t.has("chat_message_queue")) TRY(tx.exec(ctx, "DELETE FROM chat_message_queue WHERE session_key=?", dbArgs(key)));
  if (t.has("chat_queue_state")) TRY(tx.exec(ctx, "DELETE FROM chat_queue_state WHERE session_key=?", dbArgs(key)));
  // One row per conversation holding its latest action: archived first and deleted later, it reads
  // 'delete'. The values follow the table's column order, as no columns are named.
  TRY(tx.exec(ctx,
              "INSERT INTO session_retention_events VALUES(?,?,?) ON CONFLICT(session_key) DO UPDATE SET "
              "action=excluded.action,processed_at=excluded.processed_at",
              dbArgs(key, action, at)));
  TRY(tx.commit());
  return Applied{.action = action};
}

// Locks are taken in a fixed order: session meta, compaction, the semantic index for a purge, then
// the write gate. The compaction and index locks are only tried, and a miss returns success
// without a change, so the conversation simply stays due for the next pass.
Status retainOne(const Context& ctx, Database& db, const Tables& t, const std::string& key, SysTime now) {
  std::lock_guard meta(sessionMetaLock());
  auto compaction = tryCompactionLock(key);
  if (!compaction.owns_lock()) return {};
  std::string action;
  // This early look only decides whether the index lock is needed, since that lock comes before
  // the gate. Archive and delete can thus proceed while the indexer runs.
  auto read = db.queryRow(ctx,
                          "SELECT p.retention_action FROM session_meta m JOIN projects p ON p.id=m.project_id "
                          "WHERE m.session_key=?",
                          dbArgs(key), action);
  if (!read) return errorIs(read.error(), errNoRows()) ? Status{} : fail(read.error());
  // Declared outside the branch so that the lock lasts until the function returns and still covers
  // finishRetentionPurge.
  std::unique_lock<std::mutex> index;
  if (action == "purge") {
    index = trySemanticIndexLock();
    if (!index.owns_lock()) return {};
  }
  // Taken before the memory check and held through the transaction, so that both fall under one
  // hold of the gate.
  auto gate = sessionWriteGate().write();
  if (busyInMemory(ctx, key)) return {};
  const Applied applied = TRY(applyTx(ctx, db, t, key, now));
  if (applied.action.empty()) return {};
  // Runs after the commit, so a failed transaction leaves the state in memory untouched. An
  // archived conversation still exists and keeps its state.
  if (applied.action != "archive") forgetRetainedSession(key);
  KLOG("[retention] session {}: {}", key, applied.action);
  // A failure here is reported although the rows are already gone; the queue row remains and
  // retryRetentionPurges takes it up.
  if (applied.action == "purge") return finishRetentionPurge(key);
  return {};
}

// A name the clean-up may join to the images folder.
bool plainFileName(std::string_view name) {
  // "a.png" passes, while "..", "x/a.png" and an empty name do not, because joined to the folder
  // they would name something other than a file directly in it.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

// Follows symbolic links and fails when the path does not exist.
Result<std::string> resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return fail(fmt::format("resolve {}: {}", path, std::strerror(errno)));
  return std::string(buf);
}

// All names are checked before the first file is removed, so one bad name leaves every file of the
// row in place.
Status removeImages(Database& db, const std::string& key, const std::vector<std::string>& queued) {
  std::vector<std::string> names;
  for (const std::string& entry : queued) {
    for (std::string& n : chatImageNames(entry)) {
      // An unsafe name removes nothing of the row and keeps it for someone to look at.
      if (!plainFileName(n)) return fail(fmt::format("retention purge {}: unsafe image name {}", key, quote(n)));
      names.push_back(std::move(n));
    }
  }
  if (names.empty()) return {};
  const Context ctx = Context::background();
  const Tables t = TRY(Tables::read(ctx, db));
  DBTx tx = TRY(db.begin(ctx, {.readOnly = true}));
  // The purge has committed, so its own rows are gone and each name found here belongs to a
  // conversation that still shows the image.
  const std::vector<std::string> used = TRY(imageNamesOf(ctx, tx, t, "", {}));
  TRY(tx.rollback());
  const std::set<std::string> referenced(used.begin(), used.end());

  const std::string dataDir = config()->dataDir;
  const std::string folder = (fs::path(dataDir) / "images").string();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec)) && !ec) return {};
  if (ec) return fail(fmt::format("attachment directory: {}", ec.message()));
  const std::string real = TRY(resolved(folder));
  const std::string realData = TRY(resolved(dataDir));
  // Both sides are resolved, so a data directory that is itself a link is accepted. An images
  // folder that links to somewhere else is refused before anything is removed.
  if (real != (fs::path(realData) / "images").string()) return fail("attachment directory points outside agent data");
  for (const std::string& n : names) {
    if (referenced.contains(n)) continue;
    fs::remove(fs::path(real) / n, ec);
    // A file that is already gone is no failure, which lets a repeated clean-up get past the
    // images an earlier try removed.
    if (ec && ec != std::errc::no_such_file_or_directory)
      return fail(fmt::format("remove image {}: {}", quote(n), ec.message()));
  }
  return {};
}

}  // namespace

// Takes none of retainOne's locks and forgets nothing in memory; both are left to the caller. The
// clean-up may only follow once tx has committed, through finishRetentionPurge or the next retry.
Status purgeSessionHistoryTx(const Context& ctx, DBTx& tx, const std::string& sessionKey) {
  auto db = agentDB();
  if (!db) return fail("no database");
  const Tables t = TRY(Tables::read(ctx, *db));
  return purgeTx(ctx, tx, t, sessionKey);
}

// Every step can be repeated, and any failure returns before the queue row is deleted. It does not
// take the index lock itself: retainOne and retryRetentionPurges hold it around the call. A key
// with no queue row is an error.
Status finishRetentionPurge(const std::string& sessionKey) {
  auto db = agentDB();
  if (!db) return fail("no database");
  const Context ctx = Context::background();
  std::int64_t maxID = 0;
  std::string images;
  TRY(db->queryRow(ctx, "SELECT max_conv_id, images FROM session_retention_purge_queue WHERE session_key=?",
                   dbArgs(sessionKey), maxID, images));
  std::error_code ec;
  const fs::path store = fs::path(config()->dataDir) / kSemanticStoreFile;
  // A store that does not exist sets no error and means there are no vectors to remove; `ec` is
  // set only when the file cannot be examined.
  const bool hasStore = fs::exists(store, ec);
  if (ec) return fail(fmt::format("semantic index file: {}", ec.message()));
  if (hasStore) {
    auto vectors = openSemanticDB();
    if (!vectors) return fail("cannot open vector database for retention");
    // The bound spares a conversation begun anew under the same key: with 150 queued, vector 140
    // goes and vector 151 stays.
    TRY(vectors->exec(ctx, "DELETE FROM conv_embeddings WHERE session_key=? AND conv_id<=?",
                      dbArgs(sessionKey, maxID)));
  }
  auto list = parseJSON(images);
  if (!list || !list->is_array()) return fail(fmt::format("retention purge {}: images is not a JSON list", sessionKey));
  std::vector<std::string> queued;
  for (const nlohmann::json& e : *list) {
    if (!e.is_string()) return fail(fmt::format("retention purge {}: images is not a list of texts", sessionKey));
    queued.push_back(e.get<std::string>());
  }
  TRY(removeImages(*db, sessionKey, queued));
  TRY(db->exec(ctx, "DELETE FROM session_retention_purge_queue WHERE session_key=?", dbArgs(sessionKey)));
  return {};
}

// One hold of the index lock covers all queued purges and ends on return, before the pass tries
// the lock again for new ones. One failing key does not stop the others.
Status retryRetentionPurges() {
  auto index = trySemanticIndexLock();
  if (!index.owns_lock()) return {};
  auto db = agentDB();
  if (!db) return {};
  const std::vector<std::string> keys =
      TRY(readKeys(Context::background(), *db, "SELECT session_key FROM session_retention_purge_queue", {}));
  std::vector<Error> errs;
  for (const std::string& key : keys) {
    if (auto st = finishRetentionPurge(key); !st) errs.push_back(st.error());
  }
  return joined(std::move(errs));
}

void forgetRetainedSession(const std::string& sessionKey) {
  forgetSessionPrefs(sessionKey);
  forgetLastProviderPrompt(sessionKey);
  clearTokenCalibration(sessionKey);
  forgetLiveTurn(sessionKey);
  forgetInjects(sessionKey);
  forgetSecretCards(sessionKey);
}

// Harmless for a conversation that is not due, since applyTx tests that itself. Without a database
// it does nothing and reports success.
Status retainProjectSession(const std::string& sessionKey, SysTime now) {
  auto db = agentDB();
  if (!db) return {};
  const Context ctx = Context::background();
  const Tables t = TRY(Tables::read(ctx, *db));
  return retainOne(ctx, *db, t, sessionKey, now);
}

// `now` is fixed for the whole pass, so the list and each later test use the same moment. Failures
// of single conversations are collected while the rest go on.
Status runProjectRetention(SysTime now) {
  std::lock_guard run(runLock());
  auto db = agentDB();
  if (!db) return {};
  std::vector<Error> errs;
  if (auto st = retryRetentionPurges(); !st) errs.push_back(st.error());
  const Context ctx = Context::background();
  const std::int64_t unixNow = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::vector<std::string> keys = TRY(readKeys(ctx, *db, kDueQuery, dbArgs(unixNow)));
  if (keys.empty()) return joined(std::move(errs));
  const Tables t = TRY(Tables::read(ctx, *db));
  for (const std::string& key : keys) {
    if (auto st = retainOne(ctx, *db, t, key, now); !st) errs.push_back(st.error());
  }
  return joined(std::move(errs));
}

void projectRetentionLoop(const Context& ctx) {
  for (;;) {
    // A failed pass is only logged; what it left undone is still due or queued a minute later.
    if (auto st = runProjectRetention(std::chrono::system_clock::now()); !st)
      KLOG("[retention] cleanup will retry: {}", st.error());
    // The wait starts after the pass, so a slow pass delays the next one instead of overlapping
    // it.
    if (!sleepFor(ctx, std::chrono::seconds(60))) return;
  }
}

}  // namespace kelto
