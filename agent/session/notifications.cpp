// Operator notifications: schema and triggers on both back ends, the notify_admin tool, the web
// route, marking read and the mesh pull.
#include "session/notifications.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/db/driver.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "session/session_schema.hpp"
#include "session/session_services.hpp"
#include "session/vault_store.hpp"

namespace kelto {
namespace {

using OJson = nlohmann::ordered_json;

// Keeps notices for the operator in one table and hands them to the web UI and to Mesh servers.
// Rows come from executeNotifyAdmin and from database triggers on tasks, work, schedules and
// cycles, so code that changes a status need not call anything here. Two counters drive the
// readers: sequence, the insertion order, pages the listing and bounds read_all; revision, renewed
// on insert and on reading, tells a Mesh pull what is new. Text is masked again on the way out.
// ensureNotifications must have run before the other database functions are used.
constexpr std::size_t kToolInputMax = 16384;
constexpr std::size_t kDedupeKeyMax = 128;
constexpr std::size_t kPostBodyMax = 1024;
constexpr std::size_t kIDMax = 64;
// replyListing asks for one row more than this, to learn whether another page follows.
constexpr int kPageSize = 50;
// The most one pull returns; the caller gets later notices by asking again from a higher revision.
constexpr int kMeshBatch = 20;
// Vault values this short would mask ordinary words.
constexpr std::size_t kVaultMaskMinBytes = 4;

// For input that cannot be read at all; kLimits answers a tool call that was read but has a value
// out of range.
constexpr std::string_view kInvalid = "Invalid notification";
// The figures are spelled out here and in the substr calls of the triggers, while the checks use
// kNotificationSubjectMax and kNotificationBodyMax; a change to one has to reach the others.
constexpr std::string_view kLimits =
    "Provide a subject (up to 240 characters), body (up to 2000) and note, warning or critical severity";

// The order is a contract with scanNotification and with the scan in replyListing, which read by
// position; the listing puts sequence in front.
constexpr std::string_view kColumns =
    "id, revision, subject, body, severity, source, session_id, created_at, read_at";

// Times are in milliseconds, and a read_at of 0 means unread. AUTOINCREMENT does not hand out a
// sequence again after a delete, so a cursor held by a client keeps its meaning. dedupe_key may be
// NULL in many rows, since UNIQUE does not compare NULLs as equal. The delivery table holds one
// revision for each Mesh destination.
constexpr std::string_view kSQLiteTables = R"sql(
CREATE TABLE IF NOT EXISTS operator_notifications (
  sequence INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  revision INTEGER NOT NULL DEFAULT 0,
  subject TEXT NOT NULL,
  body TEXT NOT NULL DEFAULT '',
  severity TEXT NOT NULL,
  source TEXT NOT NULL,
  session_id TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL DEFAULT (unixepoch()*1000),
  read_at INTEGER NOT NULL DEFAULT 0,
  dedupe_key TEXT UNIQUE
);
CREATE TABLE IF NOT EXISTS operator_notification_delivery (
  destination TEXT PRIMARY KEY,
  revision INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS operator_notification_revision ON operator_notifications(revision);
CREATE INDEX IF NOT EXISTS operator_notification_unread ON operator_notifications(read_at, severity)
)sql";

// SQLite's single writer gives every statement the table's highest revision to itself.
constexpr std::string_view kSQLiteTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS operator_notification_created
AFTER INSERT ON operator_notifications
BEGIN
  UPDATE operator_notifications SET revision=(SELECT COALESCE(MAX(revision),0)+1 FROM operator_notifications)
  WHERE sequence=NEW.sequence;
END;
CREATE TRIGGER IF NOT EXISTS operator_notification_read
AFTER UPDATE OF read_at ON operator_notifications
WHEN NEW.read_at > OLD.read_at
BEGIN
  UPDATE operator_notifications SET revision=(SELECT COALESCE(MAX(revision),0)+1 FROM operator_notifications)
  WHERE sequence=NEW.sequence;
END;
CREATE TRIGGER IF NOT EXISTS operator_task_report
AFTER UPDATE OF status ON agent_tasks
WHEN OLD.status <> NEW.status AND (NEW.status='completed' OR (NEW.status='blocked' AND NEW.blocked_by='[]'))
BEGIN
  INSERT INTO operator_notifications(id, subject, body, severity, source, session_id)
  VALUES (lower(hex(randomblob(16))), substr(NEW.subject,1,240),
          substr(COALESCE(CASE WHEN NEW.status='completed' THEN NEW.result ELSE NEW.progress END,''),1,2000),
          CASE WHEN NEW.status='completed' THEN 'note' ELSE 'warning' END, 'task', NEW.owner_session);
END;
CREATE TRIGGER IF NOT EXISTS operator_work_report
AFTER UPDATE OF status ON agent_work
WHEN OLD.status <> NEW.status AND NEW.status='needs_input'
BEGIN
  INSERT INTO operator_notifications(id, subject, body, severity, source, session_id)
  VALUES (lower(hex(randomblob(16))), substr(NEW.goal,1,240), substr(NEW.reason,1,2000), 'warning', 'work',
          NEW.session_key);
END;
CREATE TRIGGER IF NOT EXISTS operator_schedule_report
AFTER UPDATE OF status ON local_schedule_runs
WHEN OLD.status <> NEW.status AND NEW.status IN ('succeeded','failed','timed_out')
BEGIN
  INSERT INTO operator_notifications(id, subject, body, severity, source, session_id)
  SELECT lower(hex(randomblob(16))), substr(s.name,1,240), 'Scheduled run: ' || NEW.status,
         CASE WHEN NEW.status='succeeded' THEN 'note' ELSE 'warning' END, 'schedule', s.session_key
  FROM local_schedules s WHERE s.id=NEW.schedule_id;
END
)sql";

// Kept apart from the other triggers because cycle_loops may not exist yet. The insert trigger
// covers a loop whose first row already has a cycle number above 0, which an update trigger would
// not see. A failure is reported only when the counter rises: 1 to 2 files a warning, 2 back to 0
// files nothing. IF NOT EXISTS leaves a trigger that is already there as it is, so changed text
// takes effect only once the old trigger is dropped.
constexpr std::string_view kSQLiteCycleTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS operator_cycle_report
AFTER UPDATE OF cycle_no ON cycle_loops
WHEN NEW.cycle_no > OLD.cycle_no AND NEW.status='waiting' AND NEW.reason=''
BEGIN
  INSERT INTO operator_notifications(id, subject, body, severity, source, session_id)
  VALUES (lower(hex(randomblob(16))), substr(NEW.name,1,240), substr(NEW.last_summary,1,2000), 'note', 'cycle',
          NEW.session_key);
END;
CREATE TRIGGER IF NOT EXISTS operator_cycle_first
AFTER INSERT ON cycle_loops
WHEN NEW.cycle_no > 0 AND NEW.status='waiting'
BEGIN
  INSERT INTO operator_notifications(id, subject, body, severity, source, session_id)
  VALUES (lower(hex(randomblob(16))), substr(NEW.name,1,240), substr(NEW.last_summary,1,2000), 'note', 'cycle',
          NEW.session_key);
END;
CREATE TRIGGER IF NOT EXISTS operator_cycle_failed
AFTER UPDATE OF failures ON cycle_loops
WHEN NEW.failures > OLD.failures
BEGIN
  INSERT INTO operator_notifications(id, subject, body, severity, source, session_id)
  VALUES (lower(hex(randomblob(16))), substr(NEW.name,1,240),
          'Cycle could not complete. Open the conversation to inspect the failure.', 'warning', 'cycle',
          NEW.session_key);
END
)sql";

