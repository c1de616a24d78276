// The queued move between database back ends: queueing while the agent runs, and finishing it
// at the next start before the database opens.
#include "core/db/migration_queue.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/db/locks.hpp"
#include "core/db/transfer.hpp"

// Two JSON files in the data directory carry a move across a restart: a request that says what to
// do and a status that says how far it got, joined by one id. queueDatabaseMigration writes both;
// runPendingDatabaseMigration takes a job lock and calls executePendingDatabaseMigration, which
// checks that the settings still match the request, moves the data and closes through
// finishMigration. The state goes from queued to running to completed or failed. A move starts
// only from queued, so an interrupted one is reported and not repeated.
extern char** environ;

namespace kelto {
namespace {

constexpr const char* kJobLockFile = ".database-migration-job.lock";
constexpr const char* kTempPrefix = ".database-migration-secret-";
constexpr auto kMigrationTimeout = std::chrono::hours(2);

// An empty configured directory becomes ".", since making a temporary file and flushing a folder
// both need a real directory name.
std::string migrationQueueDataDir() {
  const std::string& dir = config()->dataDir;
  return dir.empty() ? "." : dir;
}

std::string now() { return formatRFC3339(std::chrono::system_clock::now()); }

nlohmann::ordered_json requestToJSON(const DatabaseMigrationRequest& r) {
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["to"] = r.to;
  j["settings"] = databaseSettingsToJSON(r.settings);
  j["fingerprint"] = r.fingerprint;
  return j;
}

// Every failure gives the same fixed message, so nothing from the request text, which holds
// connection settings, reaches the error. A missing "settings" key is accepted and leaves the
// defaults; one that is present must be an object that parses.
Result<DatabaseMigrationRequest> requestFromJSON(std::string_view text) {
  auto invalid = [] { return fail("cannot read the saved database migration request"); };
  auto parsed = parseJSON(text);
  if (!parsed || !parsed->is_object()) return invalid();
  DatabaseMigrationRequest r;
  const nlohmann::json& j = *parsed;
  if (!readField(j, "id", r.id) || !readField(j, "to", r.to) || !readField(j, "fingerprint", r.fingerprint)) {
    return invalid();
  }
  if (auto it = j.find("settings"); it != j.end()) {
    if (!it->is_object() || !databaseSettingsFromJSON(*it, r.settings)) return invalid();
  }
  return r;
}

Result<DatabaseMigrationStatus> statusFromJSON(std::string_view text) {
  auto parsed = parseJSON(text);
  if (!parsed || !parsed->is_object()) return fail("cannot decode the database migration status");
  DatabaseMigrationStatus s;
  const nlohmann::json& j = *parsed;
  // The first entry fixes the pair type for the braced ones after it. The keys must stay in step
  // with migrationStatusToJSON, which writes what is read here.
  for (auto [key, out] : {std::pair{"id", &s.id},
                          {"to", &s.to},
                          {"state", &s.state},
                          {"created_at", &s.createdAt},
                          {"completed_at", &s.completedAt},
                          {"error", &s.error},
                          {"backup", &s.backup}}) {
    TRY(readField(j, key, *out));
  }
  TRY(readField(j, "tables", s.tables));
  TRY(readField(j, "rows", s.rows));
  return s;
}

// Ends a run: final state, the error with the password masked, the status written, then the
// request removed.
Status finishMigration(DatabaseMigrationStatus status, const std::string& password, const Status& outcome) {
  if (outcome) {
    status.state = "completed";
  } else {
    status.state = "failed";
    status.error = outcome.error().text();
    // The status file is shown to users and outlives the request, so a password quoted in a
    // driver's error is masked before it is stored.
    if (!password.empty()) status.error = replaceAll(status.error, password, "[redacted]");
  }
  status.completedAt = now();
  // The status goes first. If the process dies before the request is removed, the next start finds
  // a final state and only deletes the request; the other order could lose the result.
  TRY(writeDatabaseMigrationJSON(kMigrationStatusFile, migrationStatusToJSON(status)));
  return removeFile(dataDirFile(kMigrationRequestFile));
}

}  // namespace

// Empty texts and zero counts are left out, so a freshly queued status holds just id, to, state
// and created_at.
nlohmann::ordered_json migrationStatusToJSON(const DatabaseMigrationStatus& s) {
  nlohmann::ordered_json j;
  j["id"] = s.id;
  j["to"] = s.to;
  j["state"] = s.state;
  j["created_at"] = s.createdAt;
  if (!s.completedAt.empty()) j["completed_at"] = s.completedAt;
  if (!s.error.empty()) j["error"] = s.error;
  if (!s.backup.empty()) j["backup"] = s.backup;
  if (s.tables != 0) j["tables"] = s.tables;
  if (s.rows != 0) j["rows"] = s.rows;
  return j;
}

// Matches on the name's prefix alone: KELTO_DATABASE_HOST=x counts, even with an empty value,
// while KELTO_SCHEMA_LOCK_TIMEOUT_MS=50 does not.
bool databaseProcessOverrides() {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("KELTO_DATABASE_")) return true;
  }
  return false;
}

