// Project process records: schema, reading with derived status, URL and definition rules,
// saving under the session-meta lock, the patches, the sealed identity, the lock map and the
// callback outbox.
#include "processes/process_store.hpp"

#include <map>
#include <memory>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "processes/process_access.hpp"
#include "processes/process_claims.hpp"
#include "projects/project_store.hpp"
#include "projects/session_templates.hpp"
#include "projects/template_launch.hpp"
#include "session/session_prefs.hpp"
#include "session/vault_seal.hpp"
#include "voice/helper_client.hpp"
#include "work/work_record.hpp"

namespace kelto {
namespace {

using ordered_json = nlohmann::ordered_json;

// Each statement can be repeated on a database that already has the objects: the IF NOT EXISTS
// forms do nothing then, and INSERT OR IGNORE keeps the stored revision. CHECK(id=1) holds
// process_changes to one row, the counter which the triggers raise whenever something visible
// changes. The run trigger watches state alone, so updates of the clock columns do not move the
// counter. A new column that should show as a change has to be added to a trigger's column list
// and to its WHEN test. In process_callbacks, delivered=0 means pending and delivered=2 is counted
// as discarded.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS project_processes ("
    "id TEXT PRIMARY KEY, project_id TEXT NOT NULL, definition TEXT NOT NULL, identity TEXT NOT NULL, "
    "peer TEXT NOT NULL DEFAULT '', pairing TEXT NOT NULL DEFAULT '', enabled INTEGER NOT NULL DEFAULT 0, "
    "blocked INTEGER NOT NULL DEFAULT 0, last_error TEXT NOT NULL DEFAULT '', next_poll INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS process_project ON project_processes(project_id);"
    "CREATE TABLE IF NOT EXISTS project_process_access ("
    "process_id TEXT PRIMARY KEY, credentials TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS process_runs ("
    "process_id TEXT NOT NULL, job_id TEXT NOT NULL, fingerprint TEXT NOT NULL, request_id TEXT NOT NULL UNIQUE, "
    "session_key TEXT NOT NULL DEFAULT '', state TEXT NOT NULL, callback_url TEXT NOT NULL, "
    "created_at TEXT NOT NULL, finished_at TEXT NOT NULL DEFAULT '', error TEXT NOT NULL DEFAULT '', "
    "clock_started_ms INTEGER NOT NULL DEFAULT 0, active_ms INTEGER NOT NULL DEFAULT 0, "
    "waiting_ms INTEGER NOT NULL DEFAULT 0, clock_sample_ms INTEGER NOT NULL DEFAULT 0, "
    "turn_owner TEXT NOT NULL DEFAULT '', active_limit_seconds INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (process_id, job_id));"
    "CREATE INDEX IF NOT EXISTS process_run_state ON process_runs(process_id, state);"
    "CREATE TABLE IF NOT EXISTS process_callbacks ("
    "seq INTEGER PRIMARY KEY AUTOINCREMENT, event_id TEXT NOT NULL UNIQUE, process_id TEXT NOT NULL, "
    "job_id TEXT NOT NULL, callback_url TEXT NOT NULL, payload TEXT NOT NULL, "
    "attempts INTEGER NOT NULL DEFAULT 0, next_attempt INTEGER NOT NULL DEFAULT 0, "
    "delivered INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS process_callback_pending ON process_callbacks(process_id, delivered, seq);"
    "CREATE TABLE IF NOT EXISTS process_changes (id INTEGER PRIMARY KEY CHECK(id=1), revision INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO process_changes(id, revision) VALUES(1, 0);"
    "CREATE TRIGGER IF NOT EXISTS process_access_delete AFTER DELETE ON project_processes BEGIN "
    "DELETE FROM project_process_access WHERE process_id = OLD.id; END;"
    "CREATE TRIGGER IF NOT EXISTS process_change_insert AFTER INSERT ON project_processes BEGIN "
    "UPDATE process_changes SET revision = revision + 1 WHERE id = 1; END;"
    "CREATE TRIGGER IF NOT EXISTS process_change_delete AFTER DELETE ON project_processes BEGIN "
    "UPDATE process_changes SET revision = revision + 1 WHERE id = 1; END;"
    // next_poll and pairing alone move often and show nothing.
    "CREATE TRIGGER IF NOT EXISTS process_change_update "
    "AFTER UPDATE OF definition, enabled, blocked, last_error, peer ON project_processes "
    "WHEN OLD.definition <> NEW.definition OR OLD.enabled <> NEW.enabled OR OLD.blocked <> NEW.blocked "
    "OR OLD.last_error <> NEW.last_error OR OLD.peer <> NEW.peer BEGIN "
    "UPDATE process_changes SET revision = revision + 1 WHERE id = 1; END;"
    "CREATE TRIGGER IF NOT EXISTS process_run_insert AFTER INSERT ON process_runs BEGIN "
    "UPDATE process_changes SET revision = revision + 1 WHERE id = 1; END;"
    "CREATE TRIGGER IF NOT EXISTS process_run_update AFTER UPDATE OF state ON process_runs "
    "WHEN OLD.state <> NEW.state BEGIN "
    "UPDATE process_changes SET revision = revision + 1 WHERE id = 1; END;"
    "CREATE TRIGGER IF NOT EXISTS process_callback_insert AFTER INSERT ON process_callbacks BEGIN "
    "UPDATE process_changes SET revision = revision + 1 WHERE id = 1; END;"
    "CREATE TRIGGER IF NOT EXISTS process_callback_delivered AFTER UPDATE OF delivered ON process_callbacks "
    "WHEN OLD.delivered <> NEW.delivered BEGIN "
    "UPDATE process_changes SET revision = revision + 1 WHERE id = 1; END";


Error withText(std::string text, const Error& cause) { return Error::wrapping(std::move(text), cause); }

// "Process not found" that errorIs(errNoRows()) still recognises.
Error processNotFound() { return withText("Process not found", errNoRows()); }

template <class T>
Status processStoreReadKey(const nlohmann::json& j, std::string_view key, T& out) {
  // Every key of a process record is read through this one helper, so matching without case holds
  // for the whole record.
  return readField(j, key, out, KeyMatch::kFoldCase);
}

bool allowedHostChar(char c) {
  // The colon, brackets, slash, "@" and all bytes outside ASCII are missing from this set.
  // splitProcessURL depends on the missing colon to refuse a host with more than one of them.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

// scheme://host[:port][/path] with nothing else; the host is returned without the port.
struct SplitURL {
  // hostPort is the whole authority as it was written; hostname has neither the port nor the
  // brackets of an IPv6 address.
  std::string scheme, hostPort, hostname;
};
std::optional<SplitURL> splitProcessURL(std::string_view url) {
  const size_t sep = url.find("://");
  // Refusing a separator at position 0 also makes sure that the scheme has a first character to
  // look at below.
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (size_t i = 0; i < url.size(); ++i) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed and would fall
    // under the 0x20 test. With it they pass here; in a path they are accepted, while the host
    // check refuses them.
    const auto c = static_cast<unsigned char>(url[i]);
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  SplitURL out;
  // Lower-casing first lets the checks below, and the comparisons with "https" and "http" in
  // parseProcessURL, look at lower case only.
  out.scheme = toLowerASCII(url.substr(0, sep));
  if (!(out.scheme[0] >= 'a' && out.scheme[0] <= 'z')) return std::nullopt;
  for (char c : out.scheme) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  std::string_view rest = url.substr(sep + 3);
  // The search covers the path as well as the authority, so a "?" or "#" anywhere after the scheme
  // refuses the URL.
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority, port;
  // An IPv6 address contains colons itself, so its port can only be looked for after the closing
  // bracket. "[::1]:8080" gives the host "::1" and the port "8080"; "[::1]x" is refused because
  // something other than a colon follows the bracket.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::nullopt;
      port = after.substr(1);
    }
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.%") != std::string_view::npos) {
      // A zone ("%25eth0") may hold more; such hosts are never loopback names anyway.
      if (host.find('%') == std::string_view::npos) return std::nullopt;
    }
  } else {
    // The last colon splits off the port. In "a:b:80" the host becomes "a:b", which the character
    // check below then refuses.
    const size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (!allowedHostChar(c)) return std::nullopt;
    }
  }
  // A URL without a port leaves port empty, and an empty text passes this test.
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // The letter case and the brackets stay as written, so whoever compares hosts has to ignore
  // case, as processCallbackAllowed does.
  out.hostPort = std::string(authority);
  out.hostname = std::string(host);
  return out;
}