// On PostgreSQL concurrent writers each take a revision of their own from a sequence; a table's
// highest revision + 1 would hand two open transactions the same one.
constexpr std::string_view kPostgresSchema = R"sql(
SELECT pg_advisory_xact_lock(hashtext('operator_notifications'));
CREATE TABLE IF NOT EXISTS operator_notifications (
  sequence BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  revision BIGINT NOT NULL DEFAULT 0,
  subject TEXT NOT NULL,
  body TEXT NOT NULL DEFAULT '',
  severity TEXT NOT NULL,
  source TEXT NOT NULL,
  session_id TEXT NOT NULL DEFAULT '',
  created_at BIGINT NOT NULL DEFAULT ((extract(epoch from now())*1000)::bigint),
  read_at BIGINT NOT NULL DEFAULT 0,
  dedupe_key TEXT UNIQUE
);
CREATE TABLE IF NOT EXISTS operator_notification_delivery (
  destination TEXT PRIMARY KEY,
  revision BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS operator_notification_revision ON operator_notifications(revision);
CREATE INDEX IF NOT EXISTS operator_notification_unread ON operator_notifications(read_at, severity);
CREATE SEQUENCE IF NOT EXISTS operator_notification_revisions;
SELECT setval('operator_notification_revisions', t.m)
  FROM (SELECT MAX(revision) AS m FROM operator_notifications) t, operator_notification_revisions s
 WHERE t.m > 0 AND (NOT s.is_called OR t.m > s.last_value);
CREATE OR REPLACE FUNCTION operator_notification_revision() RETURNS trigger LANGUAGE plpgsql AS $fn$
BEGIN
  NEW.revision := nextval('operator_notification_revisions');
  RETURN NEW;
END
$fn$;
CREATE OR REPLACE TRIGGER operator_notification_created
  BEFORE INSERT ON operator_notifications
  FOR EACH ROW EXECUTE FUNCTION operator_notification_revision();
CREATE OR REPLACE TRIGGER operator_notification_read
  BEFORE UPDATE OF read_at ON operator_notifications
  FOR EACH ROW WHEN (NEW.read_at > OLD.read_at) EXECUTE FUNCTION operator_notification_revision();
CREATE OR REPLACE FUNCTION operator_task_report() RETURNS trigger LANGUAGE plpgsql AS $fn$
BEGIN
  INSERT INTO operator_notifications(id, subject, body, severity, source, session_id)
  VALUES (replace(gen_random_uuid()::text,'-',''), substr(NEW.subject,1,240),
          substr(COALESCE(CASE WHEN NEW.status='completed' THEN NEW.result ELSE NEW.progress END,''),1,2000),
          CASE WHEN NEW.status='completed' THEN 'note' ELSE 'warning' END, 'task', NEW.owner_session);
  RETURN NULL;
END
$fn$;
CREATE OR REPLACE TRIGGER operator_task_report
  AFTER UPDATE OF status ON agent_tasks FOR EACH ROW
  WHEN (OLD.status IS DISTINCT FROM NEW.status
        AND (NEW.status='completed' OR (NEW.status='blocked' AND NEW.blocked_by='[]')))
  EXECUTE FUNCTION operator_task_report();
CREATE OR REPLACE FUNCTION operator_work_report() RETURNS trigger LANGUAGE plpgsql AS $fn$
BEGIN
  INSERT INTO operator_notifications(id, subject, body, severity, source, session_id)
  VALUES (replace(gen_random_uuid()::text,'-',''), substr(NEW.goal,1,240), substr(NEW.reason,1,2000), 'warning',
          'work', NEW.session_key);
  RETURN NULL;
END
$fn$;
CREATE OR REPLACE TRIGGER operator_work_report
  AFTER UPDATE OF status ON agent_work FOR EACH ROW
  WHEN (OLD.status IS DISTINCT FROM NEW.status AND NEW.status='needs_input')
  EXECUTE FUNCTION operator_work_report();
CREATE OR REPLACE FUNCTION operator_schedule_report() RETURNS trigger LANGUAGE plpgsql AS $fn$
BEGIN
  INSERT INTO operator_notifications(id, subject, body, severity, source, session_id)
  SELECT replace(gen_random_uuid()::text,'-',''), substr(s.name,1,240), 'Scheduled run: ' || NEW.status,
         CASE WHEN NEW.status='succeeded' THEN 'note' ELSE 'warning' END, 'schedule', s.session_key
    FROM local_schedules s WHERE s.id=NEW.schedule_id;
  RETURN NULL;
END
$fn$;
CREATE OR REPLACE TRIGGER operator_schedule_report
  AFTER UPDATE OF status ON local_schedule_runs FOR EACH ROW
  WHEN (OLD.status IS DISTINCT FROM NEW.status AND NEW.status IN ('succeeded','failed','timed_out'))
  EXECUTE FUNCTION operator_schedule_report()
)sql";