// Hashes the raw bytes of database.env, so even an edited comment or space changes the result. A
// missing file counts as empty text, which lets a file created after queueing be noticed; other
// read errors are returned.
Result<std::string> databaseMigrationFingerprint() {
  auto text = readFile(dataDirFile("database.env"));
  if (!text) {
    if (isNotExist(text.error())) return sha256Hex("");
    return fail(text.error());
  }
  return sha256Hex(*text);
}

// Replaces the file in one step: a reader sees the old content or the new, never a part. An error
// means the target was not replaced, which queueDatabaseMigration relies on when it reports that
// nothing was scheduled.
Status writeDatabaseMigrationJSON(std::string_view name, const nlohmann::ordered_json& value) {
  std::string encoded;
  try {
    // dump() throws on text that is not valid UTF-8, which an error message copied into a status
    // may contain.
    encoded = value.dump();
  } catch (const nlohmann::json::exception& e) {
    return failf("encode {}: {}", name, e.what());
  }
  // The temporary file is made in the data directory itself because rename cannot cross file
  // systems.
  const std::string tmp = TRY(writeTempFile(migrationQueueDataDir(), encoded, 0600, kTempPrefix));
  const std::string target = dataDirFile(name);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // Saved before unlink, which may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(osError("rename", target, err));
  }
  (void)syncDir(migrationQueueDataDir());  // the new file is in place; a failed flush only weakens durability
  return {};
}

Result<std::optional<DatabaseMigrationStatus>> readDatabaseMigrationStatus() {
  auto text = readFile(dataDirFile(kMigrationStatusFile));
  if (!text) {
    // No status file is a normal answer, an empty optional; an unreadable or malformed one is an
    // error.
    if (isNotExist(text.error())) return std::optional<DatabaseMigrationStatus>();
    return fail(text.error());
  }
  return std::optional<DatabaseMigrationStatus>(TRY(statusFromJSON(*text)));
}

Status checkDatabaseMigrationSource() {
  const DatabaseSettings file = TRY(loadDatabaseSettingsAt(config()->dataDir));
  const DatabaseSettings opened = openedDatabaseSettings().value_or(DatabaseSettings{});
  // Connection fields count only while the file enables PostgreSQL. With both sides disabled, a
  // leftover host or password in the file makes no difference.
  const bool differs =
      file.enabled != opened.enabled ||
      (file.enabled &&
       (file.host != opened.host || file.port != opened.port || file.database != opened.database ||
        file.username != opened.username || file.password != opened.password ||
        file.sslMode != opened.sslMode || file.schema != opened.schema));
  if (differs) {
    return fail(
        "There is a pending database switch. Apply or revert it before migrating the running database");
  }
  return {};
}

Result<DatabaseMigrationStatus> queueDatabaseMigration(std::string_view to,
                                                       const DatabaseSettings& settings) {
  if (databaseProcessOverrides()) {
    return fail("Process environment overrides database settings; remove the overrides before migrating");
  }
  if (databaseMigrationPending()) return fail("A database migration is already pending");
  TRY(checkDatabaseMigrationSource());
  const DatabaseSettings opened = openedDatabaseSettings().value_or(DatabaseSettings{});
  // Only the opposite back end passes: with PostgreSQL disabled, "postgres" is accepted, while
  // "sqlite" and any unknown name are refused.
  if (!((to == "postgres" && !opened.enabled) || (to == "sqlite" && opened.enabled))) {
    return fail("Choose the other database backend as the migration destination");
  }
  // Going to SQLite, the caller's settings are ignored and the opened ones stored, since they
  // describe the server to read from.
  const DatabaseSettings moved = to == "postgres" ? settings : opened;
  TRY(moved.validate());
  const std::string fingerprint = TRY(databaseMigrationFingerprint());

  DatabaseMigrationStatus status{
      .id = randomHex(16), .to = std::string(to), .state = "queued", .createdAt = now()};
  // Written before the request, so a request on disk has its matching status. If the process stops
  // between the two, no request exists and the next start does nothing.
  TRY(writeDatabaseMigrationJSON(kMigrationStatusFile, migrationStatusToJSON(status)));
  const DatabaseMigrationRequest request{status.id, status.to, moved, fingerprint};
  if (Status st = writeDatabaseMigrationJSON(kMigrationRequestFile, requestToJSON(request)); !st) {
    status.state = "failed";
    status.error = "Could not schedule the migration. No data was moved.";
    (void)writeDatabaseMigrationJSON(kMigrationStatusFile, migrationStatusToJSON(status));
    return fail(st.error());
  }
  return status;
}