Result<ProcessURL> parseProcessURL(std::string_view url) {
  // The length is tested before any splitting; a URL of exactly 2048 bytes is still accepted.
  auto split = url.size() <= 2048 ? splitProcessURL(url) : std::nullopt;
  if (!split) return fail("Use an absolute HTTPS URL without credentials, query or fragment");
  if (split->scheme == "https") return ProcessURL{split->scheme, split->hostPort};
  if (split->scheme == "http" &&
      (split->hostname == "127.0.0.1" || split->hostname == "localhost" || split->hostname == "::1")) {
    return ProcessURL{split->scheme, split->hostPort};
  }
  return fail("HTTPS is required (HTTP is allowed only on loopback for development)");
}

// The result holds whatever the JSON said, status keys included; readProjectProcess puts the live
// values over them afterwards.
Result<ProjectProcess> decodeDefinition(std::string_view text) {
  auto j = parseJSON(text);
  if (!j) return fail(Error::wrap("process definition", j.error()));
  return projectProcessFromJSON(*j);
}

// The settings a save may change; equal ones make a credential-only change.
bool sameSettings(const ProjectProcess& a, const ProjectProcess& b) {
  // A setting added to ProjectProcess has to be added here too. Otherwise saveProjectProcess would
  // take a change of it for a credential-only one and allow it while callbacks are pending. The
  // status fields and the Cloudflare fields are left out on purpose of that test.
  return a.id == b.id && a.projectID == b.projectID && a.name == b.name && a.pullURL == b.pullURL &&
         a.interval == b.interval && a.verifySSL == b.verifySSL && a.concurrency == b.concurrency &&
         a.timeout == b.timeout && a.waitTimeout == b.waitTimeout && a.totalTimeout == b.totalTimeout &&
         a.templateID == b.templateID && a.allowInline == b.allowInline;
}