// One function serves both the update and the insert trigger, because its body reads only NEW; the
// comparison with OLD stays in the update trigger's WHEN. The functions return NULL, which
// PostgreSQL ignores for a row trigger that runs after the change. CREATE OR REPLACE puts changed
// text into effect on the next run, unlike the SQLite script.
constexpr std::string_view kPostgresCycleTriggers = R"sql(
CREATE OR REPLACE FUNCTION operator_cycle_report() RETURNS trigger LANGUAGE plpgsql AS $fn$
BEGIN
  INSERT INTO operator_notifications(id, subject, body, severity, source, session_id)
  VALUES (replace(gen_random_uuid()::text,'-',''), substr(NEW.name,1,240), substr(NEW.last_summary,1,2000), 'note',
          'cycle', NEW.session_key);
  RETURN NULL;
END
$fn$;
CREATE OR REPLACE TRIGGER operator_cycle_report
  AFTER UPDATE OF cycle_no ON cycle_loops FOR EACH ROW
  WHEN (NEW.cycle_no > OLD.cycle_no AND NEW.status='waiting' AND NEW.reason='')
  EXECUTE FUNCTION operator_cycle_report();
CREATE OR REPLACE TRIGGER operator_cycle_first
  AFTER INSERT ON cycle_loops FOR EACH ROW
  WHEN (NEW.cycle_no > 0 AND NEW.status='waiting')
  EXECUTE FUNCTION operator_cycle_report();
