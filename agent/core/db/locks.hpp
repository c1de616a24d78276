// Cross-process guards of the agent database: the database file lock, the schema maintenance
// lock, the owner identifier tying a data directory to its PostgreSQL schema, and the
// pending-migration marker. Everything lives in the configured data directory.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/files.hpp"

namespace kelto {

class Database;

enum class DBLockMode { Shared, Exclusive };

// Held by every process that has the agent database open (shared) and by a transfer between
// back ends (exclusive). Never waits: a conflicting holder fails at once. The lock is released
// when the returned FileLock is unlocked or destroyed.
[[nodiscard]] Result<FileLock> databaseFileLock(DBLockMode mode);

struct SchemaLockTiming {
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds poll{25};
};

// Shortens the schema lock wait of a started binary, for black-box tests that hold the lock: a
// whole number of milliseconds from 1 to the default time-out; anything else is ignored. A test
// hook, not a setting.
inline constexpr std::string_view kSchemaLockTimeoutEnv = "KELTO_SCHEMA_LOCK_TIMEOUT_MS";

// The timing databaseSchemaLock() waits with: the one set for testing, else the default with the
// time-out shortened by kSchemaLockTimeoutEnv.
[[nodiscard]] SchemaLockTiming schemaLockTiming();
// Replaces that timing (nullopt: back to the default and the environment).
void setSchemaLockTimingForTesting(std::optional<SchemaLockTiming> timing);

// Serialises schema preparation between processes; waits up to timing.timeout.
[[nodiscard]] Result<FileLock> databaseSchemaLock(SchemaLockTiming timing);
[[nodiscard]] Result<FileLock> databaseSchemaLock();

// The data directory's owner identifier, made on first use and never changed after.
[[nodiscard]] Result<std::string> databaseOwner();

// Whether the schema behind db (a PostgreSQL pool whose search path is the agent's schema)
// carries the owner identifier of dataDir. Never makes an identifier.
[[nodiscard]] Status checkPostgresOwnerAt(const Context& ctx, Database& db, const std::string& dataDir);

// The owner check for the configured data directory, then proof that the role can write there.
[[nodiscard]] Status checkPostgresReady(const Context& ctx, Database& db);

// Records this data directory's owner identifier in the schema's meta table.
[[nodiscard]] Status markPostgresOwner(const Context& ctx, Database& db);

// True while a queued back-end migration has its request file in the data directory, and also
// when looking for that file fails in any way other than "does not exist".
[[nodiscard]] bool databaseMigrationPending();

}  // namespace kelto