// Fills the parts of the status that are computed rather than stored. With an empty peer, paired
// and fingerprint are left alone, which is why readProjectProcess resets both before the call.
Status fillStatus(WorkQuery& q, ProjectProcess& p, std::string_view peer) {
  if (!peer.empty()) {
    processwire::PublicKeys keys;
    if (auto st = processwire::decodeWireText(peer, keys); !st) {
      return fail(Error::wrap("process peer", st.error()));
    }
    p.paired = keys.valid();
    p.fingerprint = processwire::fingerprint(keys);
  }
  const ProcessCapacity c = TRY(processCapacity(q, p.id));
  p.active = c.live;
  p.executing = c.executing;
  // Live runs that are not executing are the waiting ones: 3 live with 1 executing gives 2
  // waiting.
  p.waiting = c.live - c.executing;
  // A definition stored with a wait limit of 0 gets the same default that validateProjectProcess
  // sets. This way sameSettings finds the stored and the submitted record equal.
  if (p.waitTimeout == 0) p.waitTimeout = 86400;
  TRY(q.queryRow("SELECT COUNT(*) FROM process_callbacks WHERE process_id=? AND delivered=0", dbArgs(p.id),
                 p.pendingCallbacks));
  return {};
}

// The shared pointer keeps the database alive for as long as the caller holds it, and callers get
// an error instead of a null pointer when there is no database yet.
Result<std::shared_ptr<Database>> processDB() {
  auto db = agentDB();
  if (!db) return fail("db not initialized");
  return db;
}

// CREATE TABLE IF NOT EXISTS leaves an existing process_runs table as it is, so a table made
// without these columns gets them here. The types and defaults have to agree with those in
// kSchema.
Status addRunColumns(Database& db) {
  static constexpr std::pair<std::string_view, std::string_view> kColumns[] = {
      {"clock_started_ms", "INTEGER NOT NULL DEFAULT 0"}, {"active_ms", "INTEGER NOT NULL DEFAULT 0"},
      {"waiting_ms", "INTEGER NOT NULL DEFAULT 0"},       {"clock_sample_ms", "INTEGER NOT NULL DEFAULT 0"},
      {"turn_owner", "TEXT NOT NULL DEFAULT ''"},         {"active_limit_seconds", "INTEGER NOT NULL DEFAULT 0"},
  };
  for (const auto& [name, type] : kColumns) {
    // Asked first: a failing statement would count against the PostgreSQL schema audit.
    if (TRY(tableHasColumn(db, "process_runs", name))) continue;
    auto added = db.exec(Context::background(), fmt::format("ALTER TABLE process_runs ADD COLUMN {} {}", name, type));
    // A "duplicate column" failure means that the column appeared between the question and the
    // ALTER. The wanted state is reached then, so only other errors are passed on.
    if (!added && added.error().text().find("duplicate column") == std::string::npos) return fail(added.error());
  }
  return {};
}