CREATE OR REPLACE FUNCTION operator_cycle_failed() RETURNS trigger LANGUAGE plpgsql AS $fn$
BEGIN
  INSERT INTO operator_notifications(id, subject, body, severity, source, session_id)
  VALUES (replace(gen_random_uuid()::text,'-',''), substr(NEW.name,1,240),
          'Cycle could not complete. Open the conversation to inspect the failure.', 'warning', 'cycle',
          NEW.session_key);
  RETURN NULL;
END
$fn$;
CREATE OR REPLACE TRIGGER operator_cycle_failed
  AFTER UPDATE OF failures ON cycle_loops FOR EACH ROW
  WHEN (NEW.failures > OLD.failures)
  EXECUTE FUNCTION operator_cycle_failed()
)sql";

// A function-local static is built on first use, so setting the hooks during another file's static
// initialization still finds a working mutex.
std::mutex& notificationHooksMu() {
  static std::mutex mu;
  return mu;
}
// The caller must hold notificationHooksMu for as long as it uses the reference.
NotificationHooks& hooksRef() {
  static NotificationHooks h;
  return h;
}
// Returns a copy, so a hook runs without the lock held and may itself set the hooks without a
// deadlock.
NotificationHooks notificationHooks() {
  std::lock_guard lock(notificationHooksMu());
  return hooksRef();
}

Result<bool> tableExists(Database& db, std::string_view table) {
  DBRows rows = TRY(db.query(Context::background(), "SELECT name FROM sqlite_master WHERE type='table' AND name=?",
                             dbArgs(table)));
  // next() is false both when there is no row and when reading failed, so err() is asked before
  // the answer is believed.
  const bool found = rows.next();
  TRY(rows.err());
  return found;
}

// The same unit as the created_at default in the tables. The result is above 0, which the read
// triggers need to see read_at rise from its unread value.
std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Masks what a notice may not show, reading the Vault once per conversation.
class NotificationRedactor {
 public:
  // The general mask runs first, then the conversation's Vault values are replaced in its result.
  // The values are cached by session key for the life of this object, so a page of fifty notices
  // from one conversation reads the Vault once; a value added meanwhile is not seen.
  std::string operator()(std::string_view sessionKey, std::string_view text) {
    auto it = vault_.find(std::string(sessionKey));
    if (it == vault_.end()) {
      std::vector<std::string> values;
      for (std::string& v : vaultValuesVisibleTo(sessionKey))
        if (v.size() >= kVaultMaskMinBytes) values.push_back(std::move(v));
      // An empty list is stored too, so a conversation without Vault values is not looked up
      // again.
      it = vault_.emplace(std::string(sessionKey), std::move(values)).first;
    }
    std::string out = mask_ ? mask_(text) : std::string(text);
    for (const std::string& v : it->second) out = replaceAll(out, v, kVaultRedacted);
    return out;
  }

  // The hook is copied now, so a later setNotificationHooks does not change a redactor already in
  // use. With secrets false, or no hook set, mask_ stays empty and only Vault values are replaced.
  explicit NotificationRedactor(bool secrets) {
    if (secrets) mask_ = notificationHooks().maskSecrets;
  }

 private:
  std::function<std::string(std::string_view)> mask_;
  std::map<std::string, std::vector<std::string>> vault_;
};