Status runPendingDatabaseMigration(std::span<const SchemaStep> steps) {
  if (!databaseMigrationPending()) return {};
  auto lock = FileLock::open(dataDirFile(kJobLockFile), 0600);
  if (!lock) return fail("another process is handling the database migration");
  // Does not wait: a second process starting at the same time gets an error at once, not a turn
  // after the first.
  auto taken = lock->tryLockExclusive();
  if (!taken || !*taken) return fail("another process is handling the database migration");
  Status st = executePendingDatabaseMigration(steps);
  (void)lock->unlock();
  return st;
}

// Expects the job lock to be held, as runPendingDatabaseMigration does. A move that fails but is
// recorded returns success: the result tells whether the bookkeeping worked, and the status file
// tells how the move went.
Status executePendingDatabaseMigration(std::span<const SchemaStep> steps) {
  const std::string text = TRY(readFile(dataDirFile(kMigrationRequestFile)));
  const DatabaseMigrationRequest request = TRY(requestFromJSON(text));
  auto read = readDatabaseMigrationStatus();
  if (!read || !*read || (*read)->id != request.id)
    return fail("cannot read matching database migration status");
  DatabaseMigrationStatus status = **read;
  const std::string& password = request.settings.password;

  // The earlier run ended but its request was left behind; only the removal remains to be done.
  if (status.state == "completed" || status.state == "failed") {
    return removeFile(dataDirFile(kMigrationRequestFile));
  }
  if (status.state != "queued") {
    return finishMigration(status, password,
                           fail("Migration was interrupted. Check the running database and the backup before "
                                "retrying; no automatic retry was performed"));
  }
  auto fingerprint = databaseMigrationFingerprint();
  if (!fingerprint) {
    return finishMigration(status, password, fail("Cannot read database configuration before migration"));
  }
  // The overrides are checked again because this process may have been started with another
  // environment than the one that queued the move.
  if (databaseProcessOverrides() || *fingerprint != request.fingerprint) {
    return finishMigration(
        status, password,
        fail("Database settings changed after migration was requested. Review the settings and start again"));
  }
  // Must be on disk before any data moves: it is how the next start recognises a run that was cut
  // off. If this write fails, nothing is moved.
  status.state = "running";
  TRY(writeDatabaseMigrationJSON(kMigrationStatusFile, migrationStatusToJSON(status)));

  auto limit = withTimeout(Context::background(), kMigrationTimeout);
  Status outcome;
  // The destination comes from a file, so it is checked again here; an unknown name ends as a
  // recorded failure.
  if (request.to == "sqlite" || request.to == "postgres") {
    DatabaseMoveResult moved = request.to == "sqlite"
                                   ? migrateDatabaseToSQLite(limit.ctx, request.settings, steps)
                                   : migrateDatabaseToPostgres(limit.ctx, request.settings, steps);
    // Kept on failure too, so that the status still points to the backup.
    status.backup = moved.backupPath;
    // A Status is true on success, so despite the field's name this branch is the successful one;
    // a failed move reports no table or row counts.
    if (moved.error) {
      status.tables = static_cast<std::int64_t>(moved.tables.size());
      for (const DatabaseTableDigest& t : moved.tables) status.rows += t.rows;
    }
    outcome = std::move(moved.error);
  } else {
    outcome = fail("Unknown migration destination");
  }
  Status finished = finishMigration(status, password, outcome);
  limit.cancel();
  return finished;
}

}  // namespace kelto