// The snapshot keys of a conversation's template run, for its callbacks.
Status fillTemplateKeys(DBTx& tx, std::string_view sessionKey, processwire::Callback& cb) {
  std::string snapshot;
  auto st = tx.queryRow(Context::background(), "SELECT snapshot FROM session_template_runs WHERE session_key=?",
                        dbArgs(sessionKey), snapshot);
  if (!st) {
    // A conversation that was not started from a template has no row here. Its callback is still
    // sent, with the template keys left empty.
    if (st.error().is(errNoRows())) return {};
    return st;
  }
  SessionTemplate t = TRY(decodeSessionTemplate(snapshot));
  cb.templateName = t.name;
  // A template that came with the job itself is reported by name only, without an id.
  if (t.source == "process") {
    cb.templateSource = "inline";
    return {};
  }
  cb.templateID = t.id;
  cb.templateSource = "local";
  // Either sign is enough: a template with the id "plimbo_7" is reported as "plimbo" even if its
  // source says something else. The id set above is kept, and sourceID is added to it.
  if (t.source == "plimbo" || t.id.starts_with("plimbo_")) {
    cb.templateSource = "plimbo";
    cb.templateSourceID = t.sourceID;
  }
  return {};
}

}  // namespace

// ---- Records ----

ordered_json projectProcessJSON(const ProjectProcess& p) {
  // ordered_json writes keys in the order they are inserted. saveProjectProcess stores this same
  // object as the definition, and SQL statements in this file address "max_sessions",
  // "interval_seconds" and "timeout_seconds" by name. Renaming one of these keys therefore also
  // needs a change of those statements and of the stored rows.
  ordered_json j = {{"id", p.id},
                    {"project_id", p.projectID},
                    {"name", p.name},
                    {"pull_url", p.pullURL},
                    {"interval_seconds", p.interval},
                    {"verify_ssl", p.verifySSL},
                    {"max_sessions", p.concurrency},
                    {"timeout_seconds", p.timeout},
                    {"wait_timeout_seconds", p.waitTimeout},
                    {"total_timeout_seconds", p.totalTimeout},
                    {"executing", p.executing},
                    {"waiting", p.waiting},
                    {"enabled", p.enabled},
                    {"template_id", p.templateID},
                    {"allow_inline", p.allowInline},
                    {"paired", p.paired}};
  // The optional keys are added between the others, not at the end, to keep their place in the key
  // order.
  if (!p.fingerprint.empty()) j["fingerprint"] = p.fingerprint;
  j["blocked"] = p.blocked;
  if (!p.lastError.empty()) j["last_error"] = p.lastError;
  j["next_poll"] = p.nextPoll;
  j["active"] = p.active;
  j["pending_callbacks"] = p.pendingCallbacks;
  if (!p.cloudflareClientID.empty()) j["cloudflare_client_id"] = p.cloudflareClientID;
  if (p.cloudflareSecretSet) j["cloudflare_secret_set"] = true;
  return j;
}

Result<ProjectProcess> projectProcessFromJSON(const nlohmann::json& j) {
  ProjectProcess p;
  // A JSON null gives a record with the default values, while any other value that is not an
  // object is an error.
  if (j.is_null()) return p;
  if (!j.is_object()) return fail("process must be an object");
  // TRY leaves at the first field that fails, so the caller gets one error and no half-filled
  // record.
  TRY(processStoreReadKey(j, "id", p.id));
  TRY(processStoreReadKey(j, "project_id", p.projectID));
  TRY(processStoreReadKey(j, "name", p.name));
  TRY(processStoreReadKey(j, "pull_url", p.pullURL));
  TRY(processStoreReadKey(j, "interval_seconds", p.interval));
  TRY(processStoreReadKey(j, "verify_ssl", p.verifySSL));
  TRY(processStoreReadKey(j, "max_sessions", p.concurrency));
  TRY(processStoreReadKey(j, "timeout_seconds", p.timeout));
  TRY(processStoreReadKey(j, "wait_timeout_seconds", p.waitTimeout));
  TRY(processStoreReadKey(j, "total_timeout_seconds", p.totalTimeout));
  TRY(processStoreReadKey(j, "executing", p.executing));
  TRY(processStoreReadKey(j, "waiting", p.waiting));
  TRY(processStoreReadKey(j, "enabled", p.enabled));
  TRY(processStoreReadKey(j, "template_id", p.templateID));
  TRY(processStoreReadKey(j, "allow_inline", p.allowInline));
  TRY(processStoreReadKey(j, "paired", p.paired));
  TRY(processStoreReadKey(j, "fingerprint", p.fingerprint));
  TRY(processStoreReadKey(j, "blocked", p.blocked));
  TRY(processStoreReadKey(j, "last_error", p.lastError));
  TRY(processStoreReadKey(j, "next_poll", p.nextPoll));
  TRY(processStoreReadKey(j, "active", p.active));
  TRY(processStoreReadKey(j, "pending_callbacks", p.pendingCallbacks));
  TRY(processStoreReadKey(j, "cloudflare_client_id", p.cloudflareClientID));
  TRY(processStoreReadKey(j, "cloudflare_secret_set", p.cloudflareSecretSet));
  return p;
}