// Masks before cutting to length. The other way round, a value that straddles the limit would lose
// its end, no longer match and leave its beginning readable.
MeshNotice sanitizeWith(NotificationRedactor& redact, MeshNotice n) {
  n.subject = truncateRunes(redact(n.sessionID, n.subject), kNotificationSubjectMax);
  // Triggers copy a subject as it is, so it can be blank; the reader still gets a title.
  if (trimSpace(n.subject).empty()) n.subject = "Agent report";
  n.body = truncateRunes(redact(n.sessionID, n.body), kNotificationBodyMax);
  return n;
}

Status scanNotification(DBRows& rows, MeshNotice& n) {
  return rows.scan(n.id, n.revision, n.subject, n.body, n.severity, n.source, n.sessionID, n.createdAt, n.readAt);
}

// The listing adds sequence to this object afterwards, as that column is not part of MeshNotice.
OJson notificationJSON(const MeshNotice& n) {
  return OJson{{"id", n.id},
               {"revision", n.revision},
               {"subject", n.subject},
               {"body", n.body},
               {"severity", n.severity},
               {"source", n.source},
               {"session_id", n.sessionID},
               {"created_at", n.createdAt},
               {"read_at", n.readAt}};
}

// The same three names are the keys preset in replyListing's counts and the ones listed in
// kLimits; a new severity has to be added there too.
bool validSeverity(std::string_view s) { return s == "note" || s == "warning" || s == "critical"; }

struct NotifyInput {
  std::string subject, body, severity, dedupeKey;
};

// The size is checked before parsing, so oversized input costs no parse. Keys match in any letter
// case, and a field that cannot be read as a string rejects the whole input. Lengths and severity
// are left to executeNotifyAdmin.
std::optional<NotifyInput> decodeNotifyInput(std::string_view raw) {
  if (raw.size() > kToolInputMax) return std::nullopt;
  auto j = parseJSON(raw);
  if (!j || !j->is_object()) return std::nullopt;
  NotifyInput in;
  const std::pair<std::string_view, std::string*> fields[] = {
      {"subject", &in.subject}, {"body", &in.body}, {"severity", &in.severity}, {"dedupe_key", &in.dedupeKey}};
  for (const auto& [key, out] : fields) {
    if (!readField(*j, key, *out, KeyMatch::kFoldCase)) return std::nullopt;
  }
  return in;
}

// GCC 12 at -O3 sees the argument variants pushed into the vector as maybe uninitialized (a false
// -Wmaybe-uninitialized in the inlined variant copy).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
void replyListing(http::ResponseWriter& w, http::Request& r) {
  auto db = databaseOpen() ? agentDB() : nullptr;
  if (!db) return jsonError(w, 500, "Notifications unavailable");
  const Context& ctx = r.ctx();
  // The highest sequence rides along with the unread counts, under the empty severity.
  OJson counts = {{"note", 0}, {"warning", 0}, {"critical", 0}};
  std::int64_t through = 0;
  {
    // An aggregate without GROUP BY gives one row even for an empty table, so the second half
    // delivers a sequence in any case, 0 if there are no notices. With three unread notes and a
    // highest sequence of 57 the rows are (note, 3) and (empty, 57). Severities without unread
    // notices give no row and keep their preset 0.
    auto rows = db->query(ctx,
                          "SELECT severity, COUNT(*) FROM operator_notifications WHERE read_at=0 GROUP BY severity "
                          "UNION ALL SELECT '', COALESCE(MAX(sequence),0) FROM operator_notifications");
    if (!rows) return jsonError(w, 500, "Notifications unavailable");
    while (rows->next()) {
      std::string severity;
      std::int64_t n = 0;
      if (!rows->scan(severity, n)) return jsonError(w, 500, "Notifications unavailable");
      if (severity.empty()) {
        through = n;
      } else {
        counts[severity] = n;
      }
    }
    if (!rows->err()) return jsonError(w, 500, "Notifications unavailable");
  }

  // The constant condition lets the filters below be appended with AND in any combination. Their
  // values are bound as parameters, in the order the placeholders are added.
  std::string sql = fmt::format("SELECT sequence, {} FROM operator_notifications WHERE 1=1", kColumns);
  DBArgs args;
  if (const std::string severity = r.query("severity"); !severity.empty()) {
    sql += " AND severity=?";
    args.push_back(severity);
  }
  if (r.query("unread") == "1") sql += " AND read_at=0";
  // A cursor that is missing, malformed or not positive is ignored, which gives the first page.
  if (auto before = parseInt(r.query("before")); before && *before > 0) {
    sql += " AND sequence<?";
    args.push_back(static_cast<std::int64_t>(*before));
  }
  sql += fmt::format(" ORDER BY sequence DESC LIMIT {}", kPageSize + 1);
  auto rows = db->query(ctx, sql, args);
  if (!rows) return jsonError(w, 500, "Notifications unavailable");
  // One redactor serves the whole page, which is what makes its Vault cache pay off.
  NotificationRedactor redact(true);
  OJson items = OJson::array();
  std::int64_t next = 0;
  int n = 0;
  while (rows->next()) {
    // The extra row is not sent; it only proves that more exist. With sequences 100 down to 50,
    // the page holds 100 to 51 and the cursor is 51, so the next request, which asks for sequences
    // below 51, starts at 50. Without an extra row the cursor stays 0, meaning the end.
    if (++n > kPageSize) {
      next = items.back()["sequence"].get<std::int64_t>();
      break;
    }
    std::int64_t sequence = 0;
    MeshNotice note;
    if (!rows->scan(sequence, note.id, note.revision, note.subject, note.body, note.severity, note.source,
                    note.sessionID, note.createdAt, note.readAt)) {
      return jsonError(w, 500, "Notifications unavailable");
    }
    // Masking is needed here because the triggers store text as they find it and the tool masks
    // only Vault values.
    OJson item = notificationJSON(sanitizeWith(redact, std::move(note)));
    item["sequence"] = sequence;
    items.push_back(std::move(item));
  }
  if (!rows->err()) return jsonError(w, 500, "Notifications unavailable");
  (void)rows->close();  // read to the end or given up on purpose: nothing left to report
  jsonResponse(w, 200,
               OJson{{"notifications", std::move(items)},
                     {"counts", std::move(counts)},
                     {"next_cursor", next},
                     {"through_sequence", through}});
}
#pragma GCC diagnostic pop

