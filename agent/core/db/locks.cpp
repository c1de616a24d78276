// Database file and schema locks (flock on files of the data directory), the owner identifier
// and its checks against the PostgreSQL meta table, and the pending-migration marker.
#include "core/db/locks.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/db/database.hpp"
#include "core/env.hpp"

namespace kelto {
namespace {

constexpr const char* kDatabaseLockFile = ".database.lock";
constexpr const char* kSchemaLockFile = ".database-schema.lock";
constexpr const char* kOwnerFile = ".database-owner";
constexpr const char* kMigrationRequestName = ".database-migration-request.json";
constexpr size_t kOwnerIDLength = 32;

constexpr const char* kNotInitialized =
    "PostgreSQL is not initialized for this agent; migrate from Settings > Database, or use the "
    "offline database migrate command";

std::string inDir(const std::string& dir, const char* name) {
  if (dir.empty()) return name;
  return dir + "/" + name;
}

std::string dataDir() { return config()->dataDir; }

std::mutex gSchemaLockTimingMu;
std::optional<SchemaLockTiming> gSchemaLockTiming;  // guarded by gSchemaLockTimingMu

// The trimmed content of the owner file; "invalid database owner file" when it is not an
// identifier, the read error as it is when the file cannot be read.
Result<std::string> readOwnerFile(const std::string& dir) {
  std::string content = TRY(readFile(inDir(dir, kOwnerFile)));
  std::string id(trimSpace(content));
  if (id.size() != kOwnerIDLength) return fail("invalid database owner file");
  return id;
}

}  // namespace

Result<FileLock> databaseFileLock(DBLockMode mode) {
  const std::string dir = dataDir();
  TRY(makeDirs(dir, 0700));
  FileLock lock = TRY(FileLock::open(inDir(dir, kDatabaseLockFile), 0600));
  bool taken = TRY(mode == DBLockMode::Exclusive ? lock.tryLockExclusive() : lock.tryLockShared());
  if (!taken) return fail("database is in use: stop the agent and its MCP workers before migration");
  return lock;
}

SchemaLockTiming schemaLockTiming() {
  {
    std::lock_guard lk(gSchemaLockTimingMu);
    if (gSchemaLockTiming) return *gSchemaLockTiming;
  }
  SchemaLockTiming timing;
  const std::string text = envValue(kSchemaLockTimeoutEnv);
  std::int64_t ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && ms > 0 &&
      ms <= timing.timeout.count()) {
    timing.timeout = std::chrono::milliseconds(ms);
  }
  return timing;
}

void setSchemaLockTimingForTesting(std::optional<SchemaLockTiming> timing) {
  std::lock_guard lk(gSchemaLockTimingMu);
  gSchemaLockTiming = timing;
}

Result<FileLock> databaseSchemaLock() { return databaseSchemaLock(schemaLockTiming()); }

Result<FileLock> databaseSchemaLock(SchemaLockTiming timing) {
  FileLock lock = TRY(FileLock::open(inDir(dataDir(), kSchemaLockFile), 0600));
  auto [ctx, cancel] = withTimeout(Context::background(), timing.timeout);
  Status st = lock.lockExclusive(ctx, timing.poll);
  cancel();
  // Failure carries the last attempt's error or the time-out's, so "lock unavailable" (the case
  // where neither is known) cannot arise here.
  if (!st) return fail(Error::wrap("cannot acquire database schema maintenance lock", st.error()));
  return lock;
}

Result<std::string> databaseOwner() {
  const std::string dir = dataDir();
  const std::string ownerPath = inDir(dir, kOwnerFile);
  for (;;) {
    if (auto id = readOwnerFile(dir); id || !isNotExist(id.error())) return id;

    const std::string id = randomHex(16);
    const std::string tmp = TRY(writeTempFile(dir.empty() ? "." : dir, id + "\n", 0600, ".owner-"));
    int rc;
    do {
      rc = ::link(tmp.c_str(), ownerPath.c_str());
    } while (rc != 0 && errno == EINTR);
    const int linkErr = rc != 0 ? errno : 0;
    ::unlink(tmp.c_str());
    // Another process published its identifier first: take that one, so both agree.
    if (linkErr == EEXIST) continue;
    if (linkErr != 0) {
      return fail(Error(fmt::format("link {} {}: {}", tmp, ownerPath, std::strerror(linkErr)))
                      .withDetail(SysErrno{linkErr}));
    }
    // The link is in place; a folder flush that fails only weakens durability across a crash.
    (void)syncDir(dir.empty() ? "." : dir);
    return id;
  }
}

Status checkPostgresOwnerAt(const Context& ctx, Database& db, const std::string& dir) {
  auto id = readOwnerFile(dir);
  if (!id) return fail(kNotInitialized);
  std::string owner;
  // No table or no row: nothing was ever migrated into this schema from here.
  if (!db.queryRow(ctx, "SELECT value FROM kelto_database_meta WHERE key = ?", dbArgs("owner"), owner)) {
    return fail(kNotInitialized);
  }
  if (owner != *id) return fail("PostgreSQL schema belongs to another agent; select a dedicated schema");
  return {};
}

Status checkPostgresReady(const Context& ctx, Database& db) {
  TRY(checkPostgresOwnerAt(ctx, db, dataDir()));
  DBTx tx = TRY(db.begin(ctx));
  auto inserted = tx.exec(ctx, "INSERT INTO settings (key, value) VALUES (?, ?)",
                          dbArgs("__db_probe_" + randomHex(16), "probe"));
  if (!inserted) {
    // The insert's failure is the finding; a rollback error adds nothing to it.
    (void)tx.rollback();
    return fail(
        "PostgreSQL is connected but cannot write to this agent's schema; check role permissions "
        "and read-only server settings");
  }
  // The probe only proves the write; the row must never stay.
  return tx.rollback();
}

Status markPostgresOwner(const Context& ctx, Database& db) {
  const std::string id = TRY(databaseOwner());
  TRY(db.exec(ctx,
              "CREATE TABLE IF NOT EXISTS kelto_database_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)"));
  TRY(db.exec(ctx,
              "INSERT INTO kelto_database_meta (key, value) VALUES (?, ?) "
              "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
              dbArgs("owner", id)));
  return {};
}

bool databaseMigrationPending() {
  auto info = statFile(inDir(dataDir(), kMigrationRequestName));
  // Only a definite "no such file" clears the way; an unreadable folder must not let a second
  // process open a database that a migration is about to move.
  return info || !isNotExist(info.error());
}

}  // namespace kelto