// Keys other than "error" are present for every run; finished_at is an empty text until the run
// has an end time, as its column default is ''.
ordered_json processRunJSON(const ProcessRun& r) {
  ordered_json j = {{"job_id", r.jobID},
                    {"session_key", r.sessionKey},
                    {"state", r.state},
                    {"created_at", r.created},
                    {"finished_at", r.finished}};
  if (!r.error.empty()) j["error"] = r.error;
  j["pending_callbacks"] = r.pendingCallbacks;
  j["discarded_callbacks"] = r.discardedCallbacks;
  return j;
}

Error processJobError(std::string code, std::string message) {
  // The code travels as a detail of the error while its text stays the plain message.
  // queueProcessCallback finds the detail with errorAs and turns it into the callback's error
  // code.
  return Error(std::move(message)).withDetail(ProcessJobError{std::move(code)});
}

// ---- Schema ----

Status ensureProjectProcesses(Database& db) {
  // The order of the three steps matters: the tables must exist before columns can be added, and
  // the last statement uses active_limit_seconds, which an existing table may only have after
  // addRunColumns.
  TRY(db.exec(Context::background(), kSchema));
  TRY(addRunColumns(db));
  // Live runs without a limit of their own take the one in their process's definition, so a
  // timeout_seconds of 3600 gives 3600. COALESCE turns a deleted process or an absent key into 0,
  // since the column is NOT NULL. Runs in other states and limits already set are not touched, so
  // repeating this is harmless.
  TRY(db.exec(Context::background(),
              "UPDATE process_runs SET active_limit_seconds=COALESCE((SELECT CAST(json_extract(p.definition,"
              "'$.timeout_seconds') AS INTEGER) FROM project_processes p WHERE p.id=process_runs.process_id),0) "
              "WHERE state IN ('accepted','starting','running') AND active_limit_seconds=0"));
  return {};
}

// ---- Reading ----

Result<ProjectProcess> readProjectProcess(WorkQuery& q, std::string_view id) {
  std::string definition, peer, lastError;
  std::int64_t enabled = 0, blocked = 0, nextPoll = 0;
  TRY(q.queryRow("SELECT definition, peer, enabled, blocked, last_error, next_poll FROM project_processes WHERE id=?",
                 dbArgs(id), definition, peer, enabled, blocked, lastError, nextPoll));
  ProjectProcess p = TRY(decodeDefinition(definition));
  // From here on the columns win over the definition, which may carry older copies of the same
  // values from the time it was saved.
  p.id = std::string(id);
  p.enabled = enabled != 0;
  p.blocked = blocked != 0;
  p.lastError = lastError;
  p.nextPoll = nextPoll;
  p.paired = false;
  p.fingerprint.clear();
  TRY(fillStatus(q, p, peer));
  return p;
}

Result<ProjectProcess> readProjectProcess(std::string_view id) {
  auto db = TRY(processDB());
  // The database pointer is declared before the query object, so it is destroyed after it and
  // outlives its use.
  PoolWorkQuery q(Context::background(), *db);
  return readProjectProcess(q, id);
}

Result<std::vector<ProjectProcess>> listProjectProcesses(std::string_view projectID) {
  auto db = TRY(processDB());
  // The ids are collected first and the result set is closed at the end of the inner block. The
  // reads below, several queries for each process, then do not run inside an open cursor.
  std::vector<std::string> ids;
  {
    DBRows rows = TRY(db->query(Context::background(), "SELECT id FROM project_processes WHERE project_id=? ORDER BY id",
                                dbArgs(projectID)));
    while (rows.next()) {
      std::string id;
      TRY(rows.scan(id));
      ids.push_back(std::move(id));
    }
    TRY(rows.err());
  }
  std::vector<ProjectProcess> out;
  out.reserve(ids.size());
  // An error for one process ends the whole listing; no shortened list is returned.
  for (const std::string& id : ids) out.push_back(TRY(readProjectProcess(id)));
  return out;
}