void handleMarkRead(http::ResponseWriter& w, http::Request& r) {
  // geminiLivePOST is given the writer as well; when it returns false, nothing more is written
  // here.
  if (!geminiLivePOST(w, r)) return;
  auto body = r.readBody(kPostBodyMax);
  if (!body) return jsonError(w, 400, kInvalid);
  auto j = parseJSON(*body);
  std::string id, action;
  std::int64_t through = 0;
  if (!j || !j->is_object() || !readField(*j, "id", id) || !readField(*j, "action", action) ||
      !readField(*j, "through_sequence", through)) {
    return jsonError(w, 400, kInvalid);
  }
  // The client sends back the through_sequence of the listing it showed. If that was 57 and notice
  // 58 has arrived since, 58 stays unread.
  if (action == "read_all" && id.empty() && through >= 1) {
    auto db = databaseOpen() ? agentDB() : nullptr;
    if (!db) return jsonError(w, 500, "Could not clear notifications");
    // Rows already read are left out, so they keep their first read time and their revision. The
    // read trigger runs for each row changed and renews its revision, which brings the new state
    // to the next Mesh pull.
    auto done = db->exec(r.ctx(), "UPDATE operator_notifications SET read_at=? WHERE read_at=0 AND sequence<=?",
                         dbArgs(nowMillis(), through));
    if (!done) return jsonError(w, 500, "Could not clear notifications");
    return jsonResponse(w, 200, OJson{{"ok", true}});
  }
  // The two request forms exclude each other: an id together with read_all, an unknown action or
  // an overlong id falls through to the 400 below.
  if (action.empty() && !id.empty() && id.size() <= kIDMax) {
    // A storage failure gives the same 404 as an unknown id.
    if (!markNotificationRead(r.ctx(), id)) return jsonError(w, 404, "Notification unavailable");
    return jsonResponse(w, 200, OJson{{"ok", true}});
  }
  jsonError(w, 400, kInvalid);
}

}  // namespace

// The triggers sit on agent_tasks, agent_work and local_schedule_runs, and a trigger cannot be
// created on a missing table, so those tables have to exist before this runs.
Status ensureNotifications(Database& db) {
  const Context ctx = Context::background();
  if (db.isPostgres()) {
    // The script also lifts the revision sequence when the table is ahead of it: with 40 as the
    // highest stored revision and the sequence at 12, the next notice gets 41. Otherwise new
    // notices would take revisions that Mesh servers have already passed.
    TRY(execPostgresScript(ctx, db, kPostgresSchema));
  } else {
    TRY(db.exec(ctx, kSQLiteTables));
    // Must follow the tables, since two of the triggers are attached to operator_notifications
    // itself.
    TRY(db.exec(ctx, kSQLiteTriggers));
  }
  return ensureCycleNotificationTriggers(db);
}