Result<std::vector<ProcessRun>> processRuns(std::string_view processID) {
  auto db = TRY(processDB());
  // Each run brings its own two counts. Callbacks with delivered values 0, 0, 1 and 2 give 2
  // pending and 1 discarded; the row with 1 is in neither count.
  DBRows rows = TRY(db->query(
      Context::background(),
      "SELECT r.job_id, r.session_key, r.state, r.created_at, r.finished_at, r.error, "
      "(SELECT COUNT(*) FROM process_callbacks c WHERE c.process_id=r.process_id AND c.job_id=r.job_id AND c.delivered=0), "
      "(SELECT COUNT(*) FROM process_callbacks c WHERE c.process_id=r.process_id AND c.job_id=r.job_id AND c.delivered=2) "
      "FROM process_runs r WHERE r.process_id=? ORDER BY r.created_at DESC LIMIT 100",
      dbArgs(processID)));
  std::vector<ProcessRun> out;
  while (rows.next()) {
    ProcessRun r;
    TRY(rows.scan(r.jobID, r.sessionKey, r.state, r.created, r.finished, r.error, r.pendingCallbacks,
                  r.discardedCallbacks));
    out.push_back(std::move(r));
  }
  TRY(rows.err());
  return out;
}

// ---- Rules ----

Result<ProcessURL> validateProcessURL(std::string_view url) { return parseProcessURL(url); }

bool processCallbackAllowed(std::string_view url, const ProjectProcess& p) {
  auto pull = validateProcessURL(p.pullURL);
  auto target = validateProcessURL(url);
  return pull && target && pull->scheme == target->scheme && equalFoldASCII(pull->host, target->host);
}

Status validateProcessTiming(std::int64_t interval, std::int64_t timeout) {
  // Both limits are in seconds and the end values are allowed. The full save and the timing patch
  // share these checks, so neither can store a value the other would refuse.
  if (interval < 10 || interval > 604800) return fail("Polling interval must be 10 seconds to 7 days");
  if (timeout < 60 || timeout > 86400) return fail("Active work limit must be 60 seconds to 24 hours");
  return {};
}

Status processTemplateProject(const ProjectProcess& p, const SessionTemplate& t) {
  // The project id decides when the template has one, and the name is then not looked at. A
  // template with neither id nor name fits every project.
  if (!t.projectID.empty()) {
    if (t.projectID != p.projectID) return fail("Template belongs to another project");
    return {};
  }
  if (!t.projectName.empty()) {
    auto project = getProject(p.projectID);
    if (!project || project->name != t.projectName) return fail("Template project name does not match this project");
  }
  return {};
}

Status validateProjectProcess(ProjectProcess& p) {
  // The record is changed as the checks go along, so a caller may find trimmed texts and the
  // default wait limit in p even when a later rule fails.
  p.name = std::string(trimSpace(p.name));
  p.pullURL = std::string(trimSpace(p.pullURL));
  if (p.name.empty() || runeCount(p.name) > 120) return fail("Enter a process name up to 120 characters");
  if (p.projectID.empty()) return fail("Processes require a project");
  if (!getProject(p.projectID)) return fail("Project does not exist");
  TRY(validateProcessURL(p.pullURL));
  TRY(validateProcessTiming(p.interval, p.timeout));
  if (p.concurrency < 1 || p.concurrency > 16) return fail("Choose 1 to 16 simultaneous sessions");
  // This has to come before the range test, which would refuse 0.
  if (p.waitTimeout == 0) p.waitTimeout = 86400;
  // The overall limit has a gap in its range: 0 means off and 60 or more is a limit, but 30 is
  // refused.
  if (p.waitTimeout < 60 || p.waitTimeout > 604800 || p.totalTimeout < 0 || p.totalTimeout > 2592000 ||
      (p.totalTimeout >= 1 && p.totalTimeout <= 59)) {
    return fail("Wait limit must be 1 minute to 7 days; overall limit is 0 (off) or 1 minute to 30 days");
  }
  if (!p.templateID.empty()) {
    auto t = getSessionTemplate(p.templateID);
    if (!t) return fail("Template is unavailable");
    TRY(processTemplateProject(p, *t));
    // Both choices say where a job's template comes from, so only one may be set. Having neither
    // is accepted.
    if (p.allowInline) return fail("Choose a fixed template or per-job templates");
  }
  return {};
}

// ---- Saving ----