// Without a cycle_loops table this succeeds and creates nothing, so the triggers appear only if it
// is called again once the table exists. Repeated calls do no harm, as the scripts either skip or
// replace what is there.
Status ensureCycleNotificationTriggers(Database& db) {
  const bool cycles = TRY(tableExists(db, "cycle_loops"));
  if (!cycles) return {};
  if (db.isPostgres()) return execPostgresScript(Context::background(), db, kPostgresCycleTriggers);
  TRY(db.exec(Context::background(), kSQLiteCycleTriggers));
  return {};
}

// Replaces the whole set: a hook left empty in the argument is unset, not kept.
void setNotificationHooks(NotificationHooks h) {
  std::lock_guard lock(notificationHooksMu());
  hooksRef() = std::move(h);
}

// Builds a redactor for this one notice and so reads the Vault anew; for a list, sanitizeWith with
// a shared redactor avoids that.
MeshNotice sanitizeNotification(MeshNotice n) {
  NotificationRedactor redact(true);
  return sanitizeWith(redact, std::move(n));
}

// Checks the input, masks it, inserts the row and answers with the id of the notice that now
// stands for the report. A failure at any step is returned to the caller as an error and not
// retried.
Result<std::string> executeNotifyAdmin(const Context& ctx, std::string_view sessionKey, std::string_view rawInput) {
  std::optional<NotifyInput> in = decodeNotifyInput(rawInput);
  if (!in) return fail(std::string(kInvalid));
  // Trimmed before counting, so a subject of blanks has length 0 and is refused. The body is
  // stored untrimmed.
  in->subject = std::string(trimSpace(in->subject));
  const size_t subjectLen = runeCount(in->subject);
  // Subject and body are counted in characters, the dedupe key in bytes: the letter é counts as
  // one in the subject and as two in the key when encoded as UTF-8.
  if (subjectLen < 1 || subjectLen > kNotificationSubjectMax || runeCount(in->body) > kNotificationBodyMax ||
      in->dedupeKey.size() > kDedupeKeyMax || !validSeverity(in->severity)) {
    return fail(std::string(kLimits));
  }
  auto db = databaseOpen() ? agentDB() : nullptr;
  if (!db) return fail("Notification storage unavailable");
  const std::string id = uuidV4();
  std::optional<std::string> dedupe;
  // The session key in front keeps conversations apart: s1/build and s2/build are separate
  // notices. Without a key the column stays NULL, which conflicts with no other row.
  if (!in->dedupeKey.empty()) dedupe = std::string(sessionKey) + "/" + in->dedupeKey;

  // One second covers the insert and the lookup together, so a busy database ends the tool call
  // with an error instead of holding up the turn.
  CancelableContext deadline = withTimeout(ctx, std::chrono::seconds(1));
  const Context& c = deadline.ctx;
  // The tool masks only Vault values; the listing and the mesh mask secrets as well.
  NotificationRedactor redact(false);
  // Cut again although the length was checked, because the text put in place of a Vault value can
  // be longer than the value.
  const std::string subject = truncateRunes(redact(sessionKey, in->subject), kNotificationSubjectMax);
  const std::string body = truncateRunes(redact(sessionKey, in->body), kNotificationBodyMax);
  // A repeated key changes nothing: the first notice keeps its text, severity and read state, and
  // the new text is dropped.
  TRY(db->exec(c,
               "INSERT INTO operator_notifications(id, subject, body, severity, source, session_id, dedupe_key) "
               "VALUES (?, ?, ?, ?, 'tool', ?, ?) ON CONFLICT(dedupe_key) DO NOTHING",
               dbArgs(id, subject, body, in->severity, sessionKey, dedupe)));
  std::string saved = id;
  if (dedupe) {
    // After a conflict the fresh id was never stored, so the id is read back by key; for a new
    // notice this finds the id just inserted.
    TRY(db->queryRow(c, "SELECT id FROM operator_notifications WHERE dedupe_key=?", dbArgs(*dedupe), saved));
  }
  deadline.cancel();
  return fmt::format("Notification {} saved for the operator ({}). Enabled Mesh servers will sync in the background.",
                     saved, in->severity);
}