Status saveProjectProcess(const std::optional<ProcessCloudflareInput>& cloudflare, ProjectProcess& p) {
  TRY(validateProjectProcess(p));
  auto db = TRY(processDB());
  // Held until the return, so the state checked below cannot be changed by another holder of this
  // lock before the write. Code that changes definitions has to take it too, as the two patches
  // do.
  std::lock_guard lock(sessionMetaLock());
  // Validation ran before the lock was taken, and the project may have been deleted in the
  // meantime.
  if (!getProject(p.projectID)) return fail("Project no longer exists");
  const std::string credential = TRY(prepareProcessCloudflare(p, cloudflare));

  // Stays empty for an update. The code below uses that to choose between UPDATE and INSERT and to
  // know whether the id was made in this call.
  std::string identity;
  if (!p.id.empty()) {
    auto current = readProjectProcess(p.id);
    if (!current) return fail(current.error().is(errNoRows()) ? processNotFound() : current.error());
    if (current->projectID != p.projectID) return fail("A process cannot move between projects");
    // New Cloudflare credentials with the settings unchanged may be saved while callbacks are
    // still pending. With no active runs and 2 pending callbacks, such a save goes on, but one
    // that also changes the name is refused.
    const bool credentialOnly = cloudflare.has_value() && sameSettings(p, *current);
    if (current->active > 0 || (current->pendingCallbacks > 0 && !credentialOnly)) {
      return fail("Pause and wait for sessions and callbacks to finish before editing");
    }
    if (current->enabled) return fail("Pause this process before editing its settings");
    // The pinned server keys belong to the endpoint they were paired with, so a new URL needs a
    // new pairing.
    if (current->paired && current->pullURL != p.pullURL) return fail("Reset pairing before changing the endpoint");
  } else {
    p.id = "proc_" + uuidV4();
    // The key pair is made once, at creation, and only its encrypted form reaches the database. An
    // update does not write the identity column, so the keys and the pairing outlive edits.
    const processwire::Identity fresh = TRY(processwire::newIdentity());
    auto sealed = vaultEncrypt(processwire::encodeWire(fresh));
    if (!sealed) {
      // The id is taken back when creation fails. Left in place, it would make the next attempt
      // look like an update of a process that does not exist.
      p.id.clear();
      return fail(sealed.error());
    }
    identity = std::move(*sealed);
  }
  // A saved process is paused. The enabled column agrees: it defaults to 0 for a new row, and an
  // enabled process was refused above.
  p.enabled = false;
  const std::string definition = dumpJSON(projectProcessJSON(p));

  const Context ctx = Context::background();
  // The definition and the credentials are written in one transaction, so neither is stored
  // without the other. Every early return leaves before the commit.
  auto write = [&]() -> Status {
    DBTx tx = TRY(db->begin(ctx));
    if (identity.empty()) {
      auto r = TRY(tx.exec(ctx, "UPDATE project_processes SET definition=? WHERE id=? AND project_id=?",
                           dbArgs(definition, p.id, p.projectID)));
      if (r.rowsAffected != 1) return fail(processNotFound());
    } else {
      TRY(tx.exec(ctx, "INSERT INTO project_processes(id, project_id, definition, identity) VALUES(?,?,?,?)",
                  dbArgs(p.id, p.projectID, definition, identity)));
    }
    if (!credential.empty()) {
      TRY(tx.exec(ctx, "INSERT INTO project_process_access(process_id, credentials) VALUES(?,?) "
                  "ON CONFLICT(process_id) DO UPDATE SET credentials=excluded.credentials",
                  dbArgs(p.id, credential)));
    } else {
      // An empty credential text removes the stored row, so credentials that should survive an
      // edit have to be contained in the text returned by prepareProcessCloudflare.
      TRY(tx.exec(ctx, "DELETE FROM project_process_access WHERE process_id=?", dbArgs(p.id)));
    }
    return tx.commit();
  };
  if (auto st = write(); !st) {
    if (!identity.empty()) p.id.clear();
    return st;
  }
  // The answer shows the status as it now stands.
  if (auto saved = readProjectProcess(p.id)) p = std::move(*saved);
  return {};
}

Status setProcessConcurrency(std::string_view id, std::string_view projectID, std::int64_t sessions) {
  if (sessions < 1 || sessions > 16) return fail("Choose 1 to 16 simultaneous sessions");
  auto db = TRY(processDB());
  std::lock_guard lock(sessionMetaLock());
  // json_set replaces one key inside the stored definition, so the other settings cannot be
  // overwritten with older values. The project id in the WHERE clause makes a process of another
  // project answer as not found.
  auto r = TRY(db->exec(Context::background(),
                        "UPDATE project_processes SET definition=json_set(definition,'$.max_sessions',?) "
                        "WHERE id=? AND project_id=?",
                        dbArgs(sessions, id, projectID)));
  if (r.rowsAffected != 1) return fail(processNotFound());
  return {};
}

Status setProcessTiming(std::string_view id, std::string_view projectID, std::int64_t interval, std::int64_t timeout) {
  TRY(validateProcessTiming(interval, timeout));
  auto db = TRY(processDB());
  std::lock_guard lock(sessionMetaLock());
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  // Every expression reads the row as it was, so the interval test sees the stored value.
  auto r = TRY(db->exec(
      Context::background(),
      "UPDATE project_processes SET definition=json_set(json_set(definition,'$.interval_seconds',?),"
      "'$.timeout_seconds',?), next_poll=CASE WHEN next_poll>0 AND "
      "COALESCE(CAST(json_extract(definition,'$.interval_seconds') AS INTEGER),0)<>? THEN ? ELSE next_poll END "
      "WHERE id=? AND project_id=?",
      dbArgs(interval, timeout, interval, now + interval, id, projectID)));
  if (r.rowsAffected != 1) return fail(processNotFound());
  return {};
}

// ---- Keys ----

Result<ProcessKeys> processIdentity(std::string_view id) {
  auto db = TRY(processDB());
  std::string sealed, peer;
  TRY(db->queryRow(Context::background(), "SELECT identity, peer FROM project_processes WHERE id=?", dbArgs(id),
                   sealed, peer));
  // The identity is stored encrypted and has to be opened first; the peer holds public keys and is
  // stored as plain wire text.
  const std::string json = TRY(vaultDecrypt(sealed));
  ProcessKeys keys;
  TRY(processwire::decodeWireText(json, keys.identity));
  if (!peer.empty()) TRY(processwire::decodeWireText(peer, keys.peer));
  // Keys that decode but are not valid are reported as an authentication error, so callers do not
  // get an unusable key pair.
  if (!keys.identity.valid()) return fail(processwire::errAuthentication());
  return keys;
}

ProcessLock& processMutex(std::string_view id) {
  // The map and its mutex are allocated once and not freed, so threads still running while the
  // process exits can use them. mapLock protects only the lookup; the caller has to lock the
  // returned ProcessLock itself.
  static std::mutex* mapLock = new std::mutex();
  static auto* locks = new std::map<std::string, std::unique_ptr<ProcessLock>, std::less<>>();
  std::lock_guard lk(*mapLock);
  auto it = locks->find(id);
  // Entries are not removed and each lock has its own allocation, so the returned reference stays
  // valid and the same id gives the same lock each time.
  if (it == locks->end()) it = locks->emplace(std::string(id), std::make_unique<ProcessLock>()).first;
  return *it->second;
}

// ---- Outbox ----

Status queueProcessCallback(DBTx& tx, std::string_view jobID, std::string_view sessionKey,
                            std::string_view callbackURL, std::string_view event, std::string_view status,
                            std::string_view result, const std::optional<Error>& jobError,
                            const ProjectProcess& p) {
  processwire::Callback cb;
  // A fresh id for each event, which the UNIQUE column in the outbox enforces.
  cb.eventID = uuidV4();
  cb.event = event;
  cb.status = status;
  cb.jobID = jobID;
  cb.sessionKey = sessionKey;
  cb.processID = p.id;
  cb.projectID = p.projectID;
  cb.createdAt = formatRFC3339Nano(std::chrono::system_clock::now());
  // Read through the caller's transaction, so a template run written earlier in that same
  // transaction is found.
  if (!sessionKey.empty()) TRY(fillTemplateKeys(tx, sessionKey, cb));
  // Nothing leaves the agent unmasked: the answer and the error may quote vault values.
  cb.result = redactSubagentReport(sessionKey, result);
  if (jobError) {
    cb.error = redactSubagentReport(sessionKey, jobError->text());
    if (const auto* missing = errorAs<MissingTemplateFields>(*jobError)) {
      cb.errorCode = "missing_required_fields";
      cb.missingFields = missing->keys;
    }
    // Checked last, so an explicit job code replaces "missing_required_fields" if an error carries
    // both; the list of missing fields stays.
    if (const auto* coded = errorAs<ProcessJobError>(*jobError)) cb.errorCode = coded->code;
  }
  const std::string sealed = TRY(vaultEncrypt(processwire::encodeWire(cb)));
  // The row becomes visible only with the caller's commit, together with the state change it
  // reports. The defaults make it pending with no attempts, and seq records the order of queuing.
  TRY(tx.exec(Context::background(),
              "INSERT INTO process_callbacks(event_id, process_id, job_id, callback_url, payload) VALUES(?,?,?,?,?)",
              dbArgs(cb.eventID, p.id, jobID, callbackURL, sealed)));
  return {};
}

}  // namespace kelto