// The NUL bytes keep the parts from running together: without them, ab and c would hash like a and
// bc. A change to the server's id, URL, workspace or agent makes a new destination, which has no
// saved revision and is sent the notices from the beginning.
std::string meshNotificationDestination(const MeshServerConfig& server) {
  std::string joined = server.id;
  for (const std::string* part : {&server.url, &server.workspaceID, &server.agentID}) {
    joined.push_back('\0');
    joined += *part;
  }
  return sha256Hex(joined);
}

Result<std::vector<MeshNotice>> meshNotifications(const Context& ctx, const MeshServerConfig& server,
                                                          std::int64_t afterRevision) {
  auto db = databaseOpen() ? agentDB() : nullptr;
  if (!db) return fail("Storage unavailable");
  std::int64_t after = afterRevision;
  // An afterRevision of 0 means to resume from what this destination has confirmed; another value
  // is used as it is, without a lookup.
  if (after == 0) {
    Status st = db->queryRow(ctx, "SELECT revision FROM operator_notification_delivery WHERE destination=?",
                             dbArgs(meshNotificationDestination(server)), after);
    // A missing row is no error: nothing has been confirmed for this destination yet, and the pull
    // starts from the first revision.
    if (!st && !errorIs(st.error(), errNoRows())) return fail(st.error());
  }
  // Ascending order lets the caller pass the last revision it received as the next afterRevision:
  // 45 notices with revisions 1 to 45 come as 1 to 20, 21 to 40 and 41 to 45. A notice read since
  // its delivery has a higher revision and is returned again, now with its read time.
  DBRows rows = TRY(db->query(
      ctx, fmt::format("SELECT {} FROM operator_notifications WHERE revision>? ORDER BY revision LIMIT {}", kColumns,
                       kMeshBatch),
      dbArgs(after)));
  NotificationRedactor redact(true);
  std::vector<MeshNotice> out;
  while (rows.next()) {
    MeshNotice n;
    TRY(scanNotification(rows, n));
    // If the context ends midway, the rows gathered so far are dropped and the caller gets the
    // error, not a partial batch.
    if (auto err = ctx.err()) return fail(*err);
    out.push_back(sanitizeWith(redact, std::move(n)));
  }
  TRY(rows.err());
  return out;
}

// Separate from the pull, so that a batch which is fetched but not confirmed is returned again by
// the next pull that resumes from 0.
Status meshNotificationsSaved(const Context& ctx, const MeshServerConfig& server, std::int64_t revision) {
  auto db = databaseOpen() ? agentDB() : nullptr;
  if (!db) return fail("Storage unavailable");
  // The larger revision wins, so a late confirmation does not move the mark back: with 40 stored,
  // saving 35 leaves 40.
  TRY(db->exec(ctx,
               "INSERT INTO operator_notification_delivery(destination, revision) VALUES (?, ?) "
               "ON CONFLICT(destination) DO UPDATE SET "
               "revision=MAX(operator_notification_delivery.revision, excluded.revision)",
               dbArgs(meshNotificationDestination(server), revision)));
  return {};
}

Status markNotificationRead(const Context& ctx, std::string_view id) {
  auto db = databaseOpen() ? agentDB() : nullptr;
  if (!db) return fail("Storage unavailable");
  // The condition on read_at keeps the first read time, and a second call does not renew the
  // revision, which would send the notice to the Mesh servers again.
  DBExecResult done = TRY(db->exec(ctx, "UPDATE operator_notifications SET read_at=? WHERE id=? AND read_at=0",
                                   dbArgs(nowMillis(), id)));
  if (done.rowsAffected > 0) return {};
  std::string found;
  // No row changed means either that the notice was already read or that the id is unknown. The
  // lookup succeeds for the first, so marking twice is fine, and returns its error for the second.
  return db->queryRow(ctx, "SELECT id FROM operator_notifications WHERE id=?", dbArgs(id), found);
}

void uiHandleNotifications(http::ResponseWriter& w, http::Request& r) {
  // Set before the method is looked at, so listings, replies to marking and errors alike stay out
  // of caches.
  w.header().set("Cache-Control", "no-store");
  if (r.method == "GET") return replyListing(w, r);
  if (r.method == "POST") return handleMarkRead(w, r);
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(405);
  (void)w.write("GET or POST only\n");  // the status says it
}

}  // namespace kelto
